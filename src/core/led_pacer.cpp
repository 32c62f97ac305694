#include "core/led_pacer.hpp"

#include <algorithm>

namespace prismdeck::led_writer {

Pacer::Pacer(midi::Pace pace) noexcept
    : allowance_(pace.buffer_bytes / 4 * 3), bytes_per_second_(static_cast<double>(std::max<std::size_t>(pace.bytes_per_second, 1))) {}

double Pacer::in_flight(Clock::time_point now) const noexcept {
    const double drained = std::chrono::duration<double>(now - last_).count() * bytes_per_second_;
    return std::max(0.0, level_ - std::max(0.0, drained));
}

Clock::duration Pacer::wait(std::size_t bytes, Clock::time_point now) const noexcept {
    const double level = in_flight(now);
    const double room = static_cast<double>(allowance_) - static_cast<double>(bytes);
    if (level <= std::max(room, 0.0)) return Clock::duration::zero();
    const double seconds = (level - std::max(room, 0.0)) / bytes_per_second_;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
           Clock::duration(1);  // rounded up, so that waiting this long is enough
}

void Pacer::sent(std::size_t bytes, Clock::time_point now) noexcept {
    level_ = in_flight(now) + static_cast<double>(bytes);
    last_ = std::max(last_, now);
}

}  // namespace prismdeck::led_writer
