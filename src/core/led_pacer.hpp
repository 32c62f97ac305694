// How fast the controller's driver takes bytes in, as the LED writer paces
// its sends by it. Apart from the writer, since the connection (apc.hpp)
// counts every send against it and the writer holds the connection.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/midi.hpp"

namespace prismdeck::led_writer {

using Clock = std::chrono::steady_clock;

// A model of the bytes a driver holds that have not gone out yet: each send
// adds its size, the wire takes `bytes_per_second` away. Sends are held back
// while they would take the model past three quarters of the driver's
// buffer; the last quarter is left to what others send the device meanwhile
// (the liveness probe, other programs connected to the same port).
//
// Where the driver's buffer can be read (midi::Room), readings replace the
// assumed pace: from the first one on, the level is the last reading plus
// what was sent since, and falls only at the next reading, so a device
// slower than the pace can never be overfilled; waits are reckoned at the
// pace the readings show.
class Pacer {
public:
    explicit Pacer(midi::Pace pace) noexcept;

    // A reading of the driver's buffer at `now`.
    void measured(midi::Room room, Clock::time_point now) noexcept;
    bool measuring() const noexcept { return measuring_; }

    // How long from `now` until `bytes` more fit: zero when they fit now. A
    // message larger than the whole allowance goes once nothing is in flight.
    Clock::duration wait(std::size_t bytes, Clock::time_point now) const noexcept;
    void sent(std::size_t bytes, Clock::time_point now) noexcept;

    // Modelled bytes in flight at `now`.
    double in_flight(Clock::time_point now) const noexcept;
    std::size_t allowance() const noexcept { return allowance_; }

private:
    std::size_t allowance_;
    double bytes_per_second_;
    double level_ = 0;  // bytes in flight at last_
    Clock::time_point last_{};
    bool measuring_ = false;
    double read_level_ = 0;        // what the last reading found held, plus what was sent since
    Clock::time_point read_at_{};  // when
};


}  // namespace prismdeck::led_writer
