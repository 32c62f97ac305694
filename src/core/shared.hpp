// The one object every thread meets in: the live board, the controller
// connection, the preset list, the active preset and the window's wake-up.
// One lock per field, never nested; copy out, unlock, then do the slow thing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/apc.hpp"
#include "core/grid.hpp"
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

    // Board edits: each sends the LED updates of exactly the given (or, for
    // pad_input, the changed) pads, then wakes the window.
    void set_colors(std::span<const Position> positions, Rgb color);
    void set_modes(std::span<const Position> positions, PadMode mode);
    void set_pads(std::span<const std::pair<Position, Pad>> entries);
    void pad_input(int row, int col, bool pressed);

    // All 64 pads, row-major; does not wake the window.
    void resend_board();
    void send_updates(std::span<const apc::LedUpdate> updates);

    // Only the device watcher installs or removes the connection.
    void set_device(std::optional<apc::ApcDevice> device);
    bool probe_device();

    std::expected<void, std::string> save_preset(Preset preset);
    std::expected<void, std::string> delete_preset(const std::string& name);
    std::optional<Preset> find_preset(const std::string& name) const;
    void activate(const Preset& preset);

    // `repaint` must be callable from any thread.
    void attach_ui(std::function<void()> repaint);
    void wake_ui();

    // Flags read and written without a lock.
    std::atomic<bool> connected{false};
    std::atomic<bool> tray_dirty{false};
    std::atomic<std::uint64_t> tray_activations{0};

private:
    template <class Edit>
    void edit_board(Edit&& edit);
    // At construction: the board of the first preset of that name, if any.
    void restore(const std::optional<std::string>& last_name);

    mutable std::mutex board_mutex_;
    Board board_;

    mutable std::mutex device_mutex_;  // also serialises every send to the controller
    std::optional<apc::ApcDevice> device_;

    mutable std::mutex presets_mutex_;  // also held while presets.json is written
    std::vector<Preset> presets_;
    presets::Store store_;  // what presets.json held when presets_ was read or last written

    mutable std::mutex active_mutex_;
    std::optional<std::string> active_;

    mutable std::mutex ui_mutex_;
    std::function<void()> ui_;
};

}  // namespace prismdeck
