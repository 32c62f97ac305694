#include "core/led_writer.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace prismdeck::led_writer {

bool PendingPads::mark(int index) noexcept {
    if (marked(index)) return false;
    // Cannot overwrite a waiting pad: the mask admits each index once, so at most PADS slots are
    // in use.
    ring_[(head_ + count_) % PADS] = static_cast<std::uint8_t>(index);
    ++count_;
    marked_ |= std::uint64_t{1} << index;
    return true;
}

void PendingPads::mark_first(int index) noexcept {
    if (marked(index)) return;
    // Adding PADS - 1 steps back one slot without going negative: 0 becomes 63.
    head_ = (head_ + PADS - 1) % PADS;
    ring_[head_] = static_cast<std::uint8_t>(index);
    ++count_;
    marked_ |= std::uint64_t{1} << index;
}

int PendingPads::take() noexcept {
    const int index = ring_[head_];
    head_ = (head_ + 1) % PADS;
    --count_;
    marked_ &= ~(std::uint64_t{1} << index);
    return index;
}

void PendingPads::clear() noexcept {
    head_ = 0;
    count_ = 0;
    marked_ = 0;
}

namespace {

// A send that failed (a reader's queue full, a driver busy) is tried again
// this much later, while the connection lasts.
constexpr auto RETRY = std::chrono::milliseconds(10);

constexpr int SCENE_BUTTONS = 8;

std::uint8_t bit_of(int button) noexcept { return static_cast<std::uint8_t>(1u << button); }

}  // namespace

LedWriter::LedWriter(std::mutex& marks_mutex, ReadPads read) : read_(std::move(read)), marks_mutex_(marks_mutex) {}

LedWriter::~LedWriter() { (void)set_device(std::nullopt); }

std::optional<std::uint64_t> LedWriter::set_device(std::optional<apc::ApcDevice> device) {
    {
        std::scoped_lock lock(device_mutex_);
        std::swap(device_, device);
    }
    const std::optional<std::uint64_t> gone = device ? std::optional(device->source()) : std::nullopt;
    device.reset();
    return gone;
}

bool LedWriter::probe() {
    std::scoped_lock lock(device_mutex_);
    return device_ && device_->still_present() && device_->send(led_button::IDENTITY_REQUEST).has_value();
}

std::optional<std::uint64_t> LedWriter::source() const {
    std::scoped_lock lock(device_mutex_);
    return device_ ? std::optional(device_->source()) : std::nullopt;
}

LedWriter::Input LedWriter::input() const {
    std::scoped_lock lock(device_mutex_);
    if (!device_ || !device_->has_input()) return Input::Missing;
    // Can't tell: keep the input rather than drop a working one.
    return device_->input_present().value_or(true) ? Input::Present : Input::Gone;
}

std::optional<std::uint64_t> LedWriter::drop_input() {
    std::unique_ptr<midi::Input> input;
    std::uint64_t source = 0;
    {
        std::scoped_lock lock(device_mutex_);
        if (!device_) return std::nullopt;
        input = device_->take_input();
        source = device_->source();
    }
    if (!input) return std::nullopt;
    input.reset();
    return source;
}

bool LedWriter::attach_input(std::unique_ptr<midi::Input> input, std::uint64_t source) {
    {
        std::scoped_lock lock(device_mutex_);
        if (device_ && device_->source() == source && !device_->has_input()) {
            device_->set_input(std::move(input));
            return true;
        }
    }
    input.reset();
    return false;
}

bool LedWriter::show(std::span<const Position> pads) {
    if (std::ranges::none_of(pads, [](const Position& p) { return is_valid_position(p.row, p.col); })) return false;
    write(pads);
    return true;
}

void LedWriter::show_all(bool scenes) {
    {
        std::scoped_lock lock(marks_mutex_);
        for (int index = 0; index < PendingPads::PADS; ++index) pending_.mark(index);
        if (scenes) scene_pending_ = 0xFF;
    }
    write();
}

void LedWriter::show_scene(std::uint64_t turn, std::optional<int> lit) {
    if (lit && (*lit < 0 || *lit >= SCENE_BUTTONS)) lit.reset();
    {
        std::scoped_lock lock(marks_mutex_);
        if (turn <= scene_shown_turn_) return;
        scene_shown_turn_ = turn;
        if (lit == scene_lit_) return;
        if (scene_lit_) scene_pending_ |= bit_of(*scene_lit_);
        if (lit) scene_pending_ |= bit_of(*lit);
        scene_lit_ = lit;
    }
    write();
}

void LedWriter::write(std::span<const Position> marking) {
    std::scoped_lock turn(device_mutex_);
    std::array<apc::LedUpdate, led_button::MAX_RECORDS_PER_MESSAGE> batch;
    std::array<int, led_button::MAX_RECORDS_PER_MESSAGE> pads{};  // batch[i] is the record of pad pads[i]
    std::array<std::array<std::uint8_t, 3>, SCENE_BUTTONS> scenes{};  // by button, for the buttons taken
    for (bool more = true; more;) {
        std::size_t count = 0;
        std::uint8_t scene_taken = 0;
        std::optional<Clock::time_point> later;
        // Only a paced device needs the time; a press on any other is spared the call.
        const auto now = device_ && device_->paced() ? Clock::now() : Clock::time_point{};
        {
            std::scoped_lock lock(marks_mutex_);
            // Marked in the turn's first look at the marks: a press pays for
            // one lock of them, not two.
            for (const Position& p : std::exchange(marking, {}))
                if (is_valid_position(p.row, p.col)) pending_.mark(p.row * GRID_SIZE + p.col);
            if (!device_) {
                // Nothing is kept for later: every connect is followed by the whole board.
                pending_.clear();
                scene_pending_ = 0;
                return;
            }
            count = std::min<std::size_t>(static_cast<std::size_t>(pending_.size()), batch.size());
            // The scene LEDs go when no pad is waiting: after the board on a connect.
            const std::size_t bytes = count > 0 ? led_button::rgb_message_size(count)
                                                : 3 * static_cast<std::size_t>(std::popcount(scene_pending_));
            if (bytes == 0) return;
            if (const auto wait = device_->wait(bytes, now); wait > Clock::duration::zero()) {
                later = now + wait;
            } else if (count > 0) {
                for (std::size_t i = 0; i < count; ++i) pads[i] = pending_.take();
                read_(std::span<const int>(pads.data(), count), std::span(batch.data(), count));
            } else {
                scene_taken = std::exchange(scene_pending_, 0);
                for (int button = 0; button < SCENE_BUTTONS; ++button)
                    if ((scene_taken & bit_of(button)) != 0) scenes[button] = led_button::scene_led(button, button == scene_lit_);
            }
            // A pad marked after this moment is written by the thread that
            // marked it, which waits for this turn to end.
            more = !pending_.empty() || scene_pending_ != 0;
        }
        if (later) {
            // Pads changed meanwhile are sent with the rest, once, in their latest colour.
            write_at(*later);
            return;
        }
        if (count == 0) {
            std::uint8_t failed = 0;
            for (int button = 0; button < SCENE_BUTTONS; ++button)
                if ((scene_taken & bit_of(button)) != 0 && !device_->send(scenes[button])) failed |= bit_of(button);
            if (failed == 0) continue;
            {
                std::scoped_lock lock(marks_mutex_);
                scene_pending_ |= failed;
            }
            write_at(Clock::now() + RETRY);
            return;
        }
        // Read with the pads taken: one changed since is marked again and
        // goes once more, in its latest colour.
        if (!device_->send_rgb(std::span(batch.data(), count))) {
            {
                std::scoped_lock lock(marks_mutex_);
                for (std::size_t i = count; i-- > 0;) pending_.mark_first(pads[i]);
            }
            write_at(Clock::now() + RETRY);
            return;
        }
    }
}

void LedWriter::write_at(Clock::time_point at) {
    std::scoped_lock lock(timer_mutex_);
    if (timer_at_ && *timer_at_ <= at) return;
    timer_at_ = at;
    if (!timer_.joinable())
        timer_ = std::jthread([this](std::stop_token stop) { run_timer(stop); });
    else
        timer_wake_.notify_all();
}

void LedWriter::run_timer(std::stop_token stop) {
    std::unique_lock lock(timer_mutex_);
    while (!stop.stop_requested()) {
        if (!timer_at_) {
            timer_wake_.wait(lock, stop, [&] { return timer_at_.has_value(); });
            continue;
        }
        const auto at = *timer_at_;
        // Woken early by an earlier time: start over with that one.
        if (timer_wake_.wait_until(lock, stop, at, [&] { return !timer_at_ || *timer_at_ < at; })) continue;
        if (stop.stop_requested()) return;
        timer_at_.reset();
        lock.unlock();
        write();
        lock.lock();
    }
}

}  // namespace prismdeck::led_writer
