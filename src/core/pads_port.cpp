#include "core/pads_port.hpp"

#include <utility>

#include "core/led_button.hpp"

namespace prismdeck::pads_port {

std::optional<Feedback> decode_feedback(std::span<const std::uint8_t> message) noexcept {
    if (message.size() != 3 || message[0] != 0xB0 || message[2] > 0x7F) return std::nullopt;
    const auto position = led_button::address_position(message[1]);
    if (!position) return std::nullopt;
    return Feedback{position->row, position->col, message[2] >= 64};
}

void Forwarder::attach(std::unique_ptr<midi::Published> port) {
    std::unique_ptr<midi::Published> previous;
    {
        std::scoped_lock lock(port_mutex_);
        previous = std::exchange(port_, std::move(port));
        attached_.store(port_ != nullptr, std::memory_order_release);
    }
    // Closed outside the lock: its callback may be on its way to flush().
}

void Forwarder::queue(const Message& message) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == SLOTS) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    slots_[head % SLOTS] = message;
    head_.store(head + 1, std::memory_order_release);
}

// The first caller sends; a caller that finds a flush under way only adds
// its request, which the sender sees when it checks out, and goes on. Every
// request is a read-modify-write of requests_, so the sender sees every
// message queued before a request it counts.
void Forwarder::flush() {
    if (requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    std::uint64_t served = 1;
    for (;;) {
        send_queued();
        const std::uint64_t left = requests_.fetch_sub(served, std::memory_order_acq_rel) - served;
        if (left == 0) return;
        served = left;
    }
}

void Forwarder::send_queued() {
    std::scoped_lock lock(port_mutex_);
    for (;;) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return;
        const Message message = slots_[tail % SLOTS];
        tail_.store(tail + 1, std::memory_order_release);
        if (!port_ || !port_->send(message)) dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace prismdeck::pads_port
