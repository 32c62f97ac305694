// Messages from the MIDI service's thread (JACK's process thread, or the ALSA
// thread) to the receiver thread, which decodes and logs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <semaphore>
#include <span>

#include "platform/message_ring.hpp"

namespace prismdeck::virtual_apc {

// The clock of the inbox's timestamps and of the "rx" and "tx" lines.
inline double monotonic_seconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Inbox {
    platform::MessageRing<256, 1024> ring;  // from the Control port
    // From the Notes port, where the app sends nothing: logged, never shown.
    platform::MessageRing<64, 1024> notes;
    std::counting_semaphore<> ready{0};
    std::atomic<unsigned> dropped{0};
    std::atomic<bool> server_gone{false};
    std::atomic<bool> stopping{false};

    void push(double timestamp, std::span<const std::uint8_t> message) noexcept {
        if (!ring.push(timestamp, message)) dropped.fetch_add(1, std::memory_order_relaxed);
        ready.release();
    }
    void push_notes(double timestamp, std::span<const std::uint8_t> message) noexcept {
        if (!notes.push(timestamp, message)) dropped.fetch_add(1, std::memory_order_relaxed);
        ready.release();
    }
    void wake() noexcept { ready.release(); }
};

}  // namespace prismdeck::virtual_apc
