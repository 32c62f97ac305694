#include "core/shared.hpp"

#include <algorithm>

namespace prismdeck {
namespace {

const Preset* first_named(const std::vector<Preset>& presets, const std::string& name) {
    auto it = std::ranges::find(presets, name, &Preset::name);
    return it == presets.end() ? nullptr : &*it;
}

}  // namespace

Shared::Shared() {
    presets_ = store_.load();
    restore(presets::load_last_name());
}

// A list that does not come from the file: the first save keeps whatever
// presets.json then holds aside.
Shared::Shared(std::vector<Preset> presets, std::optional<std::string> last_name) : presets_(std::move(presets)) {
    restore(last_name);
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
    std::scoped_lock lock(active_mutex_);
    active_ = std::move(name);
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
    }
    write_leds();
}

void Shared::write_leds() {
    std::unique_lock device_lock(device_mutex_);
    std::array<apc::LedUpdate, led_button::MAX_RECORDS_PER_MESSAGE> batch;
    std::array<int, led_button::MAX_RECORDS_PER_MESSAGE> pads{};  // batch[i] is the record of pad pads[i]
    for (bool more = true; more;) {
        std::size_t count = 0;
        std::optional<led_writer::Clock::time_point> later;
        // Only a paced device needs the time; a press on any other is spared the call.
        const auto now = device_ && device_->paced() ? led_writer::Clock::now() : led_writer::Clock::time_point{};
        {
            std::scoped_lock lock(board_mutex_);
            if (!device_) {
                // Nothing is kept for later: every connect is followed by the whole board.
                pending_.clear();
                return;
            }
            count = std::min<std::size_t>(static_cast<std::size_t>(pending_.size()), batch.size());
            if (count == 0) return;
            if (const auto wait = device_->wait(led_button::rgb_message_size(count), now);
                wait > led_writer::Clock::duration::zero()) {
                later = now + wait;
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    pads[i] = pending_.take();
                    batch[i] = led_button::led_update(board_, pads[i] / GRID_SIZE, pads[i] % GRID_SIZE);
                }
                // A pad marked after this moment is written by the thread that
                // marked it, which waits for this turn to end.
                more = !pending_.empty();
            }
        }
        if (later) {
            // Pads changed meanwhile are sent with the rest, once, in their latest colour.
            write_leds_at(*later);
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

std::expected<void, std::string> Shared::save_preset(Preset preset) {
    std::expected<void, std::string> saved;
    {
        std::scoped_lock lock(presets_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == preset.name; });
        presets_.push_back(std::move(preset));
        saved = store_.save(presets_);
    }
    if (saved) tray_dirty.store(true);
    return saved;
}

std::expected<void, std::string> Shared::delete_preset(const std::string& name) {
    std::expected<void, std::string> saved;
    {
        std::scoped_lock lock(presets_mutex_);
        std::erase_if(presets_, [&](const Preset& p) { return p.name == name; });
        saved = store_.save(presets_);
    }
    if (!saved) return saved;
    if (active() == name) set_active(std::nullopt);
    tray_dirty.store(true);
    return saved;
}

std::optional<Preset> Shared::find_preset(const std::string& name) const {
    std::scoped_lock lock(presets_mutex_);
    const Preset* preset = first_named(presets_, name);
    return preset ? std::optional<Preset>(*preset) : std::nullopt;
}

void Shared::activate(const Preset& preset) {
    Board board = preset.to_board();
    const std::vector<Position> positions = all_positions();
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        const LitStates before = board_.lit;
        board_ = board;
        mark_leds(positions);
        forward = queue_for_pads(before, positions, std::nullopt);
    }
    write_leds();
    if (forward) pads_.flush();
    set_active(preset.name);
    presets::save_last_name(preset.name);
    wake_ui();
}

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
    if (active) presets::save_last_name(*active);
    set_active(std::move(active));
    wake_ui();
}

std::expected<void, std::string> Shared::put_back_presets(const std::string& name,
                                                          std::span<const std::pair<std::size_t, Preset>> entries) {
    std::expected<void, std::string> saved;
    {
        std::scoped_lock lock(presets_mutex_);
        std::vector<Preset> list = presets_;
        std::erase_if(list, [&](const Preset& p) { return p.name == name; });
        for (const auto& [index, preset] : entries)
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), preset);
        saved = store_.save(list);
        if (saved) presets_ = std::move(list);
    }
    if (saved) tray_dirty.store(true);
    return saved;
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

midi::MessageCallback feedback_handler(std::weak_ptr<Shared> shared) {
    return [weak = std::move(shared)](double, std::span<const std::uint8_t> message) {
        const auto feedback = pads_port::decode_feedback(message);
        if (!feedback) return;
        if (auto hub = weak.lock()) hub->feedback(feedback->row, feedback->col, feedback->lit);
    };
}

}  // namespace prismdeck
