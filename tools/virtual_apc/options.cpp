#include "virtual_apc/options.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace prismdeck::virtual_apc {

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    bool port_named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            std::exit(0);
        } else if (arg == "--script") {
            options.script = true;
        } else if (arg == "--output-only") {
            options.output_only = true;
        } else if (arg == "--one-port") {
            options.one_port = true;
        } else if ((arg == "--client" || arg == "--port") && i + 1 < argc) {
            (arg == "--client" ? options.client : options.port) = argv[++i];
            port_named |= arg == "--port";
        } else if (arg == "--usb" && i + 1 < argc) {
            const std::string_view jacks = argv[++i];
            if (jacks == "device")
                options.usb = UsbJacks::device;
            else if (jacks == "short")
                options.usb = UsbJacks::short_names;
            else if (jacks == "none")
                options.usb = UsbJacks::none;
            else
                return std::unexpected("--usb takes device, short or none, not " + std::string(jacks));
        } else if (arg == "--drain" && i + 1 < argc) {
            const std::string_view text = argv[++i];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.drain);
            if (error != std::errc{} || end != text.data() + text.size() || options.drain == 0)
                return std::unexpected("--drain takes a number of bytes a second above 0");
        } else {
            return std::unexpected("unknown or incomplete option: " + std::string(arg));
        }
    }
    if (options.client.empty() || options.port.empty()) return std::unexpected("names must not be empty");
    // The kernel names a USB device's ports; the device only names its jacks.
    if (options.usb && port_named) return std::unexpected("--port cannot name a USB device's port; see --usb");
    if (options.drain > 0 && !options.usb) return std::unexpected("--drain is for a USB device (--usb)");
    return options;
}

}  // namespace prismdeck::virtual_apc
