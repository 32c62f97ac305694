#include "core/shared.hpp"

#include <algorithm>
#include <chrono>
#include <future>

namespace prismdeck {
namespace {

// The pointer leads into the vector, so it holds only until the list changes: find_preset copies
// the preset before it gives up the lock. Where names repeat, the first one counts.
const Preset* first_named(const std::vector<Preset>& presets, const std::string& name) {
    auto it = std::ranges::find(presets, name, &Preset::name);
    return it == presets.end() ? nullptr : &*it;
}

}  // namespace

struct Shared::Loaded {
    presets::Store store;  // remembers what it read, for its first save
    std::vector<Preset> presets;
    std::optional<std::string> last_name;
    std::optional<std::string> problem;
    std::optional<Preset> working_copy;
};

Shared::Shared(const std::filesystem::path& data_folder)
    : Shared([&] {
          presets::Store store(data_folder);
          auto list = store.load();
          auto last_name = store.load_last_name();
          auto problem = store.load_problem();
          auto working_copy = store.load_working_copy();
          return Loaded{std::move(store), std::move(list), std::move(last_name), std::move(problem),
                        std::move(working_copy)};
      }()) {}

// A list that does not come from the file: the first save keeps whatever
// presets.json then holds aside.
Shared::Shared(std::vector<Preset> presets, std::optional<std::string> last_name,
               const std::filesystem::path& data_folder)
    : Shared(Loaded{presets::Store(data_folder), std::move(presets), std::move(last_name), std::nullopt,
                    std::nullopt}) {}

Shared::Shared(Loaded loaded)
    : presets_(std::move(loaded.presets)),
      load_problem_(std::move(loaded.problem)),
      unreadable_(load_problem_.has_value()),
      leds_(board_mutex_, [this](std::span<const int> pads, std::span<apc::LedUpdate> records) { read_leds(pads, records); }),
      saver_(
          std::move(loaded.store), [this](const presets::SaveResult& result) { saved(result); },
          [this](const std::string& error) { events_.post(event::SettingsFailed{error}); }),
      scene_([this](int button) { choose_by_scene(button); }) {
    restore(loaded.last_name, std::move(loaded.working_copy));
}

void Shared::restore(const std::optional<std::string>& last_name, std::optional<Preset> working_copy) {
    if (last_name) {
        if (const Preset* preset = first_named(presets_, *last_name)) {
            active_ = preset->name;
            board_ = preset->to_board();
        } else {
            last_name_missing_ = last_name;
        }
    }
    if (working_copy && working_copy->name == active_.value_or("")) {
        restored_over_ = board_.pads;
        board_ = working_copy->to_board();
        working_copy_ = std::move(working_copy);
    }
}

void Shared::keep_working_copy() {
    std::scoped_lock lock(library_mutex_);
    keep_working_copy_locked();
}

void Shared::keep_working_copy_locked() {
    using namespace std::chrono_literals;
    Layout pads;
    {
        std::scoped_lock lock(board_mutex_);
        pads = board_.pads;
    }
    const Preset* saved = active_ ? first_named(presets_, *active_) : nullptr;
    const Layout clean = saved ? saved->to_board().pads : Board{}.pads;
    std::optional<Preset> copy;
    if (pads != clean) {
        Board board;
        board.pads = pads;
        copy = Preset(saved ? saved->name : "", board);
    }
    if (copy == working_copy_) return;
    working_copy_ = copy;
    // Edits come in bursts (a drag, a slider): the copy waits for a pause.
    // Its removal does not, so that a save leaves no copy behind it.
    const auto pause = copy ? 1000ms : 0ms;
    saver_.save_working_copy(std::move(copy), pause);
}

Board Shared::board() const {
    std::scoped_lock lock(board_mutex_);
    return board_;
}

std::vector<Preset> Shared::presets() const {
    std::scoped_lock lock(library_mutex_);
    return presets_;
}

std::optional<std::string> Shared::active() const {
    std::scoped_lock lock(library_mutex_);
    return active_;
}

namespace {

// Numbers the pads row by row; let_go and write_leds divide by GRID_SIZE to get the row and column
// back. The number is also used as a shift in 64-bit masks, so it must stay below 64.
constexpr int index_of(const Position& p) noexcept { return p.row * GRID_SIZE + p.col; }

}  // namespace

// Changes the board and queues the Pads messages under the board lock, then
// has the changed pads' LEDs written, wakes the window and sends the Pads
// messages. The writer reads each pad as it sends it, so a change that
// another thread's overtakes still leaves the LED with the colour shown.
template <class Edit>
void Shared::edit_board(Edit&& edit, Origin origin, std::optional<pads_port::Message> note) {
    std::vector<Position> changed;
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        const LitStates before = board_.lit;
        changed = edit(board_);
        if (origin == Origin::Local) forward = queue_for_pads(before, changed, note);
    }
    if (leds_.show(changed)) wake_ui();
    if (forward) pads_.flush();
}

// Under the board lock, which the LED writer holds while it calls this.
void Shared::read_leds(std::span<const int> pads, std::span<apc::LedUpdate> records) const {
    for (std::size_t i = 0; i < pads.size(); ++i)
        records[i] = led_button::led_update(board_, pads[i] / GRID_SIZE, pads[i] % GRID_SIZE);
}

// The caller must hold board_mutex_, so that messages are queued in the order of the board
// changes. True tells it to flush once the lock is released.
bool Shared::queue_for_pads(const LitStates& before, std::span<const Position> positions,
                            std::optional<pads_port::Message> note) {
    if (!pads_.attached()) return false;
    bool queued = false;
    // The note goes ahead of the lit states and is queued even when the press changed no pad.
    if (note) {
        pads_.queue(*note);
        queued = true;
    }
    std::uint64_t seen = 0;  // one bit per pad
    for (const Position& p : positions) {
        if (!is_valid_position(p.row, p.col)) continue;
        const std::uint64_t bit = std::uint64_t{1} << index_of(p);
        // A position listed twice is sent once: for pad 3 the bit is 8, and the second time it is
        // already in seen.
        if ((seen & bit) != 0) continue;
        seen |= bit;
        const bool lit = board_.lit[p.row][p.col];
        if (lit == before[p.row][p.col]) continue;
        pads_.queue(pads_port::lit_state(led_button::grid_address(p.row, p.col), lit));
        queued = true;
    }
    return queued;
}

// Only the pads whose colour or behaviour changes are edited and written:
// a click that repeats what a pad has sends nothing, and a lit pad given
// its own behaviour again stays lit.
void Shared::set_colors(std::span<const Position> positions, Rgb color) {
    edit_board([&](Board& board) {
        std::vector<Position> changed;
        for (const Position& p : positions) {
            if (!is_valid_position(p.row, p.col) || board.pad(p.row, p.col).color == color) continue;
            board.set_color(p.row, p.col, color);
            changed.push_back(p);
        }
        return changed;
    });
    keep_working_copy();
}

void Shared::set_modes(std::span<const Position> positions, PadMode mode) {
    edit_board([&](Board& board) {
        std::vector<Position> changed;
        for (const Position& p : positions) {
            if (!is_valid_position(p.row, p.col) || board.pad(p.row, p.col).mode == mode) continue;
            board.set_mode(p.row, p.col, mode);
            changed.push_back(p);
        }
        return changed;
    });
    keep_working_copy();
}

void Shared::set_pads(std::span<const std::pair<Position, Pad>> entries) {
    edit_board([&](Board& board) {
        std::vector<Position> positions;
        positions.reserve(entries.size());
        for (const auto& [p, pad] : entries) {
            board.set_pad(p.row, p.col, pad);
            positions.push_back(p);
        }
        return positions;
    });
    keep_working_copy();
}

void Shared::restore_pads(std::span<const std::pair<Position, Pad>> entries) {
    edit_board([&](Board& board) {
        std::vector<Position> positions;
        positions.reserve(entries.size());
        for (const auto& [p, pad] : entries) {
            board.set_color(p.row, p.col, pad.color);
            if (board.pad(p.row, p.col).mode != pad.mode) board.set_mode(p.row, p.col, pad.mode);
            positions.push_back(p);
        }
        return positions;
    });
    keep_working_copy();
}

void Shared::pad_input(int row, int col, bool pressed, std::uint64_t source) {
    if (!is_valid_position(row, col)) return;
    edit_board(
        [&](Board& board) {
            const int index = index_of({row, col});
            const std::uint64_t bit = std::uint64_t{1} << index;
            if (pressed) {
                held_ |= bit;
                // Remembers which connection pressed the pad, so that losing one connection
                // releases only its own pads. A later press from another source takes the pad
                // over. The entry means something only while the pad's bit in held_ is set.
                held_source_[index] = source;
                return board.press(row, col);
            }
            held_ &= ~bit;
            return board.release(row, col);
        },
        Origin::Local, pads_port::note(led_button::grid_address(row, col), pressed));
}

void Shared::feedback(int row, int col, bool lit) {
    if (!is_valid_position(row, col)) return;
    edit_board([&](Board& board) { return board.set_lit(row, col, lit); }, Origin::Feedback);
}

void Shared::release_held() { let_go(std::nullopt); }

void Shared::drop_midi() {
    set_device(std::nullopt);
    pads_.attach(nullptr);
}

void Shared::let_go(std::optional<std::uint64_t> source) {
    std::vector<Position> changed;
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        for (int index = 0; index < GRID_SIZE * GRID_SIZE; ++index) {
            const std::uint64_t bit = std::uint64_t{1} << index;
            if ((held_ & bit) == 0 || (source && held_source_[index] != *source)) continue;
            held_ &= ~bit;
            const int row = index / GRID_SIZE, col = index % GRID_SIZE;
            const LitStates before = board_.lit;
            const std::vector<Position> released = board_.release(row, col);
            forward |= queue_for_pads(before, released, pads_port::note(led_button::grid_address(row, col), false));
            changed.insert(changed.end(), released.begin(), released.end());
        }
    }
    if (leds_.show(changed)) wake_ui();
    if (forward) pads_.flush();
}

// After a reset, which put the scene LEDs out too; never while they are not ours.
void Shared::resend_board() { leds_.show_all(scene_.on()); }

void Shared::set_device(std::optional<apc::ApcDevice> device) {
    const bool now_connected = device.has_value();
    connected.store(now_connected);
    // Once the old connection is closed no press can come through it, and
    // what it held is let go.
    if (const auto gone = leds_.set_device(std::move(device))) let_go(*gone);
    events_.post(event::ConnectionChanged{now_connected});
}

bool Shared::probe_device() { return leds_.probe(); }

std::optional<std::uint64_t> Shared::device_source() const { return leds_.source(); }

void Shared::drop_input() {
    if (const auto source = leds_.drop_input()) let_go(*source);
}

bool Shared::attach_input(std::unique_ptr<midi::Input> input, std::uint64_t source) {
    return leds_.attach_input(std::move(input), source);
}

void Shared::choose_locked(std::optional<std::string> name) {
    ++choices_;
    if (name) saver_.save_last_name(*name);
    active_ = std::move(name);
}

std::uint64_t Shared::write_locked(Write what, std::string name) {
    const std::uint64_t id = ++writes_;
    pending_writes_.push_back({id, what, std::move(name), saver_.save(presets_), choices_, false, std::nullopt});
    return id;
}

std::uint64_t Shared::save_preset(Preset preset, Write what) {
    std::uint64_t id = 0;
    {
        std::scoped_lock lock(library_mutex_);
        const std::string name = preset.name;
        std::erase_if(presets_, [&](const Preset& p) { return p.name == name; });
        presets_.push_back(std::move(preset));
        id = write_locked(what, name);
        if (what == Write::Save) {
            // Chosen now; remembered once it is on disk (saved()).
            PendingWrite& write = pending_writes_.back();
            write.active_before = std::exchange(active_, name);
            write.choice = ++choices_;
            write.chose = true;
        }
        keep_working_copy_locked();
    }
    show_scene();
    events_.post(event::PresetsChanged{});
    return id;
}

std::uint64_t Shared::delete_preset(const std::string& name, Write what) {
    std::uint64_t id = 0;
    {
        std::scoped_lock lock(library_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == name; });
        if (active_ == name) {
            // No preset is active from now on; a save of it still on its way
            // is not remembered when it ends.
            ++choices_;
            active_.reset();
        }
        id = write_locked(what, name);
        keep_working_copy_locked();
    }
    // Its button is free, in memory even when the file fails.
    move_scene(name, std::nullopt);
    events_.post(event::PresetsChanged{});
    return id;
}

std::uint64_t Shared::put_back_presets(const std::string& name,
                                       std::span<const std::pair<std::size_t, Preset>> entries,
                                       std::optional<std::string> active, Write what,
                                       std::optional<int> scene_button) {
    std::uint64_t id = 0;
    {
        std::scoped_lock lock(library_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == name; });
        for (const auto& [index, preset] : entries)
            presets_.insert(presets_.begin() + static_cast<std::ptrdiff_t>(std::min(index, presets_.size())), preset);
        choose_locked(std::move(active));
        id = write_locked(what, name);
        keep_working_copy_locked();
    }
    if (scene_button) assign_scene(*scene_button, name);
    show_scene();
    events_.post(event::PresetsChanged{});
    return id;
}

std::uint64_t Shared::rename_preset(const std::string& from, const std::string& to, Write what) {
    std::uint64_t id = 0;
    {
        std::scoped_lock lock(library_mutex_);
        for (Preset& preset : presets_)
            if (preset.name == from) preset.name = to;
        if (active_ == from) choose_locked(to);
        id = write_locked(what, to);
        keep_working_copy_locked();
    }
    move_scene(from, to);
    events_.post(event::PresetsChanged{});
    return id;
}

void Shared::choose(std::optional<std::string> name) {
    {
        std::scoped_lock lock(library_mutex_);
        choose_locked(std::move(name));
        keep_working_copy_locked();
    }
    show_scene();
}

std::optional<std::string> Shared::presets_unreadable() const {
    // The text of load_problem_ stays after it has been dealt with; the flag alone says whether it
    // still applies.
    return unreadable_.load() ? load_problem_ : std::nullopt;
}

void Shared::finish_saves() { saver_.finish(); }

void Shared::saved(const presets::SaveResult& result) {
    if (result) unreadable_.store(false);
    bool active_changed = false;
    {
        std::scoped_lock lock(library_mutex_);
        // The tickets answered are those this write covered: the saver
        // answers them before it calls here, and never a later one first.
        auto answered = std::ranges::partition(pending_writes_, [](const PendingWrite& write) {
            return write.ticket.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        });
        for (PendingWrite& write : answered) {
            const bool latest = write.choice == choices_;
            if (result) {
                if (write.chose && latest) saver_.save_last_name(write.name);
                events_.post(event::Written{write.id, write.what, write.name, result->kept, !latest});
            } else {
                if (write.chose && latest) {
                    // Nothing was chosen since: the save is as if never made
                    // for the active preset, as for the remembered name.
                    active_ = std::move(write.active_before);
                    ++choices_;
                    active_changed = true;
                }
                events_.post(event::WriteFailed{write.id, write.what, write.name, result.error()});
            }
        }
        pending_writes_.erase(answered.begin(), answered.end());
        if (active_changed) keep_working_copy_locked();
    }
    if (active_changed) show_scene();
}

std::optional<Preset> Shared::find_preset(const std::string& name) const {
    std::scoped_lock lock(library_mutex_);
    const Preset* preset = first_named(presets_, name);
    return preset ? std::optional<Preset>(*preset) : std::nullopt;
}

void Shared::activate(const Preset& preset, Chooser by) { load_board(preset.to_board(), preset.name, by); }

void Shared::load_board(const Board& board, std::optional<std::string> active, Chooser by) {
    Board unlit = board;
    unlit.lit = {};
    const std::vector<Position> positions = all_positions();
    bool forward = false;
    event::Activated activated{by, active, {}, {}};
    {
        std::scoped_lock library(library_mutex_);
        {
            std::scoped_lock lock(board_mutex_);
            const LitStates before = board_.lit;
            activated.before = board_.pads;
            board_ = unlit;
            forward = queue_for_pads(before, positions, std::nullopt);
        }
        activated.active_before = active_;
        choose_locked(std::move(active));
        keep_working_copy_locked();
    }
    leds_.show(positions);
    if (forward) pads_.flush();
    show_scene();
    events_.post(std::move(activated));
}

void Shared::show_scene() {
    // Taken before anything that decides the button is read: of two threads
    // that change it at once, the answer of the one that read last stands.
    const std::uint64_t turn = leds_.scene_turn();
    const bool on = scene_.on();
    const settings::ScenePresets buttons = scene_presets();
    std::optional<int> lit;
    {
        std::scoped_lock lock(library_mutex_);
        lit = SceneButtons::lit(on, active_, buttons);
    }
    leds_.show_scene(turn, lit);
}

void Shared::use_settings(settings::Store store) {
    const settings::Settings loaded = store.load();
    {
        std::scoped_lock lock(settings_mutex_);
        settings_store_ = std::move(store);
        settings_.scene_presets = loaded.scene_presets;
    }
    set_scene_buttons_now(loaded.scene_buttons, false);
}

void Shared::set_scene_buttons(bool on) { set_scene_buttons_now(on, true); }

void Shared::save_settings_locked() {
    if (settings_store_) saver_.save_settings(*settings_store_, settings_);
}

void Shared::set_scene_buttons_now(bool on, bool save) {
    // Read before the settings lock: the two are never held together.
    const settings::ScenePresets first = SceneButtons::first_presets(presets());
    {
        std::scoped_lock lock(settings_mutex_);
        settings_.scene_buttons = on;
        // The first time only; written, so that it outlives a change of the list.
        if (on && !settings_.scene_presets) {
            settings_.scene_presets = first;
            save = true;
        }
        scene_.set_on(on);
        if (save) save_settings_locked();
    }
    show_scene();
    events_.post(event::PresetsChanged{});  // the menu's numbers come or go
}

settings::ScenePresets Shared::scene_presets() const {
    std::scoped_lock lock(settings_mutex_);
    return settings_.scene_presets.value_or(settings::ScenePresets{});
}

std::optional<int> Shared::scene_button_of(const std::string& name) const {
    const settings::ScenePresets buttons = scene_presets();
    const auto it = std::ranges::find(buttons, name);
    if (it == buttons.end()) return std::nullopt;
    return static_cast<int>(it - buttons.begin());
}

void Shared::assign_scene(int button, std::optional<std::string> name) {
    if (button < 0 || static_cast<std::size_t>(button) >= settings::SCENE_BUTTONS) return;
    {
        std::scoped_lock lock(settings_mutex_);
        auto& buttons = settings_.scene_presets.emplace(settings_.scene_presets.value_or(settings::ScenePresets{}));
        if (name)
            for (auto& held : buttons)
                if (held == name) held.reset();
        buttons[static_cast<std::size_t>(button)] = std::move(name);
        save_settings_locked();
    }
    show_scene();
    // The numbers beside the presets' names changed.
    events_.post(event::PresetsChanged{});
}

void Shared::move_scene(const std::string& from, std::optional<std::string> to) {
    {
        std::scoped_lock lock(settings_mutex_);
        bool moved = false;
        if (settings_.scene_presets) {
            for (auto& held : *settings_.scene_presets) {
                if (held != from) continue;
                held = to;
                moved = true;
            }
        }
        if (moved) save_settings_locked();
    }
    show_scene();
}

void Shared::control_input(std::span<const std::uint8_t> message) {
    if (message.size() != 3 || !pads_.attached()) return;
    if (led_button::decode_scene(message) && scene_.on()) return;
    {
        // Queued under the board lock, as the pads' messages are: the port
        // carries both in the order the controller sent them.
        std::scoped_lock lock(board_mutex_);
        pads_.queue({message[0], message[1], message[2]});
    }
    pads_.flush();
}

void Shared::choose_by_scene(int button) {
    if (!scene_.on()) return;
    const auto name = scene_presets()[static_cast<std::size_t>(button)];
    if (!name) return;
    if (const std::optional<Preset> preset = find_preset(*name)) activate(*preset, Chooser::Scene);
}

void Shared::attach_pads(std::unique_ptr<midi::Published> pads) { pads_.attach(std::move(pads)); }

// The source is fixed when the handler is made, so each press carries the connection it came
// through. The weak pointer does not keep Shared alive, and input that arrives after it has gone
// is dropped.
apc::PadHandler pad_handler(std::weak_ptr<Shared> shared, std::uint64_t source) {
    return [weak = std::move(shared), source](int row, int col, bool pressed) {
        if (auto hub = weak.lock()) hub->pad_input(row, col, pressed, source);
    };
}

apc::SceneHandler scene_handler(std::weak_ptr<Shared> shared) {
    return [weak = std::move(shared)](int button, bool pressed) {
        if (auto hub = weak.lock()) hub->scene_input(button, pressed);
    };
}

apc::ControlHandler control_handler(std::weak_ptr<Shared> shared) {
    return [weak = std::move(shared)](std::span<const std::uint8_t> message) {
        if (auto hub = weak.lock()) hub->control_input(message);
    };
}

midi::MessageCallback feedback_handler(std::weak_ptr<Shared> shared) {
    return [weak = std::move(shared)](double, std::span<const std::uint8_t> message) {
        const auto feedback = pads_port::decode_feedback(message);
        if (!feedback) return;
        if (auto hub = weak.lock()) hub->feedback(feedback->row, feedback->col, feedback->lit);
    };
}

}  // namespace prismdeck
