// A single-producer, single-consumer queue of MIDI messages in fixed slots,
// each with a stamp of the producer's (a time, or a frame). The producer may
// be a realtime audio thread: push never blocks, never allocates and drops
// the message when the queue is full. A realtime producer wakes the consumer
// once for what it pushed in a cycle, not once per message.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace prismdeck::platform {

template <std::size_t SLOTS, std::size_t MAX_BYTES, class Stamp = double>
class MessageRing {
    static_assert(SLOTS > 0 && (SLOTS & (SLOTS - 1)) == 0, "SLOTS must be a power of two");

public:
    struct Message {
        Stamp timestamp{};
        std::uint64_t tag = 0;  // the producer's: which connection the message belongs to
        std::size_t size = 0;
        std::array<std::uint8_t, MAX_BYTES> bytes{};

        std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
    };

    // Producer side. False when the queue is full or the message is longer
    // than a slot; the message is then dropped.
    bool push(Stamp timestamp, std::span<const std::uint8_t> message, std::uint64_t tag = 0) noexcept {
        if (message.size() > MAX_BYTES) return false;
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == SLOTS) return false;
        Message& slot = slots_[head % SLOTS];
        slot.timestamp = timestamp;
        slot.tag = tag;
        slot.size = message.size();
        std::copy(message.begin(), message.end(), slot.bytes.begin());
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: the oldest message, or null when the queue is empty. It
    // stays valid, and is not overwritten, until pop().
    const Message* front() const noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[tail % SLOTS];
    }

    void pop() noexcept { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Whether everything pushed has been popped; any thread may look.
    bool empty() const noexcept { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }

    // Drops everything queued. Only while the producer is known to be idle.
    void clear() noexcept { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    std::array<Message, SLOTS> slots_{};
    // head_ is written by the producer only, tail_ by the consumer only; the
    // padding keeps the two threads off each other's cache line.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace prismdeck::platform
