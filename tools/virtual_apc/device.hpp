// The controller's ports on a MIDI service, which can be unplugged and
// plugged in again: on the ALSA sequencer, on JACK, or as a USB device that
// the kernel's driver brings to the sequencer.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "virtual_apc/inbox.hpp"
#include "virtual_apc/options.hpp"

namespace prismdeck::virtual_apc {

// What arrives from the app goes to the inbox. Plug, unplug and send are
// called from one thread.
class Device {
public:
    virtual ~Device() = default;
    virtual std::expected<void, std::string> plug() = 0;
    virtual void unplug() = 0;
    virtual bool alive() const = 0;
    // On the Control port, as the pads do, or on the Notes port, where the
    // hardware sends nothing in the app's mode.
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message, bool on_notes = false) = 0;
    // The port names, for the screen.
    virtual std::string describe() const = 0;
};

// A USB device when the options ask for one; else the sequencer where it
// opens, as the app decides; otherwise JACK.
std::unique_ptr<Device> make_device(const Options& options, Inbox& inbox);

std::unique_ptr<Device> make_alsa_device(const Options& options, Inbox& inbox);
std::unique_ptr<Device> make_jack_device(const Options& options, Inbox& inbox);
std::unique_ptr<Device> make_usb_device(const Options& options, Inbox& inbox);

}  // namespace prismdeck::virtual_apc
