#include "core/apc.hpp"

#include <cstdio>

namespace prismdeck::apc {
namespace {

// Full Unicode lower-casing, as far as it can matter for "apc mini": among
// non-ASCII characters only U+0130 (capital I with dot) lowers to an ASCII
// letter, as "i" followed by U+0307; the others stay outside ASCII.
std::string fold(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\xC4' && i + 1 < name.size() && name[i + 1] == '\xB0') {
            folded += "i\xCC\x87";
            ++i;
        } else {
            folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return folded;
}

std::optional<midi::Port> chosen(std::expected<std::vector<midi::Port>, std::string> ports) {
    if (!ports) return std::nullopt;
    return choose_port(std::move(*ports));
}

// "Control" whole, or cut short as ALSA cuts a port's name to 31 characters
// ("APC mini mk2 APC mini mk2 Contr").
bool is_control(const std::string& folded) { return folded.find(" contr") != std::string::npos; }
bool is_notes(const std::string& folded) { return folded.find("notes") != std::string::npos; }

}  // namespace

std::string ApcError::text() const {
    switch (kind) {
    case Kind::MidiInit: return "midi init error: " + detail;
    case Kind::Connect: return "error while connecting to midi output: " + detail;
    case Kind::NotFound: return "device not found";
    }
    return {};
}

bool matches_apc(std::string_view name) {
    return fold(name).find("apc mini") != std::string::npos;
}

// A Notes port is never taken, even alone: a bridge may register a device's
// Notes port a moment before its Control port, and a connection made to it
// then would keep the LEDs dark until the next replug.
std::optional<midi::Port> choose_port(std::vector<midi::Port> ports) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const midi::Port& port = ports[i];
        if (!port.name || port.own || !matches_apc(*port.name)) continue;
        const std::string folded = fold(*port.name);
        if (is_control(folded)) return std::move(ports[i]);
        if (!first && !is_notes(folded)) first = i;
    }
    if (first) return std::move(ports[*first]);
    return std::nullopt;
}

bool device_available(midi::Service& service) {
    if (!service.watch(WATCH_CLIENT)) return false;
    return chosen(service.output_ports()).has_value();
}

ApcDevice::ApcDevice(std::string port_id, std::unique_ptr<midi::Output> output, std::unique_ptr<midi::Input> input,
                     std::uint64_t source)
    : port_id_(std::move(port_id)), output_(std::move(output)), input_(std::move(input)), source_(source) {
    if (const auto pace = output_->pace()) pacer_.emplace(*pace);
    if (pacer_)
        if (const auto room = output_->room()) pacer_->measured(*room, led_writer::Clock::now());
}

std::expected<ApcDevice, ApcError> ApcDevice::connect(midi::Service& service, PadHandler on_pad, std::uint64_t source,
                                                      SceneHandler on_scene, ControlHandler on_control) {
    auto output = service.create_output(OUTPUT_CLIENT);
    if (!output) return std::unexpected(ApcError{ApcError::Kind::MidiInit, output.error()});

    auto port = chosen(service.output_ports());
    if (!port) return std::unexpected(ApcError{ApcError::Kind::NotFound, {}});
    if (auto opened = (*output)->open(*port); !opened)
        return std::unexpected(ApcError{ApcError::Kind::Connect, opened.error()});

    auto input = connect_input(service, std::move(on_pad), std::move(on_scene), std::move(on_control));
    if (!input) std::fputs("apc: no input port \u2014 pad presses will not be received\n", stderr);

    ApcDevice device(std::move(port->id), std::move(*output), std::move(input), source);
    // 240 bytes: within any driver's buffer, and counted like everything else.
    for (const auto& message : led_button::led_reset_sequence()) (void)device.send(message);
    return device;
}

std::unique_ptr<midi::Input> connect_input(midi::Service& service, PadHandler on_pad, SceneHandler on_scene,
                                           ControlHandler on_control) {
    auto input = service.create_input(INPUT_CLIENT);
    if (!input) return nullptr;
    auto port = chosen(service.input_ports());
    if (!port) return nullptr;
    auto callback = [on_pad = std::move(on_pad), on_scene = std::move(on_scene),
                     on_control = std::move(on_control)](double, std::span<const std::uint8_t> message) {
        if (auto event = led_button::decode(message)) {
            on_pad(event->row, event->col, event->pressed);
        } else if (auto scene = led_button::decode_scene(message)) {
            if (on_scene) on_scene(scene->button, scene->pressed);
            if (on_control) on_control(message);
        } else if (on_control && led_button::is_fader_or_track_button(message)) {
            on_control(message);
        }
    };
    if (!(*input)->open(*port, std::move(callback))) return nullptr;
    return std::move(*input);
}

// Can't tell: keep the connection rather than drop a working one.
bool ApcDevice::still_present() const { return output_->present().value_or(true); }

bool ApcDevice::send_rgb(std::span<const LedUpdate> updates) {
    bool all = true;
    while (!updates.empty()) {
        updates = updates.subspan(led_button::encode_rgb_message(updates, message_));
        all &= send(message_).has_value();
    }
    return all;
}

std::expected<void, std::string> ApcDevice::send(std::span<const std::uint8_t> message) {
    auto sent = output_->send(message);
    // A failed send may still have reached the driver: count it either way.
    if (pacer_) pacer_->sent(message.size(), led_writer::Clock::now());
    return sent;
}

led_writer::Clock::duration ApcDevice::wait(std::size_t bytes, led_writer::Clock::time_point now) noexcept {
    if (!pacer_) return led_writer::Clock::duration::zero();
    // Measured, the pacer's level only overstates what the driver holds.
    if (pacer_->measuring() && pacer_->wait(bytes, now) > led_writer::Clock::duration::zero())
        if (const auto room = output_->room()) pacer_->measured(*room, now);
    return pacer_->wait(bytes, now);
}

std::optional<bool> ApcDevice::input_present() const {
    if (!input_) return false;
    return input_->present();
}

}  // namespace prismdeck::apc
