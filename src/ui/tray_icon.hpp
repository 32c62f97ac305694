// The status-bar icon as the program's tray drives it: a tooltip, a menu of
// labelled items, whether a status bar shows it, and the user's choices
// coming back. The desktop's implementation lives with the other platform
// services; tests hand the tray a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace prismdeck {

struct MenuItem {
    enum class Kind : std::uint8_t { Item, Separator, Submenu };

    Kind kind = Kind::Item;
    std::string label;              // shown exactly as given
    std::optional<std::string> id;  // reported when chosen; none: never reported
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

// A chosen menu item: its identifier, and the X server time of the click
// that chose it as the host gave it, 0 when it gave none.
struct MenuEvent {
    std::string id;
    std::uint32_t timestamp = 0;

    bool operator==(const MenuEvent&) const = default;
};

class TrayIcon {
public:
    // What the icon reports, each on a thread of the icon's own. They must
    // return quickly: the icon serves the status bar on that thread.
    struct Handlers {
        std::function<void(const MenuEvent&)> chosen;  // an enabled item with an identifier
        std::function<void()> activated;               // a click on the icon itself
        std::function<void()> host_lost;               // the icon stopped being shown
    };

    virtual ~TrayIcon() = default;

    // Puts the icon up with this tooltip and menu and returns at once,
    // without waiting for the desktop. Called once, before anything else.
    virtual void start(std::string tooltip, Menu menu, Handlers handlers) = 0;
    // Callable from any thread; applied in call order.
    virtual void set_tooltip(std::string text) = 0;
    virtual void set_menu(Menu menu) = 0;
    // Whether a status bar shows the icon right now.
    virtual bool hosted() const = 0;
};

}  // namespace prismdeck
