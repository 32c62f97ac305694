// Reading and replacing a user's file without ever leaving it half written:
// a bounded read, a replacement by rename that keeps the old file's owner and
// permission bits, and a way to keep an unexpected file aside first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace prismdeck::safe_file {

// The system's description of an errno value.
std::string os_error(int error);

// The whole file, or the errno of the step that failed. Files that are not
// regular, or larger than `max_size`, are refused; a FIFO cannot hang it.
std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_size);

// The file that `path` stands for: symbolic links followed, each relative
// one from the folder it lies in. A missing file is its own answer, so that a
// link to a file not made yet leads to where it will be made.
std::expected<std::filesystem::path, int> resolve_links(std::filesystem::path path);

// What a replaced file passes on to the file that takes its place.
struct Ownership {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// None when there is no regular file at `path` to take them from; the new
// file then gets what a new file gets.
std::optional<Ownership> ownership_of(const std::filesystem::path& path);

// Renames the file at `path` out of the way, to <path>.<reason>-<UTC time>
// and a counter when that is taken, so that the save which follows cannot
// destroy what the user may still want. An earlier copy is never replaced.
std::expected<void, std::string> keep_aside(const std::filesystem::path& path, std::string_view reason);

// Replaces the file `target` (no link) with `bytes` by a rename, so that at
// any moment, a crash included, the name holds either the old bytes or the
// new. The new file gets `ownership` when given. Temporary files that
// earlier writers which died left beside it are removed.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const std::optional<Ownership>& ownership);

// Writes `bytes` to a new file beside `path` (beside the file a symbolic link
// leads to, for a link), with the old file's permission bits and, where the
// process may, its owner and group; flushes it to disk and renames it into
// place. On failure the temporary file is removed and the old file is untouched.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace prismdeck::safe_file
