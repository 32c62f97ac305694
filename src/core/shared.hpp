// The one object every thread meets in: the live board, the controller
// connection, the preset list, the active preset, the window's wake-up and
// the "Prismdeck" port that other programs read the pads from. One lock per
// field, never nested; copy out, unlock, then do the slow thing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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

    // Board edits: each sends the LED updates of exactly the given (or, for
    // pad_input and feedback, the changed) pads, then wakes the window, then
    // sends on the Pads port every lit state that changed (and for
    // pad_input the press or release itself).
    void set_colors(std::span<const Position> positions, Rgb color);
    void set_modes(std::span<const Position> positions, PadMode mode);
    void set_pads(std::span<const std::pair<Position, Pad>> entries);
    void pad_input(int row, int col, bool pressed);
    // A lit state from another program (the Feedback port), applied by the
    // pad's behaviour (Board::set_lit), unless it is a stale echo of the
    // Pads port's own report (pads_port::ECHO_WINDOW).
    void feedback(int row, int col, bool lit);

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

    template <class Edit>
    void edit_board(Edit&& edit, std::optional<pads_port::Message> note = std::nullopt);
    // Under the board lock: queues for the Pads port the note, if any, then
    // the new lit state of each listed pad whose state differs from
    // `before`, once each, in list order. Whether anything was queued.
    bool queue_for_pads(const LitStates& before, std::span<const Position> positions,
                        std::optional<pads_port::Message> note);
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

    // Filled under the board lock, sent after it is released; its own lock
    // guards the port.
    pads_port::Forwarder pads_;
    // Guarded by the board lock: when the Pads port last reported each pad
    // lit ([1]) and unlit ([0]).
    std::array<std::array<std::chrono::steady_clock::time_point, 2>, GRID_SIZE * GRID_SIZE> reported_{};
};

}  // namespace prismdeck
