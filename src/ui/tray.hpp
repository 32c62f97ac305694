// The status-bar icon with its menu: connection state, Show Window, the
// presets and Quit. Menu choices are carried out on a thread of the tray's own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "core/shared.hpp"
#include "platform/sni_tray.hpp"

namespace prismdeck {

class Tray {
public:
    // Builds the icon and starts the tray event thread; none (after a line on
    // standard error) when the icon cannot be shown.
    static std::optional<Tray> create(std::shared_ptr<Shared> shared,
                                      std::shared_ptr<std::atomic<bool>> show_requested);

    // Rebuilds tooltip and menu when the hub marked them out of date. Called
    // on the window thread every frame.
    void refresh_if_dirty();

    // Whether a status-bar host shows the icon right now. It stops when the
    // desktop's tray goes away (the window is then asked to show itself) and
    // comes back when a host appears again.
    bool hosted() const noexcept;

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
