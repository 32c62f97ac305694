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

std::optional<midi::Port> first_matching(std::expected<std::vector<midi::Port>, std::string> ports) {
    if (!ports) return std::nullopt;
    for (midi::Port& port : *ports) {
        if (port.name && matches_apc(*port.name)) return std::move(port);
    }
    return std::nullopt;
}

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

bool device_available(midi::Service& service) {
    if (!service.watch(WATCH_CLIENT)) return false;
    return first_matching(service.output_ports()).has_value();
}

ApcDevice::ApcDevice(std::string port_id, std::unique_ptr<midi::Output> output, std::unique_ptr<midi::Input> input)
    : port_id_(std::move(port_id)), output_(std::move(output)), input_(std::move(input)) {}

std::expected<ApcDevice, ApcError> ApcDevice::connect(midi::Service& service, PadHandler on_pad) {
    auto output = service.create_output(OUTPUT_CLIENT);
    if (!output) return std::unexpected(ApcError{ApcError::Kind::MidiInit, output.error()});

    auto port = first_matching(service.output_ports());
    if (!port) return std::unexpected(ApcError{ApcError::Kind::NotFound, {}});
    if (auto opened = (*output)->open(*port); !opened)
        return std::unexpected(ApcError{ApcError::Kind::Connect, opened.error()});

    auto input = connect_input(service, std::move(on_pad));
    if (!input) std::fputs("apc: no input port \u2014 pad presses will not be received\n", stderr);

    for (const auto& message : led_button::led_reset_sequence()) (void)(*output)->send(message);

    return ApcDevice(std::move(port->id), std::move(*output), std::move(input));
}

std::unique_ptr<midi::Input> connect_input(midi::Service& service, PadHandler on_pad) {
    auto input = service.create_input(INPUT_CLIENT);
    if (!input) return nullptr;
    auto port = first_matching(service.input_ports());
    if (!port) return nullptr;
    auto callback = [on_pad = std::move(on_pad)](double, std::span<const std::uint8_t> message) {
        if (auto event = led_button::decode(message)) on_pad(event->row, event->col, event->pressed);
    };
    if (!(*input)->open(*port, std::move(callback))) return nullptr;
    return std::move(*input);
}

// Can't tell: keep the connection rather than drop a working one.
bool ApcDevice::still_present() const { return output_->present().value_or(true); }

void ApcDevice::send_rgb(std::span<const LedUpdate> updates) {
    led_button::for_each_rgb_message(updates, [&](std::span<const std::uint8_t> message) { (void)output_->send(message); });
}

std::expected<void, std::string> ApcDevice::send(std::span<const std::uint8_t> message) {
    return output_->send(message);
}

}  // namespace prismdeck::apc
