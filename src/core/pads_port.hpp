// The "Prismdeck" MIDI client that other programs connect to: its "Pads"
// port carries every press of the 64 pads and every change of a pad's lit
// state, and the controller's other controls as they came (faders, track
// buttons, scene buttons that choose no preset); its "Feedback" port takes
// lit states back. The messages both ways,
// and the queue between the hub's board lock and the port.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/midi.hpp"

namespace prismdeck::pads_port {

inline const midi::PublishedPorts NAMES{"Prismdeck", "Pads", "Feedback"};

using Message = std::array<std::uint8_t, 3>;

// All on MIDI channel 1; the note or controller number is the pad's address
// on the controller (0 to 63 from the bottom-left pad, LED_GRID).
constexpr Message note(std::uint8_t address, bool pressed) noexcept {
    return pressed ? Message{0x90, address, 0x7F} : Message{0x80, address, 0x00};
}
constexpr Message lit_state(std::uint8_t address, bool lit) noexcept {
    return {0xB0, address, static_cast<std::uint8_t>(lit ? 0x7F : 0x00)};
}

struct Feedback {
    int row{}, col{};
    bool lit{};

    bool operator==(const Feedback&) const = default;
};

// A control change on channel 1 numbered 0 to 63: value 64 or more lights
// that pad, less puts it out. Anything else is none.
std::optional<Feedback> decode_feedback(std::span<const std::uint8_t> message) noexcept;

// Between the board lock and the port. Messages are queued under the board
// lock, so the queue holds them in the order the board changed, and sent
// after it is released by whichever thread comes to flush() first: it sends
// everything queued, including what others queue meanwhile, while they go on
// at once. Nothing here waits for a reader: a message that finds no room,
// in this queue or in the service's, is dropped and counted.
class Forwarder {
public:
    // From then on messages are queued and sent on `port`.
    void attach(std::unique_ptr<midi::Published> port);
    bool attached() const noexcept { return attached_.load(std::memory_order_acquire); }

    // Under the board lock (one caller at a time): never blocks, never allocates.
    void queue(const Message& message) noexcept;
    // With no lock held.
    void flush();

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    // Room for a whole board of changes many times over.
    static constexpr std::size_t SLOTS = 512;

private:
    void send_queued();

    std::array<Message, SLOTS> slots_{};
    // head_ is written under the board lock, tail_ by the thread that sends;
    // requests_ counts the flushes asked for while one thread sends.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> attached_{false};
    std::mutex port_mutex_;  // guards port_: held by attach and by the thread that sends
    std::unique_ptr<midi::Published> port_;
};

}  // namespace prismdeck::pads_port
