#include "platform/midi_backend.hpp"

namespace prismdeck::platform {
namespace {

// How many passes this thread holds, so that a thread inside may enter again
// even while the gate is closing.
thread_local int held_passes = 0;

}  // namespace

Gate::Pass Gate::enter() {
    if (held_passes > 0) {
        ++held_passes;
        std::scoped_lock lock(mutex_);
        ++inside_;
        return Pass(this);
    }
    std::unique_lock lock(mutex_);
    // Closed for good: the process is on its way out.
    changed_.wait(lock, [&] { return !closed_; });
    ++inside_;
    ++held_passes;
    return Pass(this);
}

std::optional<Gate::Pass> Gate::try_enter() {
    std::scoped_lock lock(mutex_);
    if (closed_ && held_passes == 0) return std::nullopt;
    ++inside_;
    ++held_passes;
    return Pass(this);
}

void Gate::leave() {
    --held_passes;
    std::scoped_lock lock(mutex_);
    --inside_;
    changed_.notify_all();
}

bool Gate::close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // The closing thread's own passes do not count.
    const int own = held_passes;
    return changed_.wait_for(lock, limit, [&] { return inside_ <= own; });
}

std::uint64_t next_appearance() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t CallbackSlot::set(midi::MessageCallback callback) {
    std::scoped_lock lock(mutex_);
    callback_ = std::make_shared<midi::MessageCallback>(std::move(callback));
    const std::uint64_t tag = ++next_tag_;
    current_.store(tag, std::memory_order_release);
    return tag;
}

void CallbackSlot::clear(std::uint64_t tag) {
    std::unique_lock lock(mutex_);
    if (current_.load(std::memory_order_relaxed) != tag) return;
    current_.store(0, std::memory_order_release);
    callback_.reset();
    if (std::this_thread::get_id() == delivery_thread_) return;
    done_.wait(lock, [&] { return calling_ != tag; });
}

void CallbackSlot::deliver(std::uint64_t tag, double timestamp, std::span<const std::uint8_t> message) {
    std::shared_ptr<midi::MessageCallback> callback;
    {
        std::scoped_lock lock(mutex_);
        if (tag == 0 || current_.load(std::memory_order_relaxed) != tag || !callback_) return;
        callback = callback_;
        calling_ = tag;
    }
    try {
        (*callback)(timestamp, message);
    } catch (...) {
        // A throwing handler loses its message, not the connection.
    }
    std::scoped_lock lock(mutex_);
    calling_ = 0;
    done_.notify_all();
}

}  // namespace prismdeck::platform
