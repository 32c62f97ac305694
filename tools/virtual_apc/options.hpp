// The virtual controller's command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace prismdeck::virtual_apc {

inline constexpr std::string_view USAGE =
    "usage: prismdeck-virtual-apc [--script] [--output-only] [--client NAME] [--port NAME]\n"
    "  --script       read commands from standard input (the default when it is not a terminal)\n"
    "  --output-only  register only the port the app sends LED messages to\n"
    "  --client NAME  client name (default \"APC mini mk2\")\n"
    "  --port NAME    port name (default \"APC mini mk2 Control\")\n";

struct Options {
    bool script = false;
    bool output_only = false;
    std::string client = "APC mini mk2";
    std::string port = "APC mini mk2 Control";
};

// --help prints USAGE and ends the program.
std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace prismdeck::virtual_apc
