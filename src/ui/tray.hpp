// The status-bar icon with its menu: connection state, Show Window, the
// presets and Quit. Menu choices are carried out on a thread of the tray's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/shared.hpp"
#include "platform/sni_tray.hpp"

namespace prismdeck {

class Tray {
public:
    // Starts the icon and the tray event thread and returns at once: the
    // icon registers on a thread of its own, and until a host shows it the
    // tray counts as not there (`hosted`). When that fails, a line on
    // standard error says why and the tray does nothing more.
    //
    // `quit_requested`, when given, is how Quit asks the window to end the
    // program (it hands the clipboard over first); without it Quit ends the
    // program from the tray's thread.
    static std::optional<Tray> create(std::shared_ptr<Shared> shared,
                                      std::shared_ptr<std::atomic<bool>> show_requested,
                                      std::shared_ptr<std::atomic<bool>> quit_requested = nullptr);

    // Rebuilds tooltip and menu when the hub marked them out of date. Called
    // on the window thread every frame.
    void refresh_if_dirty();

    // Whether a status-bar host shows the icon right now. It stops when the
    // desktop's last host or its watcher goes away (the window is then asked
    // to show itself) and comes back when one appears again.
    bool hosted() const noexcept;

    // Waits until the icon's registration has been answered: whether a
    // watcher took it. For programs that have nothing to do without a tray.
    bool wait_for_registration() const;

    // The X server time of the click that last asked for the window, as the
    // host gave it; 0 when there was none (a click on the icon, a host gone).
    std::uint32_t activation_time() const noexcept;

private:
    struct Icon;
    explicit Tray(std::shared_ptr<Icon> icon, std::shared_ptr<Shared> shared);

    std::shared_ptr<Icon> icon_;
    std::shared_ptr<Shared> shared_;
};

// The whole tray menu: status line, Show Window, the presets in list order
// (identifiers "preset:" + name) and Quit.
sni::Menu build_menu(bool connected, std::span<const Preset> presets);

}  // namespace prismdeck
