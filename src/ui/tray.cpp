#include "ui/tray.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <algorithm>
#include <vector>


namespace prismdeck {
namespace {

constexpr std::string_view SHOW_ID = "show";
constexpr std::string_view QUIT_ID = "quit";
constexpr std::string_view PRESET_PREFIX = "preset:";

std::string tooltip(bool connected, const std::optional<std::string>& unsaved) {
    std::string text = connected ? "Prismdeck — APC Mini connected" : "Prismdeck — APC Mini disconnected";
    if (unsaved)
        text += " — '" + *unsaved + "' has unsaved changes";
    return text;
}

// The buttons' numbers while they choose presets; none otherwise.
settings::ScenePresets shown_scene_buttons(const Shared& shared) {
    return shared.scene_buttons() ? shared.scene_presets() : settings::ScenePresets{};
}

}  // namespace

// What the icon's thread hands to the tray event thread: the chosen items in
// order of arrival. Shared with the icon's handlers, which may still run
// after the tray has gone.
struct Tray::Events {
    explicit Events(std::shared_ptr<Shared> hub) : shared(std::move(hub)) {}

    void send(MenuEvent event) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            queue.push_back(std::move(event));
        }
        arrived.notify_one();
    }

    // Waits for the next choice; none once closed.
    std::optional<MenuEvent> receive() {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return closed || !queue.empty(); });
        if (closed) return std::nullopt;
        MenuEvent event = std::move(queue.front());
        queue.pop_front();
        return event;
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            queue.clear();
        }
        arrived.notify_all();
    }

    // Carries out one menu choice, on the tray event thread.
    void handle(const MenuEvent& event);

    const std::shared_ptr<Shared> shared;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MenuEvent> queue;  // guarded by mutex
    bool closed = false;          // guarded by mutex
};

void Tray::Events::handle(const MenuEvent& event) {
    const std::string_view id = event.id;
    if (id == SHOW_ID) {
        shared->events().post(event::ShowRequested{true, event.timestamp});
    } else if (id == QUIT_ID) {
        shared->events().post(event::QuitRequested{event::QuitSource::Tray});
    } else if (id.starts_with(PRESET_PREFIX)) {
        // The first preset of that name, as it is now; none when it was
        // deleted after the menu was built.
        if (auto preset = shared->find_preset(std::string(id.substr(PRESET_PREFIX.size()))))
            shared->activate(*preset, Chooser::Tray);
    }
}

Menu build_menu(bool connected, std::span<const Preset> presets, const settings::ScenePresets& scene_buttons) {
    Menu menu;
    menu.push_back(MenuItem::item(connected ? "● Connected" : "○ Disconnected", std::nullopt, false));
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("Show Window", std::string(SHOW_ID)));
    if (!presets.empty()) {
        std::vector<MenuItem> items;
        for (const Preset& preset : presets) {
            std::string label = preset.name;
            // The scene button that chooses it, as the window's badge shows.
            if (const auto it = std::ranges::find(scene_buttons, preset.name); it != scene_buttons.end())
                label += "  [" + std::to_string(it - scene_buttons.begin() + 1) + "]";
            items.push_back(MenuItem::item(std::move(label), std::string(PRESET_PREFIX) + preset.name));
        }
        menu.push_back(MenuItem::separator());
        menu.push_back(MenuItem::submenu("Presets", std::move(items)));
    }
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("Quit", std::string(QUIT_ID)));
    return menu;
}

Tray::Tray(TrayIcon& icon, std::shared_ptr<Shared> shared)
    : icon_(icon), shared_(std::move(shared)), events_(std::make_shared<Events>(shared_)),
      connected_(shared_->connected.load()) {
    thread_ = std::thread([events = events_] {
        while (auto event = events->receive())
            events->handle(*event);
    });
    icon_.start(tooltip(connected_, unsaved_), build_menu(connected_, shared_->presets(), shown_scene_buttons(*shared_)),
                {.chosen = [events = events_](const MenuEvent& event) { events->send(event); },
                 // A click on the icon asks for the window like Show Window,
                 // in turn with the choices before it, but carries no time.
                 .activated = [events = events_] { events->send({std::string(SHOW_ID), 0}); },
                 // With no host the icon is out of reach, and a hidden window
                 // could never be brought back: show it, without the focus.
                 .host_lost = [hub = std::weak_ptr(shared_)] {
                     if (auto shared = hub.lock())
                         shared->events().post(event::ShowRequested{false, 0});
                 }});
}

Tray::~Tray() {
    events_->close();
    thread_.join();
}

void Tray::refresh(bool connected) {
    connected_ = connected;
    icon_.set_tooltip(tooltip(connected_, unsaved_));
    icon_.set_menu(build_menu(connected_, shared_->presets(), shown_scene_buttons(*shared_)));
}

void Tray::show_unsaved(std::optional<std::string> preset) {
    if (preset == unsaved_)
        return;
    unsaved_ = std::move(preset);
    icon_.set_tooltip(tooltip(connected_, unsaved_));
}

bool Tray::hosted() const {
    return icon_.hosted();
}

}  // namespace prismdeck
