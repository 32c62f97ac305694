// A private X server for the tests that run the real program, and what they
// do with its window. No window manager runs, so the program's top-level
// windows are the root's own children, and the tests do a window manager's
// part themselves.
//
// Include it after the other test headers: Xlib's macros (None, Bool,
// Status) would break them. PRISMDECK_BINARY names the program.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deleter.hpp"
#include "process.hpp"

namespace prismdeck::testing {

inline constexpr const char* XVFB = "/usr/bin/Xvfb";
inline constexpr const char* IMPORT = "/usr/bin/import";

using DisplayPtr = std::unique_ptr<Display, Deleter<XCloseDisplay>>;

// Xvfb on a display it picks itself, so tests running side by side never
// meet, with a connection of the test's own. Its messages go to `log`. The
// screen is a full HD one, so that the window can be as large as one
// maximised there.
class XServer {
public:
    explicit XServer(const std::filesystem::path& log)
        : xvfb_({XVFB, "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {},
                {.out = {}, .err = log}) {
        // The display's number comes on standard output once the server
        // accepts connections.
        const auto number = xvfb_.read_line(20s);
        if (!number || number->empty()) {
            error_ = "Xvfb did not start: " + read_text(log);
            return;
        }
        name_ = ":" + *number;
        display_.reset(XOpenDisplay(name_.c_str()));
        if (!display_) error_ = "cannot connect to Xvfb on " + name_;
    }

    // Null when the server did not start; error() says why.
    Display* display() const { return display_.get(); }
    // For DISPLAY, such as ":1".
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

private:
    Child xvfb_;
    std::string name_;
    DisplayPtr display_;  // closed before the server goes
    std::string error_;
};

// The caller's ASAN_OPTIONS without leak checks. In sanitizer builds Mesa's
// shader compiler leaks two small blocks and is unloaded when the window
// closes, so by the time LeakSanitizer reports them no suppression can name
// their code. The headless tests check the window code and the fonts for leaks.
inline std::string asan_options_without_leak_checks() {
    const char* current = std::getenv("ASAN_OPTIONS");
    return current && *current ? std::string(current) + ":detect_leaks=0" : "detect_leaks=0";
}

// The program's environment on `server`: home and data folders in `temp`,
// never the developer's own presets, `bus` as its session bus, and in
// sanitizer builds no leak check at its end (see above).
inline EnvChanges program_environment(const XServer& server, const std::filesystem::path& temp,
                                      const std::string& bus) {
    return {
        {"DISPLAY", server.name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (temp / "home").string()},
        {"XDG_DATA_HOME", (temp / "data").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"ASAN_OPTIONS", asan_options_without_leak_checks()},
    };
}

// A session bus address where no bus listens: no tray, so closing the window
// ends the program.
inline std::string no_session_bus(const std::filesystem::path& temp) {
    return "unix:path=" + (temp / "no-bus").string();
}

// The top-level window titled `title`, mapped or not.
inline std::optional<Window> find_window(Display* display, std::string_view title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name && std::string_view(name) == title) found = children[i];
        if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
}

// The map state of the window titled `title` (IsUnmapped, IsViewable); none
// while there is no such window.
inline std::optional<int> map_state(Display* display, std::string_view title) {
    const auto window = find_window(display, title);
    XWindowAttributes attributes;
    if (!window || !XGetWindowAttributes(display, *window, &attributes)) return std::nullopt;
    return attributes.map_state;
}

// The window titled `title` once it is on screen, waiting up to `limit`.
inline std::optional<Window> wait_for_window(Display* display, std::string_view title,
                                             std::chrono::milliseconds limit) {
    if (!eventually([&] { return map_state(display, title) == IsViewable; }, limit)) return std::nullopt;
    return find_window(display, title);
}

inline unsigned long pixel_at(Display* display, Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

// What a window manager sends when the user clicks the close button.
inline void request_close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The whole screen, or one window of it, into a PNG `file`, for people to
// look at; the shell's status, zero when it worked.
inline int take_screenshot(const XServer& server, const std::filesystem::path& file,
                           std::optional<Window> window = std::nullopt) {
    const std::string which = window ? std::to_string(*window) : "root";
    const std::string command =
        std::string(IMPORT) + " -display " + server.name() + " -window " + which + " '" + file.string() + "'";
    return std::system(command.c_str());
}

// The program on a private X server, with a folder of the test's own for its
// home, its data and the logs, and without a session bus.
class ProgramOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_PROGRAM(XVFB, "the window is not tested (apt-get install xvfb)");
        temp_ = std::make_unique<TempFolder>("prismdeck-xvfb");
        ASSERT_FALSE(temp().empty());
        std::filesystem::create_directories(temp() / "home");
        std::filesystem::create_directories(temp() / "data");
        x_ = std::make_unique<XServer>(temp() / "xvfb.log");
        ASSERT_NE(display(), nullptr) << x_->error();
    }

    void TearDown() override {
        app_.reset();
        x_.reset();
        temp_.reset();
    }

    const std::filesystem::path& temp() const { return temp_->path(); }
    std::filesystem::path data_folder() const { return temp() / "data" / "Prismdeck"; }
    Display* display() const { return x_->display(); }

    // `overrides` win over the test's own settings; none removes a variable.
    void start_app(const EnvChanges& overrides = {}) {
        EnvChanges env = program_environment(*x_, temp(), no_session_bus(temp()));
        env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
        for (const auto& [name, value] : overrides) env[name] = value;
        const auto log = temp() / "prismdeck.log";
        app_ = std::make_unique<Child>(std::vector<std::string>{PRISMDECK_BINARY}, env, ChildOutput{log, log});
        ASSERT_TRUE(app_->started());
    }

    std::string app_log() const { return read_text(temp() / "prismdeck.log"); }

    // The program's window once it is on screen.
    std::optional<Window> find_window() const { return wait_for_window(display(), "Prismdeck", 20s); }

    std::unique_ptr<TempFolder> temp_;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<Child> app_;
};

}  // namespace prismdeck::testing
