// A stand-in for the APC mini mk2, for tests and for anyone without the
// hardware. It registers ports named like the device on the MIDI service the
// app uses (the ALSA sequencer where it opens, otherwise JACK), or is a USB
// MIDI device the kernel's driver serves (--usb, through gadgetfs), keeps
// the LED state the app sends, and plays pad presses: from the keyboard in a
// terminal, or from commands on standard input.
//
// One job a file: options (the command line), led_state (the decoder of the
// app's LED messages), device with alsa_device, jack_device and usb_device
// (the ports on a MIDI service, or the USB device), inbox (from the service's thread to the receiver),
// controller (device, LED state and receiver together), log (the lines it
// reports), script (commands on standard input) and terminal (the pads in a
// terminal).

#include <unistd.h>

#include <cstdio>

#include "virtual_apc/options.hpp"
#include "virtual_apc/script.hpp"
#include "virtual_apc/terminal.hpp"

int main(int argc, char** argv) {
    using namespace prismdeck::virtual_apc;
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "prismdeck-virtual-apc: %s\n%.*s", options.error().c_str(),
                     static_cast<int>(USAGE.size()), USAGE.data());
        return 2;
    }
    if (options->script || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return run_script(*options);
    return run_interactive(*options);
}
