// The virtual controller's command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace prismdeck::virtual_apc {

inline constexpr std::string_view USAGE =
    "usage: prismdeck-virtual-apc [--script] [--output-only] [--one-port] [--client NAME] [--port NAME]\n"
    "  --script       read commands from standard input (the default when it is not a terminal)\n"
    "  --output-only  register only the ports the app sends LED messages to\n"
    "  --one-port     register the Control port alone, without the Notes port\n"
    "  --client NAME  client name (default \"APC mini mk2\")\n"
    "  --port NAME    the Control port's name (default \"APC mini mk2 APC mini mk2 Contr\")\n";

// The hardware's two ports as the ALSA sequencer lists them: the card's name
// and the port's, cut to 31 characters. Control carries the pads, the LEDs
// and system exclusive messages; Notes is unused in the app's mode.
inline constexpr std::string_view CONTROL_PORT = "APC mini mk2 APC mini mk2 Contr";
inline constexpr std::string_view NOTES_PORT = "APC mini mk2 APC mini mk2 Notes";

struct Options {
    bool script = false;
    bool output_only = false;
    bool one_port = false;
    std::string client = "APC mini mk2";
    std::string port{CONTROL_PORT};  // the Control port
};

// --help prints USAGE and ends the program.
std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace prismdeck::virtual_apc
