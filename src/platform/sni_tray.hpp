// The status-bar icon on Linux desktops: an org.kde.StatusNotifierItem on the
// session bus, its menu exported through libdbusmenu (sni_menu.hpp), both
// served by a GLib main loop on a thread of their own (the window system owns
// the main thread), and registered with each watcher that appears
// (sni_registration.hpp).
// This layer knows nothing about the program's menu: it shows the menu it is
// given and reports the identifier of each chosen item to its handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/icon.hpp"
#include "ui/tray_icon.hpp"

namespace prismdeck::sni {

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

// What hosts show of the item besides its tooltip and menu.
struct ItemSpec {
    std::string id;  // stable across runs, names the application to hosts
    std::string title;
    std::optional<Pixmap> icon;
};

// Prismdeck's own item, with the application icon's pixels when there are
// any (after a line on standard error when they cannot be shown).
ItemSpec program_item(const icon::Image* image);

// One icon on the status bar. `start` starts its thread; dropping it removes
// the icon and stops the thread.
class StatusIcon final : public TrayIcon {
public:
    explicit StatusIcon(ItemSpec spec);
    ~StatusIcon() override;

    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // Starts the icon's thread and returns at once: nothing here waits for
    // the bus. On that thread the item and its menu are exported on the
    // session bus and registered with the desktop's StatusNotifierWatcher
    // whenever one appears, however late, and again with each new one (a
    // status bar that restarts); the handlers run there too. When the item
    // cannot be exported at all (no session bus), a line on standard error
    // says why and the icon does nothing more.
    void start(std::string tooltip, Menu menu, Handlers handlers) override;

    // Callable from any thread once started; applied on the icon's thread
    // in call order.
    void set_tooltip(std::string text) override;
    void set_menu(Menu menu) override;

    // Whether a host shows the item right now: a watcher has it (or is
    // being asked to take it) and reports a registered host. False until
    // the bus has told.
    bool hosted() const override;

    // Waits until the first watcher has answered the registration, or it is
    // known that there is none yet: none when a watcher took the item, else
    // why no host shows it now (no session bus, no watcher yet, a refused
    // registration). Only after `start`.
    std::optional<std::string> wait_until_started() const;
    // The bus name the item is exported under.
    const std::string& bus_name() const noexcept;

private:
    struct Service;
    std::unique_ptr<Service> service_;
};

}  // namespace prismdeck::sni
