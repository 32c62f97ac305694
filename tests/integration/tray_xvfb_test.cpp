// The real program with a tray: on a private X server and a private session
// bus with a stand-in watcher, closing the window hides it, the tray brings
// it back, and Quit ends the program while the window is hidden.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "session_bus.hpp"
#include "integration/x_server.hpp"

namespace prismdeck {
namespace {

using namespace prismdeck::testing;

TEST(TrayWithWindow, ClosingHidesTheWindowShowBringsItBackAndQuitEndsTheProgram) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the program is not tested with its tray");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the program is not tested with its tray");
    const TempFolder temp("prismdeck-tray-xvfb");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    Display* display = x.display();
    ASSERT_TRUE(display) << x.error();
    const auto window_state = [&] { return map_state(display, "Prismdeck"); };

    SessionBus bus(*find_program("dbus-daemon"));
    ASSERT_FALSE(bus.address().empty());
    StandInWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    BusClient client(bus.address());
    ASSERT_TRUE(client.connected()) << client.error();

    Child program({PRISMDECK_BINARY}, program_environment(x, temp.path(), bus.address()));
    ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }, 20s)) << "the tray did not register";
    const std::string item = watcher.registrations().front().service;
    const auto window = wait_for_window(display, "Prismdeck", 20s);
    ASSERT_TRUE(window);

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

    request_close(display, *window);
    EXPECT_TRUE(eventually([&] { return window_state() == IsUnmapped; }, 20s));
    EXPECT_FALSE(program.wait(0ms)) << "closing the window ended the program although it has a tray";

    choose("Show Window");
    EXPECT_TRUE(eventually([&] { return window_state() == IsViewable; }, 20s));

    request_close(display, *window);
    ASSERT_TRUE(eventually([&] { return window_state() == IsUnmapped; }, 20s));
    choose("Quit");
    auto status = program.wait(20s);
    ASSERT_TRUE(status) << "still running after Quit";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program.error_output();
}

}  // namespace
}  // namespace prismdeck
