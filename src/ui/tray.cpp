#include "ui/tray.hpp"

#include <chrono>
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
// How long Quit leaves the window to end the program before the tray's
// thread does it: longer than the window's hand-over of the clipboard.
constexpr std::chrono::seconds QUIT_GRACE{2};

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

}  // namespace

struct Tray::Icon {
    Icon(sni::ItemSpec spec, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> show_requested,
         std::shared_ptr<std::atomic<bool>> quit_requested);

    ~Icon() {
        // A closed channel ends the event thread; the icon itself goes after.
        sni::menu_events().close();
        if (events.joinable()) events.join();
    }

    // Asks the window to show itself; the time is the activation's.
    void request_show(std::uint32_t timestamp);
    // Carries out one menu choice, on the tray event thread.
    void handle(const sni::MenuEvent& event);

    const std::shared_ptr<Shared> shared;
    const std::shared_ptr<std::atomic<bool>> show_requested;
    const std::shared_ptr<std::atomic<bool>> quit_requested;  // may be null
    std::atomic<std::uint32_t> activation_time{0};
    sni::StatusIcon status_icon;  // its thread calls back into the fields above
    std::thread events;           // the tray event thread
};

Tray::Icon::Icon(sni::ItemSpec spec, std::shared_ptr<Shared> hub, std::shared_ptr<std::atomic<bool>> show,
                 std::shared_ptr<std::atomic<bool>> quit)
    : shared(std::move(hub)),
      show_requested(std::move(show)),
      quit_requested(std::move(quit)),
      status_icon(sni::StatusIcon::create(
          std::move(spec),
          {.started =
               [](const std::optional<std::string>& error) {
                   if (error) std::fprintf(stderr, "tray: failed to create icon: %s\n", error->c_str());
               },
           // With no host the icon is out of reach, and a hidden window could
           // never be brought back: show it.
           .host_lost = [this] { request_show(0); }})) {}

void Tray::Icon::request_show(std::uint32_t timestamp) {
    activation_time.store(timestamp);
    show_requested->store(true);
    shared->wake_ui();
}

void Tray::Icon::handle(const sni::MenuEvent& event) {
    const std::string_view id = event.id;
    if (id == SHOW_ID) {
        request_show(event.timestamp);
    } else if (id == QUIT_ID) {
        if (quit_requested) {
            // The window hands the clipboard to the clipboard manager and
            // ends the program on its next frame; should it not get there,
            // the program ends from here.
            quit_requested->store(true);
            shared->wake_ui();
            std::this_thread::sleep_for(QUIT_GRACE);
        }
        // Nothing more goes to the controller, whose LEDs keep their colours.
        exit_now(0);
    } else if (id.starts_with(PRESET_PREFIX)) {
        // The first preset of that name, as it is now; none when it was
        // deleted after the menu was built.
        auto preset = shared->find_preset(std::string(id.substr(PRESET_PREFIX.size())));
        if (!preset) return;
        shared->activate(*preset);
        shared->tray_activations.fetch_add(1);
        shared->wake_ui();
    }
}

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

std::optional<Tray> Tray::create(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> show_requested,
                                 std::shared_ptr<std::atomic<bool>> quit_requested) {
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
    auto icon = std::make_shared<Icon>(std::move(spec), shared, std::move(show_requested), std::move(quit_requested));
    icon->events = std::thread([icon = icon.get()] {
        while (auto event = sni::menu_events().receive()) icon->handle(*event);
    });
    return Tray(std::move(icon), std::move(shared));
}

void Tray::refresh_if_dirty() {
    if (!shared_->tray_dirty.exchange(false)) return;
    const bool connected = shared_->connected.load();
    icon_->status_icon.set_tooltip(tooltip(connected));
    icon_->status_icon.set_menu(build_menu(connected, shared_->presets()));
}

bool Tray::hosted() const noexcept { return icon_->status_icon.hosted(); }

bool Tray::wait_for_registration() const { return !icon_->status_icon.wait_until_started(); }

std::uint32_t Tray::activation_time() const noexcept { return icon_->activation_time.load(); }

}  // namespace prismdeck
