#include "ui/tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/exit.hpp"
#include "ui/icon.hpp"

namespace prismdeck {
namespace {

constexpr std::string_view SHOW_ID = "show";
constexpr std::string_view QUIT_ID = "quit";
constexpr std::string_view PRESET_PREFIX = "preset:";

std::string tooltip(bool connected) {
    return connected ? "Prismdeck — APC Mini connected" : "Prismdeck — APC Mini disconnected";
}

// The application icon's pixels, or none after a line saying why: the tray
// still works without a picture.
std::optional<sni::Pixmap> icon_pixmap() {
    auto image = icon::load();
    if (!image) {
        std::fprintf(stderr, "tray: icon: %s\n", image.error().c_str());
        return std::nullopt;
    }
    auto pixmap = sni::pixmap_from_rgba(image->rgba, image->width, image->height);
    if (!pixmap) {
        std::fprintf(stderr, "tray: icon: %s\n", pixmap.error().c_str());
        return std::nullopt;
    }
    return std::move(*pixmap);
}

void handle_menu_event(std::string_view id, Shared& shared, std::atomic<bool>& show_requested) {
    if (id == SHOW_ID) {
        show_requested.store(true);
        shared.wake_ui();
    } else if (id == QUIT_ID) {
        // At once and from here: the window is not closed first, and nothing
        // more goes to the controller, whose LEDs keep their colours.
        exit_now(0);
    } else if (id.starts_with(PRESET_PREFIX)) {
        // The first preset of that name, as it is now; none when it was
        // deleted after the menu was built.
        auto preset = shared.find_preset(std::string(id.substr(PRESET_PREFIX.size())));
        if (!preset) return;
        shared.activate(*preset);
        shared.tray_activations.fetch_add(1);
        shared.wake_ui();
    }
}

}  // namespace

struct Tray::Icon {
    explicit Icon(sni::StatusIcon icon) : status_icon(std::move(icon)) {}

    ~Icon() {
        // A closed channel ends the event thread; the icon itself goes after.
        sni::menu_events().close();
        if (events.joinable()) events.join();
    }

    sni::StatusIcon status_icon;
    std::thread events;  // the tray event thread
};

Tray::Tray(std::shared_ptr<Icon> icon, std::shared_ptr<Shared> shared)
    : icon_(std::move(icon)), shared_(std::move(shared)) {}

sni::Menu build_menu(bool connected, std::span<const Preset> presets) {
    using sni::MenuItem;
    sni::Menu menu;
    menu.push_back(MenuItem::item(connected ? "● Connected" : "○ Disconnected", std::nullopt, false));
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("Show Window", std::string(SHOW_ID)));
    if (!presets.empty()) {
        std::vector<MenuItem> items;
        for (const Preset& preset : presets) {
            items.push_back(MenuItem::item(preset.name, std::string(PRESET_PREFIX) + preset.name));
        }
        menu.push_back(MenuItem::separator());
        menu.push_back(MenuItem::submenu("Presets", std::move(items)));
    }
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("Quit", std::string(QUIT_ID)));
    return menu;
}

std::optional<Tray> Tray::create(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> show_requested) {
    const bool connected = shared->connected.load();
    sni::ItemSpec spec{
        .id = "prismdeck",
        .title = "Prismdeck",
        .tooltip = tooltip(connected),
        .icon = icon_pixmap(),
        .menu = build_menu(connected, shared->presets()),
        .activate_id = std::string(SHOW_ID),
    };
    sni::menu_events().reopen();
    auto status_icon = sni::StatusIcon::create(std::move(spec), [shared, show_requested] {
        // With no host the icon is out of reach, and a hidden window could
        // never be brought back: show it.
        show_requested->store(true);
        shared->wake_ui();
    });
    if (!status_icon) {
        std::fprintf(stderr, "tray: failed to create icon: %s\n", status_icon.error().c_str());
        return std::nullopt;
    }

    auto icon = std::make_shared<Icon>(std::move(*status_icon));
    icon->events = std::thread([shared, show_requested] {
        while (auto id = sni::menu_events().receive()) handle_menu_event(*id, *shared, *show_requested);
    });
    return Tray(std::move(icon), std::move(shared));
}

void Tray::refresh_if_dirty() {
    if (!shared_->tray_dirty.exchange(false)) return;
    const bool connected = shared_->connected.load();
    icon_->status_icon.set_tooltip(tooltip(connected));
    icon_->status_icon.set_menu(build_menu(connected, shared_->presets()));
}

bool Tray::hosted() const noexcept { return icon_->status_icon.registered(); }

}  // namespace prismdeck
