// One Prismdeck per desktop session, with the real program: a second launch
// on the same session bus brings the first one's window forward, with the
// launch's time, and ends, unless the first is quitting; without a session
// bus the lock file keeps the second one out.
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/harness.hpp"
#include "integration/x_server.hpp"
#include "platform/single_instance.hpp"
#include "session_bus.hpp"

namespace prismdeck {
namespace {

using namespace prismdeck::testing;

// The JACK ports whose full names match `pattern`.
std::vector<std::string> jack_ports(const char* pattern) {
    std::vector<std::string> names;
    jack_client_t* client = jack_client_open("prismdeck_instance_check", JackNoStartServer, nullptr);
    if (!client) return names;
    if (const char** ports = jack_get_ports(client, pattern, nullptr, 0)) {
        for (const char** port = ports; *port; ++port) names.emplace_back(*port);
        jack_free(ports);
    }
    jack_client_close(client);
    return names;
}

TEST(SingleInstance, ASecondLaunchShowsTheFirstsWindowWithItsTimeAndEnds) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the single instance is not tested");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the single instance is not tested");
    PRISMDECK_REQUIRE_PROGRAM(OPENBOX, "the single instance is not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    const TempFolder temp("prismdeck-instance");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    Display* display = x.display();
    ASSERT_TRUE(display) << x.error();
    std::filesystem::create_directories(temp.path() / "openbox");
    WindowManager window_manager(x, temp.path() / "openbox");
    ASSERT_TRUE(window_manager.ready()) << read_text(temp.path() / "openbox" / "openbox.log");
    TrayBus tray(*find_program("dbus-daemon"));
    ASSERT_TRUE(tray.ready());

    EnvChanges env = program_environment(x, temp.path(), tray.bus.address());
    env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
    const auto log = temp.path() / "first.log";
    Child first({PRISMDECK_BINARY}, env, {log, log});
    ASSERT_TRUE(eventually([&] { return !tray.watcher.registrations().empty(); }, 20s)) << read_text(log);
    ASSERT_TRUE(eventually([&] { return client_map_state(display, "Prismdeck") == IsViewable; }, 20s))
        << read_text(log);
    const auto window = find_client_window(display, "Prismdeck");
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return !jack_ports("^Prismdeck").empty(); }, 20s)) << read_text(log);

    // Hidden, and another program's window has the keyboard.
    request_close(display, *window);
    ASSERT_TRUE(eventually([&] { return client_map_state(display, "Prismdeck") == IsUnmapped; }, 20s));
    TestWindow other(x, "Other");
    ASSERT_TRUE(other.display());
    other.activate(other.window());
    ASSERT_TRUE(eventually([&] { return active_window(display) == other.window(); }, 20s));
    (void)other.activations_of(*window);

    // Launched from the menu, which hands over the time of the click.
    const Time clicked = other.now();
    EnvChanges second_env = env;
    second_env["DESKTOP_STARTUP_ID"] = "prismdeck-test-1_TIME" + std::to_string(clicked);
    const auto second_log = temp.path() / "second.log";
    Child second({PRISMDECK_BINARY}, second_env, {second_log, second_log});
    const auto status = second.wait(20s);
    ASSERT_TRUE(status) << "the second one kept running\n" << read_text(second_log);
    ASSERT_TRUE(WIFEXITED(*status)) << read_text(second_log);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(second_log);

    EXPECT_TRUE(eventually([&] { return active_window(display) == *window; }, 20s))
        << "the first one's window did not come forward\n" << read_text(log);
    EXPECT_EQ(client_map_state(display, "Prismdeck"), IsViewable);
    std::vector<TestWindow::Activation> requests;
    ASSERT_TRUE(eventually([&] { return !(requests = other.activations_of(*window)).empty(); }, 20s));
    ASSERT_EQ(requests.size(), 1u) << "one launch, one request for the focus";
    EXPECT_EQ(requests.front().time, clicked);

    // The second one never reached the MIDI service: one Prismdeck client.
    for (const std::string& port : jack_ports("^Prismdeck")) EXPECT_TRUE(port.starts_with("Prismdeck:")) << port;
    EXPECT_FALSE(first.wait(0ms)) << read_text(log);
}

// A launch while the one running is quitting would otherwise end at once,
// trusting a window that is about to close: nothing would be left running.
// Two such launches (a double click) make one Prismdeck between them.
TEST(SingleInstance, LaunchesWhileTheOneRunningQuitsLeaveOneWhenItHasGone) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the single instance is not tested");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the single instance is not tested");
    const TempFolder temp("prismdeck-instance");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    Display* display = x.display();
    ASSERT_TRUE(display) << x.error();
    SessionBus bus(*find_program("dbus-daemon"));
    ASSERT_FALSE(bus.address().empty());
    BusClient observer(bus.address());
    ASSERT_TRUE(observer.connected()) << observer.error();

    // This process stands for the first one, with its claim in the state
    // Quit leaves it in until the process has gone.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto claim = platform::claim_instance(temp.path() / "instance.lock");
    auto* first = std::get_if<platform::Instance>(&claim);
    ASSERT_TRUE(first) << "the name was free";
    first->quitting();

    EnvChanges env = program_environment(x, temp.path(), bus.address());
    env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
    env["JACK_DEFAULT_SERVER"] = "prismdeck-instance-test-none";
    const auto log = temp.path() / "launches.log";
    std::array<Child, 2> launches{Child({PRISMDECK_BINARY}, env, {log, log}),
                                  Child({PRISMDECK_BINARY}, env, {log, log})};
    // Both wait in the name's queue, neither gone nor started.
    const auto owners = [&] {
        auto [reply, error] = observer.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ListQueuedOwners", g_variant_new("(s)", platform::APPLICATION_ID),
                                            "(as)");
        return reply ? g_variant_n_children(VariantPtr{g_variant_get_child_value(reply.get(), 0)}.get()) : 0;
    };
    ASSERT_TRUE(eventually([&] { return owners() == 3; }, 20s)) << read_text(log);
    for (Child& launch : launches) EXPECT_FALSE(launch.wait(0ms)) << read_text(log);
    EXPECT_FALSE(find_window(display, "Prismdeck")) << "started beside the one quitting";

    claim = platform::AlreadyRunning{};  // the first one's process ends
    EXPECT_TRUE(wait_for_window(display, "Prismdeck", 20s)) << read_text(log);
    // The one behind asked the new one for its window and ended.
    std::optional<int> ended;
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < launches.size(); ++i)
            if (const auto status = launches[i].wait(0ms)) {
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(log);
                ended = static_cast<int>(i);
            }
        return ended.has_value();
    }, 20s)) << read_text(log);
    EXPECT_FALSE(launches[1 - *ended].wait(0ms)) << read_text(log);
    EXPECT_EQ(owners(), 1u);
}

// The lock file is taken with a bus or without: a launch without a bus is
// kept out by one running with one, as by one running without.
TEST(SingleInstance, WithoutASessionBusTheLockKeepsASecondOneOut) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the single instance is not tested");
    for (const bool first_has_bus : {false, true}) {
        SCOPED_TRACE(first_has_bus ? "the first one on a session bus" : "neither on a bus");
        if (first_has_bus && !find_program("dbus-daemon")) {
            ADD_FAILURE() << "no dbus-daemon: the first one on a bus is not tested";
            continue;
        }
        const TempFolder temp("prismdeck-instance");
        ASSERT_FALSE(temp.path().empty());
        XServer x(temp.path() / "xvfb.log");
        Display* display = x.display();
        ASSERT_TRUE(display) << x.error();
        std::optional<SessionBus> bus;
        if (first_has_bus) bus.emplace(*find_program("dbus-daemon"));

        EnvChanges env = program_environment(x, temp.path(), no_session_bus(temp.path()));
        env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
        // Not even the JACK server of another test.
        env["JACK_DEFAULT_SERVER"] = "prismdeck-instance-test-none";
        EnvChanges first_env = env;
        if (bus) first_env = program_environment(x, temp.path(), bus->address());
        first_env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"];
        first_env["JACK_DEFAULT_SERVER"] = env["JACK_DEFAULT_SERVER"];
        const auto log = temp.path() / "first.log";
        Child first({PRISMDECK_BINARY}, first_env, {log, log});
        const auto window = wait_for_window(display, "Prismdeck", 20s);
        ASSERT_TRUE(window) << read_text(log);

        Child second({PRISMDECK_BINARY}, env);
        const auto status = second.wait(20s);
        ASSERT_TRUE(status) << "the second one kept running";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_EQ(second.error_output(), "Prismdeck is already running\n");

        // The lock goes with the first one: a later start is not refused.
        request_close(display, *window);
        ASSERT_TRUE(first.wait(20s)) << read_text(log);
        Child third({PRISMDECK_BINARY}, env, {log, log});
        const auto next = wait_for_window(display, "Prismdeck", 20s);
        EXPECT_TRUE(next) << read_text(log);
        if (next) request_close(display, *next);
        EXPECT_TRUE(third.wait(20s));
    }
}

// The command line is answered before anything is claimed or opened: no
// display, no bus needed.
TEST(CommandLine, AnswersHelpAndVersionAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;  // of standard output, or of standard error for a refusal
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: prismdeck [--help | --version]"},
        {{"--version"}, 0, "prismdeck " PRISMDECK_VERSION},
        {{"--verbose"}, 2, "prismdeck: unknown option --verbose"},
        {{"--version", "--help"}, 2, "prismdeck: --version takes nothing after it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{PRISMDECK_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child program(argv, {{"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        const auto line = program.read_line();
        const auto status = program.wait(20s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        if (c.status == 0) {
            EXPECT_EQ(line, c.first_line);
        } else {
            EXPECT_FALSE(line);
            const std::string error = program.error_output();
            EXPECT_EQ(error.substr(0, error.find('\n')), c.first_line);
        }
    }
}

}  // namespace
}  // namespace prismdeck
