// The one object every thread meets in: the live board, the controller
// connection, the preset list, the active preset, the window's wake-up and
// the "Prismdeck" port that other programs read the pads from. One lock per
// field; copy out, unlock, then do the slow thing. Two locks nest in one
// place only, the LED writer: the device lock, then the board lock for the
// moment it takes the pads to send. Nothing takes them the other way round.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/apc.hpp"
#include "core/grid.hpp"
#include "core/led_writer.hpp"
#include "core/pads_port.hpp"
#include "core/presets.hpp"

namespace prismdeck {

class Shared {
public:
    // Loads the preset list and the remembered name from the data folder and
    // builds the board from that preset, or the default board.
    Shared();
    // The same from given data, without touching the disk at start.
    Shared(std::vector<Preset> presets, std::optional<std::string> last_name);

    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    Board board() const;
    std::vector<Preset> presets() const;
    std::optional<std::string> active() const;
    void set_active(std::optional<std::string> name);

    // Board edits: each has the LEDs of exactly the given (or, for
    // pad_input and feedback, the changed) pads written, then wakes the
    // window, then sends on the Pads port every lit state that changed (and
    // for pad_input the press or release itself).
    void set_colors(std::span<const Position> positions, Rgb color);
    void set_modes(std::span<const Position> positions, PadMode mode);
    void set_pads(std::span<const std::pair<Position, Pad>> entries);
    // Puts pads back as an edit left them (undo, redo): the colour always;
    // the behaviour only where it differs, which puts the pad out as a
    // behaviour change does. A pad whose behaviour stays keeps its lit state.
    void restore_pads(std::span<const std::pair<Position, Pad>> entries);
    // A press or release from the controller connection `source` (0 when
    // the caller has none). A pad pressed is held until its release, or
    // until its connection goes (set_device, drop_input) or release_held().
    void pad_input(int row, int col, bool pressed, std::uint64_t source = 0);
    // A lit state from another program (the Feedback port), applied by the
    // pad's behaviour (Board::set_lit) and shown on the LEDs and in the
    // window, but not reported on the Pads port: its sender knows it, and a
    // loop from Pads back to Feedback then stops after one pass.
    void feedback(int row, int col, bool lit);
    // Every pad still held by a press gets its release, as if the
    // controller had sent it; for the end of the program.
    void release_held();

    // All 64 pads, row-major; does not wake the window.
    void resend_board();

    // Only the device watcher installs or removes the connection. The
    // pads held through the connection that goes are let go.
    void set_device(std::optional<apc::ApcDevice> device);
    bool probe_device();
    // A number for a new connection's presses (ApcDevice::connect).
    std::uint64_t new_source() noexcept { return sources_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The open connection's number; none without one.
    std::optional<std::uint64_t> device_source() const;

    // The open connection's input: missing (output only, or no device),
    // present, or gone while the output stays.
    enum class DeviceInput { Missing, Present, Gone };
    DeviceInput device_input() const;
    // Closes an input that has gone and lets go of the pads held through it.
    void drop_input();
    // Gives the open connection `source` the input it lacks, without a reset
    // or a blackout; false, and the input closed, when that connection is
    // no longer open or has an input.
    bool attach_input(std::unique_ptr<midi::Input> input, std::uint64_t source);

    std::expected<void, std::string> save_preset(Preset preset);
    std::expected<void, std::string> delete_preset(const std::string& name);
    std::optional<Preset> find_preset(const std::string& name) const;
    void activate(const Preset& preset);
    // A whole board as activate() brings a preset's (every pad put out, all
    // 64 LEDs sent), with `active` as the active preset, remembered when
    // there is one; for taking a load back.
    void load_board(const Board& board, std::optional<std::string> active);
    // Takes back a save or a deletion of `name`: every preset of that name
    // leaves the list, then each of `entries` goes back to its index (in the
    // order given, ascending), and presets.json is rewritten. On a failed
    // write the list stays as it was.
    std::expected<void, std::string> put_back_presets(const std::string& name,
                                                      std::span<const std::pair<std::size_t, Preset>> entries);

    // `repaint` must be callable from any thread.
    void attach_ui(std::function<void()> repaint);
    void wake_ui();

    // The Pads port (pads_port.hpp), from the device watcher. Until it is
    // there, nothing is forwarded.
    void attach_pads(std::unique_ptr<midi::Published> pads);
    bool pads_attached() const noexcept { return pads_.attached(); }
    // Messages for the Pads port that found no room, here or in the service.
    std::uint64_t pads_dropped() const noexcept { return pads_.dropped(); }

    // Flags read and written without a lock.
    std::atomic<bool> connected{false};
    std::atomic<bool> tray_dirty{false};
    std::atomic<std::uint64_t> tray_activations{0};

private:
    using LitStates = decltype(Board::lit);

    // Who asked for a board change: what comes in on the Feedback port is
    // not reported back on the Pads port.
    enum class Origin { Local, Feedback };

    template <class Edit>
    void edit_board(Edit&& edit, Origin origin = Origin::Local, std::optional<pads_port::Message> note = std::nullopt);
    // Under the board lock: queues for the Pads port the note, if any, then
    // the new lit state of each listed pad whose state differs from
    // `before`, once each, in list order. Whether anything was queued.
    bool queue_for_pads(const LitStates& before, std::span<const Position> positions,
                        std::optional<pads_port::Message> note);
    // Under the board lock: marks the listed pads for the LED writer.
    // Whether any was a pad of the board.
    bool mark_leds(std::span<const Position> positions) noexcept;
    // Releases the pads held through `source` (every held pad for none).
    void let_go(std::optional<std::uint64_t> source);

    // The LED writer: sends the colour every marked pad shows at the moment
    // it is sent, in the order the pads were marked, as many at a time as
    // the driver has room for; what must wait (no room yet, a failed send)
    // is left marked for the writer's timer. Any thread may call it after a
    // change; it never waits for the driver.
    void write_leds();
    // Has the timer call write_leds() at `at`, or sooner.
    void write_leds_at(led_writer::Clock::time_point at);
    void run_timer(std::stop_token stop);
    // At construction: the board of the first preset of that name, if any.
    void restore(const std::optional<std::string>& last_name);

    mutable std::mutex board_mutex_;  // guards the three below
    Board board_;
    // The pads whose LEDs owe the board their colour, in the order they changed.
    led_writer::PendingPads pending_;
    // The pads held down by a press now (one bit each), and the connection
    // each press came through.
    std::uint64_t held_ = 0;
    std::array<std::uint64_t, GRID_SIZE * GRID_SIZE> held_source_{};

    // Also the LED writer's turn: whoever holds it sends to the controller,
    // so records leave in the order they were taken from pending_.
    mutable std::mutex device_mutex_;
    std::optional<apc::ApcDevice> device_;
    std::atomic<std::uint64_t> sources_{0};

    mutable std::mutex presets_mutex_;  // also held while presets.json is written
    std::vector<Preset> presets_;
    presets::Store store_;  // what presets.json held when presets_ was read or last written

    mutable std::mutex active_mutex_;
    std::optional<std::string> active_;

    mutable std::mutex ui_mutex_;
    std::function<void()> ui_;

    // Filled under the board lock, sent after it is released; its own lock
    // guards the port.
    pads_port::Forwarder pads_;

    // The writer's timer, for LEDs that wait for room in the driver's
    // buffer or for a retry. Started the first time it is needed: a press
    // that finds room never touches it.
    std::mutex timer_mutex_;  // guards the two below
    std::optional<led_writer::Clock::time_point> timer_at_;
    std::condition_variable_any timer_wake_;
    std::jthread timer_;  // last: stopped before anything it uses goes
};

// The handler an input connection keeps, for presses through the connection
// `source`: holds the hub weakly and drops events once it is gone.
apc::PadHandler pad_handler(std::weak_ptr<Shared> shared, std::uint64_t source = 0);

// The callback of the Feedback port: lit states from other programs, to the
// hub held as weakly; everything that is not one is ignored.
midi::MessageCallback feedback_handler(std::weak_ptr<Shared> shared);

}  // namespace prismdeck
