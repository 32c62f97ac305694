// Our view of the operating system's MIDI service: named clients that live as
// long as the program, ports listed in the service's order, and connections
// that come and go with the device: output connections that send bytes and
// input connections that deliver whole messages; and a client of our own
// whose ports other programs connect to. The real service lives in
// src/platform; tests use an in-memory fake with the same interface.
#pragma once

#include <cstddef>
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
    // sequencer, the full port name on JACK. It can come back after the port
    // has gone: a replugged device often gets the same one.
    std::string id;
    // Which appearance of the port this is. The service learns of ports
    // coming and going from its announcements and gives a port that left and
    // came back under the same identifier a new number.
    std::uint64_t appearance = 0;
    // A port of one of this program's own clients, which is never the device.
    bool own = false;

    bool operator==(const Port&) const = default;
};

// How much a connection's far end can take at once and how fast it takes it
// in, where the service does not say when it is full: the driver holds up to
// `buffer_bytes` that have not gone out yet, drains them at `bytes_per_second`
// and drops, without a word, what does not fit.
struct Pace {
    std::size_t buffer_bytes = 0;
    std::size_t bytes_per_second = 0;

    bool operator==(const Pace&) const = default;
};

// What a connection's driver holds at this moment, read from the driver
// itself: the size of its buffer and how much of it is free.
struct Room {
    std::size_t buffer_bytes = 0;
    std::size_t free_bytes = 0;

    bool operator==(const Room&) const = default;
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

// One output connection from the client it was made from; destroying it
// disconnects. The client itself, and its port, stay for the program's life.
class Output {
public:
    virtual ~Output() = default;
    // Connects the client's port to `port` (as listed by the service).
    virtual std::expected<void, std::string> open(const Port& port) = 0;
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
    // Whether the appearance of the port that was opened is still there:
    // false once it has gone, even if a port with the same identifier is
    // listed again. None when the service cannot tell.
    virtual std::optional<bool> present() = 0;
    // None when the service itself refuses what does not fit (a send then
    // fails), or when it is not known.
    virtual std::optional<Pace> pace() const = 0;
    // The driver's buffer as it is now, where the service can read it (a
    // port of the kernel's rawmidi bridge, whose buffer drains as fast as the
    // device takes bytes in, however slow); none where it cannot, and then
    // pace() is all there is to go by. Cheap, and never waits.
    virtual std::optional<Room> room() noexcept { return std::nullopt; }
};

// One input connection; its client's filter drops system exclusive, time
// code, clock and active sensing before the callback. Destroying it
// disconnects; no callback runs after the destructor has returned.
class Input {
public:
    virtual ~Input() = default;
    virtual std::expected<void, std::string> open(const Port& port, MessageCallback callback) = 0;
    // Whether the appearance of the port that was opened is still there, as
    // Output::present.
    virtual std::optional<bool> present() = 0;
};

// The names of a published client and of its two ports.
struct PublishedPorts {
    std::string client;  // as other programs list it
    std::string output;  // the port other programs read from
    std::string input;   // the port other programs write to

    bool operator==(const PublishedPorts&) const = default;
};

// A client of the program's own whose ports other programs connect to, the
// other way round from Output and Input: what is sent goes to every program
// connected to the output port at that moment, to nobody while none is; what
// they send to the input port reaches the callback given to publish(),
// through the input filter, one call at a time, on a thread of the service's.
// Destroying it stops both, and no callback runs after the destructor has
// returned; the client and its ports stay while the service runs.
class Published {
public:
    virtual ~Published() = default;
    // Never waits for a reader, however slow: a message that finds no room
    // is dropped and the send fails.
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
};

class Service {
public:
    virtual ~Service() = default;

    // Settles which MIDI service to use and makes sure the long-lived client
    // named `client_name`, through which ports are listed and announcements
    // followed, exists there. Called while no device is connected; cheap once
    // the client is there.
    virtual std::expected<void, std::string> watch(const std::string& client_name) = 0;

    // Makes again the clients of this program that the service dropped
    // while it kept running (a JACK server drops a client whose connection
    // to it broke), under the names they had, with their ports and the
    // connections those had, whoever made them; what was sent meanwhile goes
    // out then, and connections opened before stay open. Nothing else makes
    // a dropped client again: not watch(), and not the queries below, which
    // only answer; while a client is dropped no client is made or connected.
    // Cheap when none was dropped; the watcher calls it at the start of each
    // look.
    virtual void recover() = 0;

    // Ports that can be sent to, and ports that can be received from, in the
    // service's order. Fails when there is no watch client.
    virtual std::expected<std::vector<Port>, std::string> output_ports() = 0;
    virtual std::expected<std::vector<Port>, std::string> input_ports() = 0;

    // A connection from the client of this name, whose own port has the same
    // name. The client is made on first use and kept.
    virtual std::expected<std::unique_ptr<Output>, std::string> create_output(const std::string& client_name) = 0;
    virtual std::expected<std::unique_ptr<Input>, std::string> create_input(const std::string& client_name) = 0;

    // The published client with these names, on the service in use, made on
    // first use and kept; one publication at a time. It stays across the
    // devices' comings and goings, and follows the service when watch()
    // settles on another one (a JACK server that was restarted).
    virtual std::expected<std::unique_ptr<Published>, std::string> publish(const PublishedPorts& names,
                                                                           MessageCallback on_input) = 0;
};

}  // namespace prismdeck::midi
