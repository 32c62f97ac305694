// The one object every thread meets in: the live board, the controller
// connection, the preset list, the active preset, the window's wake-up and
// the "Prismdeck" port that other programs read the pads from. One lock per
// field; copy out, unlock, then do the slow thing. Locks nest in two places
// only: the LED writer takes the device lock, then the board lock for the
// moment it takes the pads to send; the scene LEDs' turn (show_scene) takes
// the active, presets and board locks one after the other inside it; a
// change of the preset list hands the list to the saver's queue under the
// preset-list lock, which keeps the saves in the order of the changes.
// Nothing takes them the other way round.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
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
#include "core/preset_saver.hpp"
#include "core/presets.hpp"
#include "core/settings.hpp"

namespace prismdeck {

class Shared {
public:
    // Loads the preset list and the remembered name from the data folder and
    // builds the board from that preset, or the default board.
    explicit Shared(const std::filesystem::path& data_folder);
    // The same from given data, without reading the disk at start; saves go
    // to `data_folder`.
    Shared(std::vector<Preset> presets, std::optional<std::string> last_name,
           const std::filesystem::path& data_folder);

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

    // The list in memory changes at once (and the tray is marked for a
    // refresh); the file is written on the saver's thread, in the order of
    // the changes, and the ticket tells how that went. Each finished write
    // wakes the window.
    presets::SaveTicket save_preset(Preset preset);
    presets::SaveTicket delete_preset(const std::string& name);
    // Remembers the name in last_preset.txt, also on the saver's thread.
    void remember(std::string name);
    // Why presets.json could not be read at start, until a save has kept it
    // aside; none when it was read or there was none.
    std::optional<std::string> presets_unreadable() const;
    // Returns once every write asked for so far is on disk, or failed: for
    // the end of the program.
    void finish_saves();
    std::optional<Preset> find_preset(const std::string& name) const;
    // The preset's board, as load_board brings it, with the preset active.
    void activate(const Preset& preset);
    // A whole board: every pad put out, all 64 LEDs sent, `active` as the
    // active preset, remembered when there is one. Also for taking a load back.
    void load_board(const Board& board, std::optional<std::string> active);
    // Takes back a save or a deletion of `name`: every preset of that name
    // leaves the list, then each of `entries` goes back to its index (in the
    // order given, ascending). The list in memory changes at once; the file
    // is rewritten as save_preset rewrites it.
    presets::SaveTicket put_back_presets(const std::string& name,
                                         std::span<const std::pair<std::size_t, Preset>> entries);

    // The settings, read from `store` now and written there on every change.
    // Until then the defaults, kept in memory only.
    void use_settings(settings::Store store);
    bool scene_buttons() const noexcept { return scene_buttons_.load(); }
    // Whether the scene buttons choose presets, from now on and (through the
    // store) at the next start. The error of a failed write; the choice holds
    // for this session either way.
    std::expected<void, std::string> set_scene_buttons(bool on);
    // A scene button (0 the top one) from the controller. While the scene
    // buttons choose presets, a press activates that preset of the list as
    // the tray does; on a thread of the hub's own, so that the input thread
    // is never held up by the last-preset file. Otherwise it is ignored.
    void scene_input(int button, bool pressed);
    // A fader, a track button or a scene button from the controller, for the
    // Pads port as it came, in order with the pads' messages; a scene button
    // only while the scene buttons do not choose presets. Nothing else
    // changes: no board, no LED.
    void control_input(std::span<const std::uint8_t> message);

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
    struct Loaded;
    explicit Shared(Loaded loaded);
    void saved(const presets::SaveResult& result);

    // Has the scene LEDs show the active preset: its button lit when it is
    // one of the first eight presets and the scene buttons choose presets,
    // the one lit before put out. After every change of the active name, the
    // list or the setting.
    void show_scene();
    // The scene presses' thread: the latest press not yet carried out.
    void run_scene_presses(std::stop_token stop);
    void choose_by_scene(int button);
    // set_scene_buttons, with the file written or (at start) not.
    std::expected<void, std::string> set_scene_buttons_now(bool on, bool save);

    mutable std::mutex board_mutex_;  // guards the five below
    Board board_;
    // The pads whose LEDs owe the board their colour, in the order they changed.
    led_writer::PendingPads pending_;
    // The pads held down by a press now (one bit each), and the connection
    // each press came through.
    std::uint64_t held_ = 0;
    std::array<std::uint64_t, GRID_SIZE * GRID_SIZE> held_source_{};
    // The scene button whose LED the writer shows lit (-1: none), and the
    // buttons whose LED owes it its state, one bit each. Written after the
    // pads marked before them, so after the board on a connect.
    int scene_lit_ = -1;
    std::uint8_t scene_pending_ = 0;

    // Also the LED writer's turn: whoever holds it sends to the controller,
    // so records leave in the order they were taken from pending_.
    mutable std::mutex device_mutex_;
    std::optional<apc::ApcDevice> device_;
    std::atomic<std::uint64_t> sources_{0};

    mutable std::mutex presets_mutex_;  // also held while the list is queued for saving
    std::vector<Preset> presets_;

    // Set once at construction; read by any thread.
    const std::optional<std::string> load_problem_;
    // Whether load_problem_ still holds: cleared by the saver's thread once
    // a save has kept the unreadable file aside. An atomic, as a flag alone.
    std::atomic<bool> unreadable_;

    mutable std::mutex active_mutex_;
    std::optional<std::string> active_;

    mutable std::mutex ui_mutex_;
    std::function<void()> ui_;

    // The whole of show_scene's work: the button it computes from the active
    // name and the list is the one it marks, even when two threads change
    // them at once.
    std::mutex scene_mutex_;
    // Read by the input thread on every scene press, so an atomic.
    std::atomic<bool> scene_buttons_{false};

    // Guards the two below; also held while settings.json is written, and
    // around starting the scene presses' thread (scene_press_mutex_ inside it).
    std::mutex settings_mutex_;
    std::optional<settings::Store> settings_store_;
    settings::Settings settings_;

    // Filled under the board lock, sent after it is released; its own lock
    // guards the port.
    pads_port::Forwarder pads_;

    // The writer's timer, for LEDs that wait for room in the driver's
    // buffer or for a retry. Started the first time it is needed: a press
    // that finds room never touches it.
    std::mutex timer_mutex_;  // guards the two below
    std::optional<led_writer::Clock::time_point> timer_at_;
    std::condition_variable_any timer_wake_;
    std::jthread timer_;  // stopped before anything it uses goes

    // Writes presets.json and last_preset.txt; wakes the window through
    // ui_. It finishes its writes before anything it uses goes.
    presets::Saver saver_;

    std::mutex scene_press_mutex_;  // guards the two below
    std::optional<int> scene_press_;
    std::condition_variable_any scene_press_wake_;
    // Started when the scene buttons are first turned on, before the flag.
    std::jthread scene_presser_;  // last: it activates presets, which uses the timer and the saver
};

// The handler an input connection keeps, for presses through the connection
// `source`: holds the hub weakly and drops events once it is gone.
apc::PadHandler pad_handler(std::weak_ptr<Shared> shared, std::uint64_t source = 0);

// The handler of the controller's scene buttons: holds the hub weakly.
apc::SceneHandler scene_handler(std::weak_ptr<Shared> shared);

// The handler of the controller's faders and buttons, for the Pads port:
// holds the hub weakly.
apc::ControlHandler control_handler(std::weak_ptr<Shared> shared);

// The callback of the Feedback port: lit states from other programs, to the
// hub held as weakly; everything that is not one is ignored.
midi::MessageCallback feedback_handler(std::weak_ptr<Shared> shared);

}  // namespace prismdeck
