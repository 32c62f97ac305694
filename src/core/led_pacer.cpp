#include "core/led_pacer.hpp"

#include <algorithm>

namespace prismdeck::led_writer {

Pacer::Pacer(midi::Pace pace) noexcept
    : allowance_(pace.buffer_bytes / 4 * 3), bytes_per_second_(static_cast<double>(std::max<std::size_t>(pace.bytes_per_second, 1))) {}

void Pacer::measured(midi::Room room, Clock::time_point now) noexcept {
    const double held = static_cast<double>(room.buffer_bytes - std::min(room.free_bytes, room.buffer_bytes));
    const double seconds = std::chrono::duration<double>(now - read_at_).count();
    // The pace since the last reading, while the driver had bytes all along;
    // readings closer than a few milliseconds say more about the clock.
    if (measuring_ && held > 0 && seconds >= 0.004) {
        const double drained = read_level_ - held;
        if (drained > 0) bytes_per_second_ = std::max(drained / seconds, 100.0);
    }
    measuring_ = true;
    allowance_ = room.buffer_bytes / 4 * 3;
    level_ = held;
    read_level_ = held;
    last_ = read_at_ = now;
}

double Pacer::in_flight(Clock::time_point now) const noexcept {
    if (measuring_) return level_;  // until the next reading
    const double drained = std::chrono::duration<double>(now - last_).count() * bytes_per_second_;
    return std::max(0.0, level_ - std::max(0.0, drained));
}

Clock::duration Pacer::wait(std::size_t bytes, Clock::time_point now) const noexcept {
    const double level = in_flight(now);
    const double room = static_cast<double>(allowance_) - static_cast<double>(bytes);
    if (level <= std::max(room, 0.0)) return Clock::duration::zero();
    double seconds = (level - std::max(room, 0.0)) / bytes_per_second_;
    // Measured, the wait ends in a new reading: not so soon that readings
    // come faster than the driver changes, not so late that a faster device
    // idles.
    if (measuring_) seconds = std::clamp(seconds, 0.002, 0.050);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
           Clock::duration(1);  // rounded up, so that waiting this long is enough
}

void Pacer::sent(std::size_t bytes, Clock::time_point now) noexcept {
    level_ = in_flight(now) + static_cast<double>(bytes);
    if (measuring_) read_level_ += static_cast<double>(bytes);
    last_ = std::max(last_, now);
}

}  // namespace prismdeck::led_writer
