// The virtual controller's command line.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace prismdeck::virtual_apc {

inline constexpr std::string_view USAGE =
    "usage: prismdeck-virtual-apc [--script] [--output-only] [--one-port] [--client NAME] [--port NAME]\n"
    "                             [--usb device|short|none] [--drain BYTES]\n"
    "  --script       read commands from standard input (the default when it is not a terminal)\n"
    "  --output-only  register only the ports the app sends LED messages to\n"
    "  --one-port     register the Control port alone, without the Notes port\n"
    "  --client NAME  client name (default \"APC mini mk2\")\n"
    "  --port NAME    the Control port's name (default \"APC mini mk2 APC mini mk2 Contr\")\n"
    "  --usb JACKS    be a USB MIDI device through gadgetfs (/dev/gadget), with the jack names\n"
    "                 of the hardware (device), without the product name (short), or none\n"
    "  --drain BYTES  with --usb: take in at most BYTES MIDI bytes a second from the host\n";

// The hardware's two ports as the ALSA sequencer lists them: the card's name
// and the port's, cut to 31 characters. Control carries the pads, the LEDs
// and system exclusive messages; Notes is unused in the app's mode.
inline constexpr std::string_view CONTROL_PORT = "APC mini mk2 APC mini mk2 Contr";
inline constexpr std::string_view NOTES_PORT = "APC mini mk2 APC mini mk2 Notes";

// The names a USB device gives its jacks, which the kernel's USB MIDI driver
// makes the ports' names from: the hardware's own ("APC mini mk2 Control"),
// shown by Debian 12's kernel as "APC mini mk2 APC mini mk2 Contr"; the
// same without the product name ("Control"), shown as "APC mini mk2
// Control", which is how kernels from 6.15 show the hardware's; or none,
// shown as "APC mini mk2 MIDI 1" and "APC mini mk2 MIDI 2".
enum class UsbJacks { device, short_names, none };

struct Options {
    bool script = false;
    bool output_only = false;
    bool one_port = false;
    std::string client = "APC mini mk2";
    std::string port{CONTROL_PORT};  // the Control port
    std::optional<UsbJacks> usb;      // a USB device instead of the MIDI service's client
    std::size_t drain = 0;            // MIDI bytes a second the USB device takes in; 0: all it is sent
};

// --help prints USAGE and ends the program.
std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace prismdeck::virtual_apc
