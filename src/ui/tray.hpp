// The status-bar icon's part in the program: its tooltip and menu
// (connection state, Show Window, the presets, Quit) kept in step with the
// hub, and menu choices carried out on a thread of the tray's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <thread>

#include "core/shared.hpp"
#include "ui/tray_icon.hpp"

namespace prismdeck {

class Tray {
public:
    // Starts `icon` with the tooltip and menu of the hub's state, and the
    // tray event thread, and returns at once. `icon` must outlive the tray;
    // until a host shows it the tray counts as not there (`hosted`).
    //
    // `quit_requested`, when given, is how Quit asks the window to end the
    // program (it hands the clipboard over first); without it Quit ends the
    // program from the tray's thread.
    Tray(TrayIcon& icon, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> show_requested,
         std::shared_ptr<std::atomic<bool>> quit_requested = nullptr);
    ~Tray();

    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Rebuilds tooltip and menu when the hub marked them out of date. Called
    // on the window thread every frame.
    void refresh_if_dirty();

    // The tooltip tells of unsaved changes to the named preset, or of none.
    // Called on the window thread every frame; changes the tooltip only
    // when this changes.
    void show_unsaved(std::optional<std::string> preset);

    // Whether a status-bar host shows the icon right now. It stops when the
    // desktop's last host or its watcher goes away (the window is then asked
    // to show itself, without the focus: `take_reveal_request`) and comes
    // back when one appears again.
    bool hosted() const;

    // A user's action outside the tray (a second launch) asks for the window
    // and the focus, as Show Window does; `activation_time` as there. From
    // any thread.
    void request_show(std::uint32_t activation_time);

    // Whether the window was asked to show itself, without the focus, since
    // the last call: the status bar went away. On the window thread.
    bool take_reveal_request();

    // The X server time of the click that last asked for the window, as the
    // host gave it; 0 when there was none (a click on the icon, a host gone).
    std::uint32_t activation_time() const noexcept;

private:
    struct Events;

    TrayIcon& icon_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Events> events_;  // also held by the icon's handlers
    std::thread thread_;              // the tray event thread
    std::optional<std::string> unsaved_;  // the window thread's only
};

// The whole tray menu: status line, Show Window, the presets in list order
// (identifiers "preset:" + name) and Quit.
Menu build_menu(bool connected, std::span<const Preset> presets);

}  // namespace prismdeck
