// The pieces of the one LED writer: which pads still owe the controller their
// colour, in the order they changed, and how fast the controller's driver
// takes bytes in. The hub marks pads under its board lock and sends their
// colours as they are at the moment of sending, so the last record a pad gets
// is always the colour the board shows, whichever thread changed it last.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/grid.hpp"
#include "core/midi.hpp"

namespace prismdeck::led_writer {

using Clock = std::chrono::steady_clock;

// The pads whose LED must be sent, each once, in the order of their first
// change since they were last sent: a pad changed again before it went out
// keeps its place, and its record will carry its latest colour. Never
// allocates: a press marks pads under the board lock.
class PendingPads {
public:
    static constexpr int PADS = GRID_SIZE * GRID_SIZE;

    // Marks the pad at row * 8 + col; false when it was marked already.
    bool mark(int index) noexcept;
    // Puts the pad first again (a send that failed), unless it is marked.
    void mark_first(int index) noexcept;
    // The oldest mark, removed; only when not empty.
    int take() noexcept;
    void clear() noexcept;

    int size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool marked(int index) const noexcept { return (marked_ >> index & 1) != 0; }

private:
    std::array<std::uint8_t, PADS> ring_{};
    int head_ = 0;  // the oldest mark's slot
    int count_ = 0;
    std::uint64_t marked_ = 0;  // one bit per pad
};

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
