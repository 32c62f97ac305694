#include "ui/tray.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exit.hpp"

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

}  // namespace

// What the icon's thread hands to the tray event thread: the chosen items in
// order of arrival, and the requests to show the window. Shared with the
// icon's handlers, which may still run after the tray has gone.
struct Tray::Events {
    Events(std::shared_ptr<Shared> hub, std::shared_ptr<std::atomic<bool>> show,
           std::shared_ptr<std::atomic<bool>> quit)
        : shared(std::move(hub)), show_requested(std::move(show)), quit_requested(std::move(quit)) {}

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

    // Asks the window to show itself and take the focus, for a user's
    // action; the time is the action's.
    void request_show(std::uint32_t timestamp) {
        activation_time.store(timestamp);
        show_requested->store(true);
        shared->wake_ui();
    }

    // Asks the window to show itself without the focus: nobody asked for
    // it, and whatever the person is typing in keeps the keyboard.
    void request_reveal() {
        reveal_requested.store(true);
        shared->wake_ui();
    }

    // Carries out one menu choice, on the tray event thread.
    void handle(const MenuEvent& event);

    const std::shared_ptr<Shared> shared;
    const std::shared_ptr<std::atomic<bool>> show_requested;
    const std::shared_ptr<std::atomic<bool>> quit_requested;  // may be null
    std::atomic<std::uint32_t> activation_time{0};
    std::atomic<bool> reveal_requested{false};

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MenuEvent> queue;  // guarded by mutex
    bool closed = false;          // guarded by mutex
};

void Tray::Events::handle(const MenuEvent& event) {
    const std::string_view id = event.id;
    if (id == SHOW_ID) {
        request_show(event.timestamp);
    } else if (id == QUIT_ID) {
        std::function<void()> ask_window;
        if (quit_requested) {
            ask_window = [this] {
                quit_requested->store(true);
                shared->wake_ui();
            };
        }
        quit_through_window(ask_window, QUIT_GRACE);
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

Menu build_menu(bool connected, std::span<const Preset> presets) {
    Menu menu;
    menu.push_back(MenuItem::item(connected ? "● Connected" : "○ Disconnected", std::nullopt, false));
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("Show Window", std::string(SHOW_ID)));
    if (!presets.empty()) {
        std::vector<MenuItem> items;
        for (const Preset& preset : presets)
            items.push_back(MenuItem::item(preset.name, std::string(PRESET_PREFIX) + preset.name));
        menu.push_back(MenuItem::separator());
        menu.push_back(MenuItem::submenu("Presets", std::move(items)));
    }
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::item("Quit", std::string(QUIT_ID)));
    return menu;
}

Tray::Tray(TrayIcon& icon, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> show_requested,
           std::shared_ptr<std::atomic<bool>> quit_requested)
    : icon_(icon),
      shared_(std::move(shared)),
      events_(std::make_shared<Events>(shared_, std::move(show_requested), std::move(quit_requested))) {
    thread_ = std::thread([events = events_] {
        while (auto event = events->receive())
            events->handle(*event);
    });
    const bool connected = shared_->connected.load();
    icon_.start(tooltip(connected, unsaved_), build_menu(connected, shared_->presets()),
                {.chosen = [events = events_](const MenuEvent& event) { events->send(event); },
                 // A click on the icon asks for the window like Show Window,
                 // in turn with the choices before it, but carries no time.
                 .activated = [events = events_] { events->send({std::string(SHOW_ID), 0}); },
                 // With no host the icon is out of reach, and a hidden window
                 // could never be brought back: show it, without the focus.
                 .host_lost = [events = events_] { events->request_reveal(); }});
}

Tray::~Tray() {
    events_->close();
    thread_.join();
}

void Tray::refresh_if_dirty() {
    if (!shared_->tray_dirty.exchange(false))
        return;
    const bool connected = shared_->connected.load();
    icon_.set_tooltip(tooltip(connected, unsaved_));
    icon_.set_menu(build_menu(connected, shared_->presets()));
}

void Tray::show_unsaved(std::optional<std::string> preset) {
    if (preset == unsaved_)
        return;
    unsaved_ = std::move(preset);
    icon_.set_tooltip(tooltip(shared_->connected.load(), unsaved_));
}

bool Tray::hosted() const {
    return icon_.hosted();
}

void Tray::request_show(std::uint32_t activation_time) {
    events_->request_show(activation_time);
}

bool Tray::take_reveal_request() {
    return events_->reveal_requested.exchange(false);
}

std::uint32_t Tray::activation_time() const noexcept {
    return events_->activation_time.load();
}

}  // namespace prismdeck
