// The one LED writer: it holds the controller connection and sends what the
// pads and scene buttons owe the controller, in the order they changed. A
// pad's colour is read at the moment it is sent, so the last record a pad
// gets is always the colour the board shows, whichever thread changed it last.
//
// Locks nest only inside the device lock, which is the writer's turn: the
// writer takes the marks' lock there for the moment it takes what to send,
// the board's lock inside the ReadPads callable, and the timer's lock when a
// send must wait. Never two of them at once, and none is ever held around the
// device lock: the timer lets go of its own before it writes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/apc.hpp"
#include "core/grid.hpp"
#include "core/led_pacer.hpp"
#include "core/midi.hpp"

namespace prismdeck::led_writer {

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

class LedWriter {
public:
    // Fills records[i] with the record of pad pads[i] (row * 8 + col) as the
    // board shows it now. Called by the writer with the device lock and
    // `marks_mutex` held; it takes no lock and waits for nothing.
    using ReadPads = std::function<void(std::span<const int> pads, std::span<apc::LedUpdate> records)>;

    // `marks_mutex` guards the marks: the board's own lock, under which the
    // board changes and `read` reads it, so that a turn takes its pads and
    // their colours in one hold of it (a press pays for two locks of the
    // board, as it did when the hub held the marks), and the last record a
    // pad gets always carries its colour after its last change.
    LedWriter(std::mutex& marks_mutex, ReadPads read);
    // Closes the connection first, while everything a press through it
    // reaches is still there.
    ~LedWriter();

    LedWriter(const LedWriter&) = delete;
    LedWriter& operator=(const LedWriter&) = delete;

    // Installs the connection (none: removes it). The one it replaces is
    // closed outside the device lock, since closing waits for its input
    // thread, which may itself be waiting for the lock to send; its number,
    // for letting go of the pads held through it.
    std::optional<std::uint64_t> set_device(std::optional<apc::ApcDevice> device);
    // Whether there is a connection whose output is still there and took
    // an identity request.
    bool probe();
    // The open connection's number; none without one.
    std::optional<std::uint64_t> source() const;

    // The open connection's input: missing (output only, or no device),
    // present, or gone while the output stays.
    enum class Input { Missing, Present, Gone };
    Input input() const;
    // Closes the open connection's input, outside the lock as set_device
    // does; the connection's number, none when there was no input.
    std::optional<std::uint64_t> drop_input();
    // Gives the open connection `source` the input it lacks; false, and the
    // input closed, when that connection is no longer open or has one.
    bool attach_input(std::unique_ptr<midi::Input> input, std::uint64_t source);

    // Has the listed pads' LEDs show the board, after the pads already
    // waiting; whether any was a pad of the board. For any thread, after it
    // changed the board; never waits for room in the driver: what must wait
    // (no room yet, a failed send) goes from the writer's timer.
    bool show(std::span<const Position> pads);
    // All 64 pads, and every scene button when `scenes` (only while they
    // are ours): after a reset, which put them out.
    void show_all(bool scenes);

    // Which scene button shows lit (none: all dark). Whoever decides it
    // takes a turn before reading what decides it and hands the answer in
    // with that turn: an answer from an earlier turn than one already handed
    // in was read from older state and is dropped, so of two threads that
    // change it at once, the one that read last stands.
    std::uint64_t scene_turn() noexcept { return scene_turns_.fetch_add(1) + 1; }
    void show_scene(std::uint64_t turn, std::optional<int> lit);

private:
    // Marks `marking`, then sends every marked pad, then the marked scene
    // buttons, as many at a time as the driver has room for.
    void write(std::span<const Position> marking = {});
    // Has the timer call write() at `at`, or sooner.
    void write_at(Clock::time_point at);
    void run_timer(std::stop_token stop);

    const ReadPads read_;

    // Also the writer's turn: whoever holds it sends to the controller, so
    // records leave in the order they were taken from the marks.
    mutable std::mutex device_mutex_;
    std::optional<apc::ApcDevice> device_;

    // The board's lock (see the constructor); guards the four below. Never
    // held while sending: a pad marked during another thread's send goes
    // with that thread's next batch.
    std::mutex& marks_mutex_;
    PendingPads pending_;
    // The scene button the writer shows lit (none: none), and the buttons
    // whose LED owes it its state, one bit each. Sent after the pads marked
    // before them, so after the board on a connect.
    std::optional<int> scene_lit_;
    std::uint8_t scene_pending_ = 0;
    std::uint64_t scene_shown_turn_ = 0;  // the turn of the answer scene_lit_ holds

    std::atomic<std::uint64_t> scene_turns_{0};

    // For LEDs that wait for room in the driver's buffer or for a retry.
    // Started the first time it is needed: a press that finds room never
    // touches it.
    std::mutex timer_mutex_;  // guards the two below
    std::optional<Clock::time_point> timer_at_;
    std::condition_variable_any timer_wake_;
    std::jthread timer_;  // last: stopped before anything it uses goes
};

}  // namespace prismdeck::led_writer
