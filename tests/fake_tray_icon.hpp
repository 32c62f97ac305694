// A stand-in for the desktop's status-bar icon, handed to the tray.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ui/tray_icon.hpp"

namespace prismdeck {

// A status-bar icon that keeps what it is given; the test plays the desktop
// through `handlers` and `shown`.
class FakeTrayIcon final : public TrayIcon {
public:
    void start(std::string tooltip, Menu menu, Handlers given) override {
        tooltips.push_back(std::move(tooltip));
        menus.push_back(std::move(menu));
        handlers = std::move(given);
    }
    void set_tooltip(std::string text) override { tooltips.push_back(std::move(text)); }
    void set_menu(Menu menu) override { menus.push_back(std::move(menu)); }
    bool hosted() const override { return shown; }

    std::vector<std::string> tooltips;  // the one it started with, then each change
    std::vector<Menu> menus;            // likewise
    Handlers handlers;
    bool shown = true;  // what `hosted` says
};

}  // namespace prismdeck
