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

// The process-wide channel of chosen menu identifiers. The status icon sends;
// one reader takes them in order of arrival with a blocking receive.
class MenuEvents {
public:
    void send(std::string id);
    // Waits for the next identifier; none once the channel is closed.
    std::optional<std::string> receive();
    // Wakes the reader with none; later sends are dropped until reopen().
    void close();
    // Empties the channel and accepts identifiers again.
    void reopen();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> queue_;  // guarded by mutex_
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
    // Exports the item and its menu on the session bus and registers it with
    // the desktop's StatusNotifierWatcher. Fails with the reason when no host
    // could show it: no session bus, no watcher, or a refused registration.
    // `host_lost` runs on the icon's thread each time the watcher goes away;
    // when a watcher appears again the item registers with it by itself.
    static std::expected<StatusIcon, std::string> create(ItemSpec spec, std::function<void()> host_lost);

    StatusIcon(StatusIcon&&) noexcept;
    StatusIcon& operator=(StatusIcon&&) noexcept;
    ~StatusIcon();

    // Callable from any thread; applied on the icon's thread in call order.
    void set_tooltip(std::string text);
    void set_menu(Menu menu);

    // Whether a watcher has the item registered right now.
    bool registered() const noexcept;
    // The bus name the item was registered under.
    const std::string& bus_name() const noexcept;

private:
    struct Service;
    explicit StatusIcon(std::unique_ptr<Service> service);

    std::unique_ptr<Service> service_;
};

}  // namespace prismdeck::sni
