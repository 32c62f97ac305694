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

// Changes the board and computes the LED updates and the Pads messages under
// the board lock, then sends the updates under the device lock, wakes the
// window and sends the Pads messages: never two locks at once.
template <class Edit>
void Shared::edit_board(Edit&& edit, std::optional<pads_port::Message> note) {
    std::vector<apc::LedUpdate> updates;
    bool forward = false;
    {
        std::scoped_lock lock(board_mutex_);
        const LitStates before = board_.lit;
        const std::vector<Position> changed = edit(board_);
        updates = led_button::led_updates(board_, changed);
        forward = queue_for_pads(before, changed, note);
    }
    if (!updates.empty()) {
        send_updates(updates);
        wake_ui();
    }
    if (forward) pads_.flush();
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
    std::optional<std::chrono::steady_clock::time_point> now;
    for (const Position& p : positions) {
        if (!is_valid_position(p.row, p.col)) continue;
        const int index = p.row * GRID_SIZE + p.col;
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) continue;
        seen |= bit;
        const bool lit = board_.lit[p.row][p.col];
        if (lit == before[p.row][p.col]) continue;
        pads_.queue(pads_port::lit_state(led_button::grid_address(p.row, p.col), lit));
        if (!now) now = std::chrono::steady_clock::now();
        reported_[index][lit] = *now;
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

void Shared::pad_input(int row, int col, bool pressed) {
    if (!is_valid_position(row, col)) return;
    edit_board([&](Board& board) { return pressed ? board.press(row, col) : board.release(row, col); },
               pads_port::note(led_button::grid_address(row, col), pressed));
}

void Shared::feedback(int row, int col, bool lit) {
    if (!is_valid_position(row, col)) return;
    edit_board([&](Board& board) -> std::vector<Position> {
        // A state the pad left since the Pads port reported it a moment ago:
        // that report coming back round a loop, not a wish of anyone's.
        const auto reported = reported_[row * GRID_SIZE + col][lit];
        if (board.lit[row][col] != lit && reported != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - reported < pads_port::ECHO_WINDOW)
            return {};
        return board.set_lit(row, col, lit);
    });
}

void Shared::resend_board() {
    std::vector<apc::LedUpdate> updates;
    {
        std::scoped_lock lock(board_mutex_);
        updates = led_button::led_updates(board_, all_positions());
    }
    send_updates(updates);
}

void Shared::send_updates(std::span<const apc::LedUpdate> updates) {
    std::scoped_lock lock(device_mutex_);
    if (device_) device_->send_rgb(updates);
}

void Shared::set_device(std::optional<apc::ApcDevice> device) {
    connected.store(device.has_value());
    {
        std::scoped_lock lock(device_mutex_);
        std::swap(device_, device);
    }
    // The old connection closes here, outside the lock: closing waits for its
    // input thread, which may itself be waiting for the device lock to send.
    device.reset();
    tray_dirty.store(true);
    wake_ui();
}

bool Shared::probe_device() {
    std::scoped_lock lock(device_mutex_);
    return device_ && device_->still_present() && device_->send(led_button::IDENTITY_REQUEST).has_value();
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
        forward = queue_for_pads(before, positions, std::nullopt);
    }
    resend_board();
    if (forward) pads_.flush();
    set_active(preset.name);
    presets::save_last_name(preset.name);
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

}  // namespace prismdeck
