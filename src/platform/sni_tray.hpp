// The status-bar icon on Linux desktops: an org.kde.StatusNotifierItem on the
// session bus, its menu exported through libdbusmenu, both served by a GLib
// main loop on a thread of their own (the window system owns the main thread).
// This layer knows nothing about the program's menu: it shows the menu it is
// given and puts the identifier of each chosen item into one channel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prismdeck::sni {

struct MenuItem {
    enum class Kind : std::uint8_t { Item, Separator, Submenu };

    Kind kind = Kind::Item;
    std::string label;              // shown exactly as given
    std::optional<std::string> id;  // put into the channel when chosen; none: never reported
    bool enabled = true;            // a disabled item never reports, whatever a host sends
    std::vector<MenuItem> children;  // the entries of a Submenu

    static MenuItem item(std::string label, std::optional<std::string> id, bool enabled = true) {
        return {Kind::Item, std::move(label), std::move(id), enabled, {}};
    }
    static MenuItem separator() { return {Kind::Separator, {}, {}, true, {}}; }
    static MenuItem submenu(std::string label, std::vector<MenuItem> children) {
        return {Kind::Submenu, std::move(label), {}, true, std::move(children)};
    }

    bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

// An IconPixmap image: ARGB32 with the bytes of each pixel in network order
// (alpha, red, green, blue), rows from the top.
struct Pixmap {
    int width{}, height{};
    std::vector<std::uint8_t> argb;

    bool operator==(const Pixmap&) const = default;
};

// Reorders 8-bit RGBA pixels for IconPixmap; refuses an empty image and a
// pixel buffer whose size does not match width and height.
std::expected<Pixmap, std::string> pixmap_from_rgba(std::span<const std::uint8_t> rgba, int width, int height);

// A chosen menu item: its identifier, and the X server time of the click
// that chose it as the host gave it, 0 when it gave none (a click on the
// icon itself carries no time).
struct MenuEvent {
    std::string id;
    std::uint32_t timestamp = 0;

    bool operator==(const MenuEvent&) const = default;
};

// The process-wide channel of chosen menu items. The status icon sends; one
// reader takes them in order of arrival with a blocking receive.
class MenuEvents {
public:
    void send(MenuEvent event);
    // Waits for the next event; none once the channel is closed.
    std::optional<MenuEvent> receive();
    // Wakes the reader with none; later sends are dropped until reopen().
    void close();
    // Empties the channel and accepts identifiers again.
    void reopen();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<MenuEvent> queue_;    // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
};

MenuEvents& menu_events();

struct ItemSpec {
    std::string id;     // stable across runs, names the application to hosts
    std::string title;
    std::string tooltip;
    std::optional<Pixmap> icon;
    Menu menu;
    std::string activate_id;  // what a plain click on the icon reports in the channel
};

// One icon on the status bar. Dropping it removes the icon and stops its
// thread. One icon at a time per process: the menu channel is shared.
class StatusIcon {
public:
    struct Handlers {
        // Once, when the first registration has been answered: none when a
        // watcher took the item, else why no host can show it (no session bus,
        // no watcher, a refused registration). After a failure the icon does
        // nothing more.
        std::function<void(const std::optional<std::string>& error)> started;
        // Each time the item stops being shown: the last host or the watcher
        // went away, or the registration was refused after all.
        std::function<void()> host_lost;
    };

    // Starts the icon's thread and returns at once: nothing here waits for
    // the bus. On that thread the item and its menu are exported on the
    // session bus and registered with the desktop's StatusNotifierWatcher;
    // the handlers run there too. When a watcher appears again later the
    // item registers with it by itself.
    static StatusIcon create(ItemSpec spec, Handlers handlers);

    StatusIcon(StatusIcon&&) noexcept;
    StatusIcon& operator=(StatusIcon&&) noexcept;
    ~StatusIcon();

    // Callable from any thread; applied on the icon's thread in call order.
    void set_tooltip(std::string text);
    void set_menu(Menu menu);

    // Whether a host shows the item right now: a watcher has it (or is
    // being asked to take it) and reports a registered host. False until
    // the bus has told.
    bool hosted() const noexcept;
    // Waits until the first registration has been answered; the outcome as
    // `Handlers::started` had it.
    std::optional<std::string> wait_until_started() const;
    // The bus name the item is exported under.
    const std::string& bus_name() const noexcept;

private:
    struct Service;
    explicit StatusIcon(std::unique_ptr<Service> service);

    std::unique_ptr<Service> service_;
};

}  // namespace prismdeck::sni
