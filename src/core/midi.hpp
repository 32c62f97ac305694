// Our view of the operating system's MIDI service: named clients, ports in
// the service's order, output connections that send bytes and input
// connections that deliver whole messages. The real service lives in
// src/platform; tests use an in-memory fake with the same interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prismdeck::midi {

struct Port {
    // The display name, or none when the service could not give it.
    std::optional<std::string> name;
    // Stable for as long as the port exists: "client:port" on the ALSA
    // sequencer, the full port name on JACK.
    std::string id;

    bool operator==(const Port&) const = default;
};

// The input filter every input applies: system exclusive and any stray piece
// of it, time code, clock and active sensing never reach a callback.
constexpr bool passes_input_filter(std::span<const std::uint8_t> message) noexcept {
    if (message.empty() || message[0] < 0x80) return false;
    switch (message[0]) {
    case 0xF0:  // system exclusive
    case 0xF7:  // its end
    case 0xF1:  // time code quarter frame
    case 0xF8:  // timing clock
    case 0xFE:  // active sensing
        return false;
    default:
        return true;
    }
}

// Called once per complete message, one call at a time per connection, on a
// thread of the service's (never a realtime thread).
using MessageCallback = std::function<void(double timestamp, std::span<const std::uint8_t> message)>;

// An output client. Once a port is opened it is also the open connection;
// destroying it closes the connection and releases the client.
class Output {
public:
    virtual ~Output() = default;
    virtual std::vector<Port> ports() = 0;
    // Opens `port` (as listed by ports()), naming our own port `own_name`.
    virtual std::expected<void, std::string> open(const Port& port, const std::string& own_name) = 0;
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
};

// An input client whose filter drops system exclusive, time code, clock and
// active sensing before the callback. Destroying it closes the connection;
// no callback runs after the destructor has returned.
class Input {
public:
    virtual ~Input() = default;
    virtual std::vector<Port> ports() = 0;
    virtual std::expected<void, std::string> open(const Port& port, const std::string& own_name,
                                                  MessageCallback callback) = 0;
};

class Service {
public:
    virtual ~Service() = default;
    virtual std::expected<std::unique_ptr<Output>, std::string> create_output(const std::string& client_name) = 0;
    virtual std::expected<std::unique_ptr<Input>, std::string> create_input(const std::string& client_name) = 0;
};

}  // namespace prismdeck::midi
