// The real program with a tray: on a private X server and a private session
// bus with a stand-in watcher, closing the window hides it, the tray brings
// it back, and Quit ends the program while the window is hidden.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "session_bus.hpp"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace prismdeck {
namespace {

using namespace prismdeck::testing;
namespace fs = std::filesystem;

struct DisplayCloser {
    void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};

// Map state of the top-level window titled "Prismdeck"; none while there is
// no such window. No window manager runs, so top-level windows are the root's
// own children.
std::optional<int> window_state(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<int> state;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return state;
    for (unsigned i = 0; i < count && !state; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[i], &name) && name && std::string_view(name) == "Prismdeck" &&
            XGetWindowAttributes(display, children[i], &attributes)) {
            state = attributes.map_state;
        }
        if (name) XFree(name);
    }
    if (children) XFree(children);
    return state;
}

// What a window manager sends when the user clicks the close button.
void request_close(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name && std::string_view(name) == "Prismdeck") {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, children[i], False, NoEventMask, &event);
        }
        if (name) XFree(name);
    }
    if (children) XFree(children);
    XFlush(display);
}

TEST(TrayWithWindow, ClosingHidesTheWindowShowBringsItBackAndQuitEndsTheProgram) {
    auto xvfb_program = find_program("Xvfb");
    auto daemon = find_program("dbus-daemon");
    if (!xvfb_program || !daemon) {
        if (running_in_ci()) FAIL() << "Xvfb or dbus-daemon is missing; scripts/install-deps.sh installs them";
        GTEST_SKIP() << "Xvfb or dbus-daemon is missing: the program is not tested with its tray";
    }
    char pattern[] = "/tmp/prismdeck-tray-xvfb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path temp = pattern;
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { fs::remove_all(folder); }
    } cleanup{temp};

    // The server picks a free display and writes its number once it accepts connections.
    Child xvfb({xvfb_program->string(), "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    auto number = xvfb.read_line(20s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    const std::string display_name = ":" + *number;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
    ASSERT_TRUE(display);

    SessionBus bus(*daemon);
    ASSERT_FALSE(bus.address().empty());
    StandInWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    BusClient client(bus.address());
    ASSERT_TRUE(client.connected()) << client.error();

    Child program({PRISMDECK_BINARY}, {
                                          {"DISPLAY", display_name},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"HOME", (temp / "home").string()},
                                          {"XDG_DATA_HOME", (temp / "data").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                      });
    ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }, 20s)) << "the tray did not register";
    const std::string item = watcher.registrations().front().service;
    ASSERT_TRUE(eventually([&] { return window_state(display.get()) == IsViewable; }, 20s));

    // Menu items by label, as a host finds them.
    auto choose = [&](const char* label) {
        auto [layout, error] = client.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                           "(u(ia{sv}av))");
        ASSERT_TRUE(layout) << error;
        VariantPtr root{g_variant_get_child_value(layout.get(), 1)};
        GVariantIter* children = nullptr;
        g_variant_get(root.get(), "(ia{sv}av)", nullptr, nullptr, &children);
        std::optional<gint32> id;
        GVariant* child = nullptr;
        while (g_variant_iter_next(children, "v", &child)) {
            gint32 child_id = 0;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}av)", &child_id, &properties, nullptr);
            const char* text = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &text) && std::string_view(text) == label) id = child_id;
            g_variant_unref(properties);
            g_variant_unref(child);
        }
        g_variant_iter_free(children);
        ASSERT_TRUE(id) << "no menu item " << label;
        (void)client.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    };

    request_close(display.get());
    EXPECT_TRUE(eventually([&] { return window_state(display.get()) == IsUnmapped; }, 20s));
    EXPECT_FALSE(program.wait(0ms)) << "closing the window ended the program although it has a tray";

    choose("Show Window");
    EXPECT_TRUE(eventually([&] { return window_state(display.get()) == IsViewable; }, 20s));

    request_close(display.get());
    ASSERT_TRUE(eventually([&] { return window_state(display.get()) == IsUnmapped; }, 20s));
    choose("Quit");
    auto status = program.wait(20s);
    ASSERT_TRUE(status) << "still running after Quit";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program.error_output();
}

}  // namespace
}  // namespace prismdeck
