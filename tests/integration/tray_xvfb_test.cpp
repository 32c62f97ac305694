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

    const auto choose = [&](const char* label) {
        const auto chosen = choose_menu_item(client, item, label);
        ASSERT_TRUE(chosen) << chosen.error();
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
