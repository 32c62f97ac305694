#include "core/shared.hpp"

#include <algorithm>
#include <bit>

namespace prismdeck {
namespace {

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
};

Shared::Shared(const std::filesystem::path& data_folder)
    : Shared([&] {
          presets::Store store(data_folder);
          auto list = store.load();
          auto last_name = store.load_last_name();
          auto problem = store.load_problem();
          return Loaded{std::move(store), std::move(list), std::move(last_name), std::move(problem)};
      }()) {}

// A list that does not come from the file: the first save keeps whatever
// presets.json then holds aside.
Shared::Shared(std::vector<Preset> presets, std::optional<std::string> last_name,
               const std::filesystem::path& data_folder)
    : Shared(Loaded{presets::Store(data_folder), std::move(presets), std::move(last_name), std::nullopt}) {}

Shared::Shared(Loaded loaded)
    : presets_(std::move(loaded.presets)),
      load_problem_(std::move(loaded.problem)),
      unreadable_(load_problem_.has_value()),
      saver_(std::move(loaded.store), [this](const presets::SaveResult& result) { saved(result); }) {
    restore(loaded.last_name);
}

void Shared::restore(const std::optional<std::string>& last_name) {
    if (!last_name) return;
    if (const Preset* preset = first_named(presets_, *last_name)) {
        active_ = preset->name;
        board_ = preset->to_board();
    }
}

Board Shared::board() const {
    std::scoped_lock lock(board_mutex_);
    return board_;
}

std::vector<Preset> Shared::presets() const {
    std::scoped_lock lock(presets_mutex_);
    return presets_;
}

std::optional<std::string> Shared::active() const {
    std::scoped_lock lock(active_mutex_);
    return active_;
}

void Shared::set_active(std::optional<std::string> name) {
    {
        std::scoped_lock lock(active_mutex_);
        active_ = std::move(name);
    }
    show_scene();
}

namespace {

// A send that failed (a reader's queue full, a driver busy) is tried again
// this much later, while the connection lasts.
constexpr auto RETRY = std::chrono::milliseconds(10);

constexpr int index_of(const Position& p) noexcept { return p.row * GRID_SIZE + p.col; }

}  // namespace

// Changes the board, marks its LEDs and queues the Pads messages under the
// board lock, then has the LEDs written, wakes the window and sends the
// Pads messages.
template <class Edit>
void Shared::edit_board(Edit&& edit, Origin origin, std::optional<pads_port::Message> note) {
    bool shown = false;
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        const LitStates before = board_.lit;
        const std::vector<Position> changed = edit(board_);
        shown = mark_leds(changed);
        if (origin == Origin::Local) forward = queue_for_pads(before, changed, note);
    }
    if (shown) {
        write_leds();
        wake_ui();
    }
    if (forward) pads_.flush();
}

bool Shared::mark_leds(std::span<const Position> positions) noexcept {
    bool any = false;
    for (const Position& p : positions) {
        if (!is_valid_position(p.row, p.col)) continue;
        pending_.mark(index_of(p));
        any = true;
    }
    return any;
}

bool Shared::queue_for_pads(const LitStates& before, std::span<const Position> positions,
                            std::optional<pads_port::Message> note) {
    if (!pads_.attached()) return false;
    bool queued = false;
    if (note) {
        pads_.queue(*note);
        queued = true;
    }
    std::uint64_t seen = 0;  // one bit per pad
    for (const Position& p : positions) {
        if (!is_valid_position(p.row, p.col)) continue;
        const std::uint64_t bit = std::uint64_t{1} << index_of(p);
        if ((seen & bit) != 0) continue;
        seen |= bit;
        const bool lit = board_.lit[p.row][p.col];
        if (lit == before[p.row][p.col]) continue;
        pads_.queue(pads_port::lit_state(led_button::grid_address(p.row, p.col), lit));
        queued = true;
    }
    return queued;
}

void Shared::set_colors(std::span<const Position> positions, Rgb color) {
    edit_board([&](Board& board) {
        for (const Position& p : positions) board.set_color(p.row, p.col, color);
        return std::vector<Position>(positions.begin(), positions.end());
    });
}

void Shared::set_modes(std::span<const Position> positions, PadMode mode) {
    edit_board([&](Board& board) {
        for (const Position& p : positions) board.set_mode(p.row, p.col, mode);
        return std::vector<Position>(positions.begin(), positions.end());
    });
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
}

void Shared::pad_input(int row, int col, bool pressed, std::uint64_t source) {
    if (!is_valid_position(row, col)) return;
    edit_board(
        [&](Board& board) {
            const int index = index_of({row, col});
            const std::uint64_t bit = std::uint64_t{1} << index;
            if (pressed) {
                held_ |= bit;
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

void Shared::let_go(std::optional<std::uint64_t> source) {
    bool shown = false;
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        for (int index = 0; index < GRID_SIZE * GRID_SIZE; ++index) {
            const std::uint64_t bit = std::uint64_t{1} << index;
            if ((held_ & bit) == 0 || (source && held_source_[index] != *source)) continue;
            held_ &= ~bit;
            const int row = index / GRID_SIZE, col = index % GRID_SIZE;
            const LitStates before = board_.lit;
            const std::vector<Position> changed = board_.release(row, col);
            shown |= mark_leds(changed);
            forward |= queue_for_pads(before, changed, pads_port::note(led_button::grid_address(row, col), false));
        }
    }
    if (shown) {
        write_leds();
        wake_ui();
    }
    if (forward) pads_.flush();
}

void Shared::resend_board() {
    {
        std::scoped_lock lock(board_mutex_);
        mark_leds(all_positions());
        // After a reset, which put them out too; never while they are not ours.
        if (scene_buttons_.load()) scene_pending_ = 0xFF;
    }
    write_leds();
}

void Shared::write_leds() {
    std::unique_lock device_lock(device_mutex_);
    std::array<apc::LedUpdate, led_button::MAX_RECORDS_PER_MESSAGE> batch;
    std::array<int, led_button::MAX_RECORDS_PER_MESSAGE> pads{};  // batch[i] is the record of pad pads[i]
    std::array<std::array<std::uint8_t, 3>, 8> scenes{};         // by button, for the buttons taken
    for (bool more = true; more;) {
        std::size_t count = 0;
        std::uint8_t scene_taken = 0;
        std::optional<led_writer::Clock::time_point> later;
        // Only a paced device needs the time; a press on any other is spared the call.
        const auto now = device_ && device_->paced() ? led_writer::Clock::now() : led_writer::Clock::time_point{};
        {
            std::scoped_lock lock(board_mutex_);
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
            if (const auto wait = device_->wait(bytes, now); wait > led_writer::Clock::duration::zero()) {
                later = now + wait;
            } else if (count > 0) {
                for (std::size_t i = 0; i < count; ++i) {
                    pads[i] = pending_.take();
                    batch[i] = led_button::led_update(board_, pads[i] / GRID_SIZE, pads[i] % GRID_SIZE);
                }
            } else {
                scene_taken = std::exchange(scene_pending_, 0);
                for (int button = 0; button < 8; ++button)
                    if ((scene_taken >> button & 1) != 0) scenes[button] = led_button::scene_led(button, button == scene_lit_);
            }
            // A pad marked after this moment is written by the thread that
            // marked it, which waits for this turn to end.
            more = !pending_.empty() || scene_pending_ != 0;
        }
        if (later) {
            // Pads changed meanwhile are sent with the rest, once, in their latest colour.
            write_leds_at(*later);
            return;
        }
        if (count == 0) {
            std::uint8_t failed = 0;
            for (int button = 0; button < 8; ++button)
                if ((scene_taken >> button & 1) != 0 && !device_->send(scenes[button]))
                    failed |= static_cast<std::uint8_t>(1u << button);
            if (failed == 0) continue;
            {
                std::scoped_lock lock(board_mutex_);
                scene_pending_ |= failed;
            }
            write_leds_at(led_writer::Clock::now() + RETRY);
            return;
        }
        if (!device_->send_rgb(std::span(batch.data(), count))) {
            {
                std::scoped_lock lock(board_mutex_);
                for (std::size_t i = count; i-- > 0;) pending_.mark_first(pads[i]);
            }
            write_leds_at(led_writer::Clock::now() + RETRY);
            return;
        }
    }
}

void Shared::write_leds_at(led_writer::Clock::time_point at) {
    std::scoped_lock lock(timer_mutex_);
    if (timer_at_ && *timer_at_ <= at) return;
    timer_at_ = at;
    if (!timer_.joinable())
        timer_ = std::jthread([this](std::stop_token stop) { run_timer(stop); });
    else
        timer_wake_.notify_all();
}

void Shared::run_timer(std::stop_token stop) {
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
        write_leds();
        lock.lock();
    }
}

void Shared::set_device(std::optional<apc::ApcDevice> device) {
    connected.store(device.has_value());
    {
        std::scoped_lock lock(device_mutex_);
        std::swap(device_, device);
    }
    // The old connection closes here, outside the lock: closing waits for its
    // input thread, which may itself be waiting for the device lock to send.
    // Once it is closed no press can come through it, and what it held is let go.
    const std::optional<std::uint64_t> gone = device ? std::optional(device->source()) : std::nullopt;
    device.reset();
    if (gone) let_go(*gone);
    tray_dirty.store(true);
    wake_ui();
}

bool Shared::probe_device() {
    std::scoped_lock lock(device_mutex_);
    return device_ && device_->still_present() && device_->send(led_button::IDENTITY_REQUEST).has_value();
}

std::optional<std::uint64_t> Shared::device_source() const {
    std::scoped_lock lock(device_mutex_);
    return device_ ? std::optional(device_->source()) : std::nullopt;
}

Shared::DeviceInput Shared::device_input() const {
    std::scoped_lock lock(device_mutex_);
    if (!device_ || !device_->has_input()) return DeviceInput::Missing;
    // Can't tell: keep the input rather than drop a working one.
    return device_->input_present().value_or(true) ? DeviceInput::Present : DeviceInput::Gone;
}

void Shared::drop_input() {
    std::unique_ptr<midi::Input> input;
    std::uint64_t source = 0;
    {
        std::scoped_lock lock(device_mutex_);
        if (!device_) return;
        input = device_->take_input();
        source = device_->source();
    }
    if (!input) return;
    input.reset();  // outside the lock, as in set_device
    let_go(source);
}

bool Shared::attach_input(std::unique_ptr<midi::Input> input, std::uint64_t source) {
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

presets::SaveTicket Shared::save_preset(Preset preset) {
    presets::SaveTicket ticket;
    {
        std::scoped_lock lock(presets_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == preset.name; });
        presets_.push_back(std::move(preset));
        ticket = saver_.save(presets_);
    }
    // The list changed even when the file did not: a preset saved over moves to the end.
    show_scene();
    tray_dirty.store(true);
    return ticket;
}

presets::SaveTicket Shared::delete_preset(const std::string& name) {
    presets::SaveTicket ticket;
    {
        std::scoped_lock lock(presets_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == name; });
        ticket = saver_.save(presets_);
    }
    {
        std::scoped_lock lock(active_mutex_);
        if (active_ == name) active_.reset();
    }
    // The presets after it moved up a button, in memory even when the file fails.
    show_scene();
    tray_dirty.store(true);
    return ticket;
}

void Shared::remember(std::string name) { saver_.save_last_name(std::move(name)); }

std::optional<std::string> Shared::presets_unreadable() const {
    return unreadable_.load() ? load_problem_ : std::nullopt;
}

void Shared::finish_saves() { saver_.finish(); }

void Shared::saved(const presets::SaveResult& result) {
    if (result) unreadable_.store(false);
    wake_ui();
}

std::optional<Preset> Shared::find_preset(const std::string& name) const {
    std::scoped_lock lock(presets_mutex_);
    const Preset* preset = first_named(presets_, name);
    return preset ? std::optional<Preset>(*preset) : std::nullopt;
}

void Shared::activate(const Preset& preset) { load_board(preset.to_board(), preset.name); }

void Shared::load_board(const Board& board, std::optional<std::string> active) {
    Board unlit = board;
    unlit.lit = {};
    const std::vector<Position> positions = all_positions();
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        const LitStates before = board_.lit;
        board_ = unlit;
        mark_leds(positions);
        forward = queue_for_pads(before, positions, std::nullopt);
    }
    write_leds();
    if (forward) pads_.flush();
    if (active) remember(*active);
    set_active(std::move(active));
    wake_ui();
}

presets::SaveTicket Shared::put_back_presets(const std::string& name,
                                             std::span<const std::pair<std::size_t, Preset>> entries) {
    presets::SaveTicket ticket;
    {
        std::scoped_lock lock(presets_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == name; });
        for (const auto& [index, preset] : entries)
            presets_.insert(presets_.begin() + static_cast<std::ptrdiff_t>(std::min(index, presets_.size())), preset);
        ticket = saver_.save(presets_);
    }
    tray_dirty.store(true);
    show_scene();
    return ticket;
}

void Shared::show_scene() {
    bool marked = false;
    {
        std::scoped_lock order(scene_mutex_);
        int lit = -1;
        if (scene_buttons_.load()) {
            if (const std::optional<std::string> name = active()) {
                std::scoped_lock lock(presets_mutex_);
                const auto it = std::ranges::find(presets_, *name, &Preset::name);
                if (const auto index = it - presets_.begin(); it != presets_.end() && index < 8)
                    lit = static_cast<int>(index);
            }
        }
        std::scoped_lock lock(board_mutex_);
        if (lit != scene_lit_) {
            if (scene_lit_ >= 0) scene_pending_ |= static_cast<std::uint8_t>(1u << scene_lit_);
            if (lit >= 0) scene_pending_ |= static_cast<std::uint8_t>(1u << lit);
            scene_lit_ = lit;
            marked = true;
        }
    }
    if (marked) write_leds();
}

void Shared::use_settings(settings::Store store) {
    const settings::Settings loaded = store.load();
    {
        std::scoped_lock lock(settings_mutex_);
        settings_store_ = std::move(store);
    }
    (void)set_scene_buttons_now(loaded.scene_buttons, false);
}

std::expected<void, std::string> Shared::set_scene_buttons(bool on) { return set_scene_buttons_now(on, true); }

std::expected<void, std::string> Shared::set_scene_buttons_now(bool on, bool save) {
    std::expected<void, std::string> saved;
    {
        std::scoped_lock lock(settings_mutex_);
        settings_.scene_buttons = on;
        if (save && settings_store_) saved = settings_store_->save(settings_);
        if (on) {
            std::scoped_lock press_lock(scene_press_mutex_);
            if (!scene_presser_.joinable())
                scene_presser_ = std::jthread([this](std::stop_token stop) { run_scene_presses(stop); });
        }
        scene_buttons_.store(on);
    }
    show_scene();
    return saved;
}

void Shared::scene_input(int button, bool pressed) {
    if (!pressed || button < 0 || button >= 8 || !scene_buttons_.load()) return;
    std::scoped_lock lock(scene_press_mutex_);
    scene_press_ = button;
    scene_press_wake_.notify_all();
}

void Shared::control_input(std::span<const std::uint8_t> message) {
    if (message.size() != 3 || !pads_.attached()) return;
    if (led_button::decode_scene(message) && scene_buttons_.load()) return;
    {
        // Queued under the board lock, as the pads' messages are: the port
        // carries both in the order the controller sent them.
        std::scoped_lock lock(board_mutex_);
        pads_.queue({message[0], message[1], message[2]});
    }
    pads_.flush();
}

void Shared::run_scene_presses(std::stop_token stop) {
    std::unique_lock lock(scene_press_mutex_);
    while (scene_press_wake_.wait(lock, stop, [&] { return scene_press_.has_value(); })) {
        const int button = *std::exchange(scene_press_, std::nullopt);
        lock.unlock();
        choose_by_scene(button);
        lock.lock();
    }
}

// As the tray chooses a preset, so that the window says "Activated".
void Shared::choose_by_scene(int button) {
    if (!scene_buttons_.load()) return;
    std::optional<Preset> preset;
    {
        std::scoped_lock lock(presets_mutex_);
        if (static_cast<std::size_t>(button) < presets_.size()) preset = presets_[static_cast<std::size_t>(button)];
    }
    if (!preset) return;
    activate(*preset);
    tray_activations.fetch_add(1);
    wake_ui();
}

void Shared::attach_ui(std::function<void()> repaint) {
    std::scoped_lock lock(ui_mutex_);
    ui_ = std::move(repaint);
}

void Shared::wake_ui() {
    std::scoped_lock lock(ui_mutex_);
    if (ui_) ui_();
}

void Shared::attach_pads(std::unique_ptr<midi::Published> pads) { pads_.attach(std::move(pads)); }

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
