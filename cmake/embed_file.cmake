# Turns a file into a C++ header holding its bytes, at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<C++ name> -DNAMESPACE=<ns> -P embed_file.cmake
# The header defines NAME (an array of std::uint8_t) and NAME_SIZE.
foreach(var INPUT OUTPUT NAME NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line keeps the generated file readable in a diff viewer.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_file.cmake; do not edit.\n"
  "#pragma once\n\n"
  "#include <cstddef>\n"
  "#include <cstdint>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "inline constexpr std::uint8_t ${NAME}[] = {\n    ${bytes}\n};\n"
  "inline constexpr std::size_t ${NAME}_SIZE = ${size};\n\n"
  "}  // namespace ${NAMESPACE}\n")
# Only touch the header when the bytes changed, so that a rerun does not
# rebuild what includes it.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
