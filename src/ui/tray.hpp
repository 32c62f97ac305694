// The status-bar icon's part in the program: its tooltip and menu
// (connection state, Show Window, the presets, Quit) kept in step with the
// hub, and menu choices carried out on a thread of the tray's own.
#pragma once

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
    // until a host shows it the tray counts as not there (`hosted`). What
    // the window must do (show itself, quit) is posted to the hub's events.
    Tray(TrayIcon& icon, std::shared_ptr<Shared> shared);
    // Stops the tray event thread once the choice it is carrying out, if
    // any, is done; choices not yet taken up are dropped.
    ~Tray();

    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Rebuilds tooltip and menu from the hub's list and the connection
    // state given. On the window thread, when either changed.
    void refresh(bool connected);

    // The tooltip tells of unsaved changes to the named preset, or of none.
    // Called on the window thread every frame; changes the tooltip only
    // when this changes.
    void show_unsaved(std::optional<std::string> preset);

    // Whether a status-bar host shows the icon right now. It stops when the
    // desktop's last host or its watcher goes away (the window is then asked
    // to show itself, without the focus) and comes back when one appears again.
    bool hosted() const;

private:
    struct Events;

    TrayIcon& icon_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Events> events_;  // also held by the icon's handlers
    std::thread thread_;              // the tray event thread
    // The window thread's only.
    bool connected_ = false;
    std::optional<std::string> unsaved_;
};

// The whole tray menu: status line, Show Window, the presets in list order
// (identifiers "preset:" + name; a preset given a scene button shows its
// number after the name, "Live  [2]") and Quit.
Menu build_menu(bool connected, std::span<const Preset> presets, const settings::ScenePresets& scene_buttons = {});

}  // namespace prismdeck
