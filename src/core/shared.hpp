// The one object every thread meets in: the live board, the preset library
// (the list and the active preset) and the settings, composed with the LED
// writer (which holds the controller connection), the scene buttons, the
// saver, the window's events and the "Prismdeck" port that other programs
// read the pads from. One lock per field; copy out, unlock, then do the slow
// thing. Locks nest in four places only, always in this direction: the LED
// writer reads the pads it sends under the board lock while it holds its
// device lock (led_writer.hpp); a choice of the active preset replaces the
// board under the library lock, so that the two come from the same choice;
// a change of the library hands the list and the remembered name to the
// saver's queues under the library lock, and a change of the settings hands
// them over under the settings lock, which keeps the writes in the order of
// the changes; the event queue's lock is taken last of all, under any.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/apc.hpp"
#include "core/events.hpp"
#include "core/grid.hpp"
#include "core/led_writer.hpp"
#include "core/pads_port.hpp"
#include "core/preset_saver.hpp"
#include "core/presets.hpp"
#include "core/scene_buttons.hpp"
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

    // Board edits: each has the LEDs of exactly the given (or, for
    // set_colors, set_modes, pad_input and feedback, the changed) pads
    // written, then wakes the window, then sends on the Pads port every lit
    // state that changed (and for pad_input the press or release itself).
    // set_colors and set_modes leave a pad that already has the colour or
    // behaviour as it is, lit state included.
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
    // controller had sent it.
    void release_held();
    // For the end of the program, once the MIDI service has closed (its
    // queues written first): the controller connection and the Pads port
    // go. Once it returns no MIDI callback reaches the hub, so that the
    // hub's last owner is never a MIDI thread.
    void drop_midi();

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
    using DeviceInput = led_writer::LedWriter::Input;
    DeviceInput device_input() const { return leds_.input(); }
    // Closes an input that has gone and lets go of the pads held through it.
    void drop_input();
    // Gives the open connection `source` the input it lacks, without a reset
    // or a blackout; false, and the input closed, when that connection is
    // no longer open or has an input.
    bool attach_input(std::unique_ptr<midi::Input> input, std::uint64_t source);

    // The preset library. The active preset is decided here, at the moment
    // of each choice, in one order: the active name, then the remembered
    // name's write, then the news for the window and the tray. It is always
    // the last one chosen: a write that ends later never changes it.
    //
    // The list in memory changes at once; presets.json is written on the
    // saver's thread, in the order of the changes. Each returns the write's
    // number, which the event::Written or event::WriteFailed that ends it
    // carries.
    //
    // A save makes the preset active at once. Once it is on disk its name is
    // remembered in last_preset.txt; should the write fail before any other
    // choice, the preset that was active before is active again and the
    // remembered name is left as it was.
    std::uint64_t save_preset(Preset preset, Write what = Write::Save);
    // Every preset of that name leaves the list; the active preset, if it
    // was one of them, with it. The remembered name stays.
    std::uint64_t delete_preset(const std::string& name, Write what = Write::Delete);
    // Takes back a save or a deletion of `name` (undo, redo): every preset of
    // that name leaves the list, then each of `entries` goes back to its
    // index (in the order given, ascending), and `active` is chosen.
    // `scene_button`, when given, goes back to `name` as well.
    std::uint64_t put_back_presets(const std::string& name, std::span<const std::pair<std::size_t, Preset>> entries,
                                   std::optional<std::string> active, Write what,
                                   std::optional<int> scene_button = std::nullopt);
    // Every preset named `from` is named `to` from now on, in its place in
    // the list; the active preset, the remembered name and the scene button
    // follow. The caller has refused a blank `to` or one another preset has.
    std::uint64_t rename_preset(const std::string& from, const std::string& to, Write what = Write::Rename);
    // Makes `name` the active preset without touching the board (an undo or
    // redo of a list step), remembered when there is one.
    void choose(std::optional<std::string> name);
    // The preset's board, as load_board brings it, with the preset active.
    void activate(const Preset& preset, Chooser by);
    // A whole board: every pad put out, all 64 LEDs sent, `active` as the
    // active preset, remembered when there is one. Also for taking a load back.
    void load_board(const Board& board, std::optional<std::string> active, Chooser by);
    std::optional<Preset> find_preset(const std::string& name) const;
    // Why presets.json could not be read at start, until a save has kept it
    // aside; none when it was read or there was none.
    std::optional<std::string> presets_unreadable() const;
    // The remembered name at start when no preset has it (deleted in the
    // session before): the default board came instead.
    const std::optional<std::string>& last_name_missing() const noexcept { return last_name_missing_; }
    // The board the working copy (board.json) was loaded over at start: the
    // active preset's, or the default board's without one. None when no
    // working copy was loaded. Only the constructor that reads the data
    // folder loads one: it must name the active preset ("" for none) and be
    // no older than presets.json.
    const std::optional<Layout>& restored_over() const noexcept { return restored_over_; }
    // Returns once every write asked for so far is on disk, or failed: for
    // the end of the program.
    void finish_saves();

    // The settings, read from `store` now and written there on every change.
    // Until then the defaults, kept in memory only.
    void use_settings(settings::Store store);
    bool scene_buttons() const noexcept { return scene_.on(); }
    // Whether the scene buttons choose presets, from now on and (through the
    // store, written on the saver's thread) at the next start. A failed write
    // is posted as event::SettingsFailed; the choice holds either way.
    void set_scene_buttons(bool on);
    // Which preset each scene button chooses (settings.hpp); every button
    // free until the buttons were first turned on, which gives them to the
    // first eight presets. A rename takes the button along, a deletion
    // frees it, and a save over a preset keeps it.
    settings::ScenePresets scene_presets() const;
    std::optional<int> scene_button_of(const std::string& name) const;
    // Gives `button` to the preset `name` (a button it had before is freed),
    // or frees it for none; written to the settings as set_scene_buttons is.
    void assign_scene(int button, std::optional<std::string> name);
    // A scene button (0 the top one) from the controller. While the scene
    // buttons choose presets, a press activates the preset given that
    // button as the tray does, on the scene buttons' thread. Otherwise it is
    // ignored.
    void scene_input(int button, bool pressed) { scene_.input(button, pressed); }
    // A fader, a track button or a scene button from the controller, for the
    // Pads port as it came, in order with the pads' messages; a scene button
    // only while the scene buttons do not choose presets. Nothing else
    // changes: no board, no LED.
    void control_input(std::span<const std::uint8_t> message);

    // `repaint` must be callable from any thread.
    void attach_ui(std::function<void()> repaint) { events_.set_wake(std::move(repaint)); }
    void wake_ui() { events_.wake(); }
    // What happened, for the window; the tray, the signals and a second
    // launch post to it too.
    EventQueue& events() noexcept { return events_; }

    // The Pads port (pads_port.hpp), from the device watcher. Until it is
    // there, nothing is forwarded.
    void attach_pads(std::unique_ptr<midi::Published> pads);
    bool pads_attached() const noexcept { return pads_.attached(); }
    // Messages for the Pads port that found no room, here or in the service.
    std::uint64_t pads_dropped() const noexcept { return pads_.dropped(); }

    // Whether a controller is connected; the watcher reads it every cycle.
    // The window learns of changes from event::ConnectionChanged.
    std::atomic<bool> connected{false};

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
    // Releases the pads held through `source` (every held pad for none).
    void let_go(std::optional<std::uint64_t> source);

    // The LED writer's ReadPads: the pads' records as the board shows them.
    void read_leds(std::span<const int> pads, std::span<apc::LedUpdate> records) const;
    // At construction: the board of the first preset of that name, if any,
    // then the working copy over it when it belongs to that choice.
    void restore(const std::optional<std::string>& last_name, std::optional<Preset> working_copy);
    struct Loaded;
    explicit Shared(Loaded loaded);
    // On the saver's thread, after each write of presets.json.
    void saved(const presets::SaveResult& result);
    // Under library_mutex_: a new choice of the active preset, remembered
    // when it names one.
    void choose_locked(std::optional<std::string> name);
    // Under library_mutex_: a write of the list as it is now.
    std::uint64_t write_locked(Write what, std::string name);
    // After every change of the pads' layout or of the active preset: the
    // working copy the two now call for, handed to the saver when it is not
    // the one handed over last. The _locked one under library_mutex_, which
    // keeps the hand-overs in the order of the changes.
    void keep_working_copy();
    void keep_working_copy_locked();

    // Has the scene LEDs show the active preset (SceneButtons::lit), the one
    // lit before put out. After every change of the active name, the list
    // or the setting.
    void show_scene();
    // A scene press, on the scene buttons' thread.
    void choose_by_scene(int button);
    // set_scene_buttons, with the file written or (at start) not.
    void set_scene_buttons_now(bool on, bool save);
    // Under settings_mutex_: the settings handed to the saver, when there is a store.
    void save_settings_locked();
    // Every button given to `from` given to `to` (freed for none).
    void move_scene(const std::string& from, std::optional<std::string> to);

    // Guards the three below, and the LED writer's marks (led_writer.hpp).
    mutable std::mutex board_mutex_;
    Board board_;
    // The pads held down by a press now (one bit each), and the connection
    // each press came through.
    std::uint64_t held_ = 0;
    std::array<std::uint64_t, GRID_SIZE * GRID_SIZE> held_source_{};

    // The preset library: guards the fields below. Held while the list is
    // handed to the saver's queue and the remembered name to its own, so
    // that the files are written in the order of the changes; and by a
    // choice across the board's replacement (the board lock inside it), so
    // that the board and the active name always come from the same choice.
    mutable std::mutex library_mutex_;
    std::vector<Preset> presets_;
    std::optional<std::string> active_;
    std::uint64_t choices_ = 0;  // choices of the active preset so far
    std::uint64_t writes_ = 0;   // writes of the list asked for so far
    // A write not yet ended. `choice`: the number of the last choice when it
    // was asked for (for a save, its own); a later one overtakes it.
    struct PendingWrite {
        std::uint64_t id{};
        Write what{};
        std::string name;
        presets::SaveTicket ticket;
        std::uint64_t choice{};
        // A save's own choice: remembered once on disk, taken back (to what
        // was active before it) should the write fail first.
        bool chose = false;
        std::optional<std::string> active_before;
    };
    std::vector<PendingWrite> pending_writes_;
    // The working copy last handed to the saver; none for no board.json.
    std::optional<Preset> working_copy_;

    // Set at construction, read-only after.
    std::optional<std::string> last_name_missing_;
    std::optional<Layout> restored_over_;

    // Set once at construction; read by any thread.
    const std::optional<std::string> load_problem_;
    // Whether load_problem_ still holds: cleared by the saver's thread once
    // a save has kept the unreadable file aside. An atomic, as a flag alone.
    std::atomic<bool> unreadable_;

    EventQueue events_;

    // Guards the two below; also held while the settings are handed to the
    // saver, so that the file follows the choices in the order they were made.
    mutable std::mutex settings_mutex_;
    std::optional<settings::Store> settings_store_;
    settings::Settings settings_;

    // Filled under the board lock, sent after it is released; its own lock
    // guards the port.
    pads_port::Forwarder pads_;

    // After the board it reads; its timer stops before the board goes.
    led_writer::LedWriter leds_;
    std::atomic<std::uint64_t> sources_{0};

    // Writes presets.json, last_preset.txt and settings.json; wakes the
    // window and posts to its events. It finishes its writes before
    // anything it uses goes.
    presets::Saver saver_;

    // Last: its thread activates presets, which uses the writer and the saver.
    SceneButtons scene_;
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
