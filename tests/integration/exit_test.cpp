// Every way out of the real program, taken at random moments while a JACK
// server runs: none may leave the server, or any other JACK program, stuck.
// libjack locks a database shared by all JACK programs of the user while it
// opens a client; a process that ends in the middle of that leaves the lock
// held for good, and the next client of any program waits on it for ever.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <random>
#include <string>

#include "integration/harness.hpp"
#include "integration/x_server.hpp"
#include "session_bus.hpp"

namespace prismdeck {
namespace {

using namespace prismdeck::testing;

// Whether a new JACK client opens within a second, tried in a child process
// so that a wedged library cannot hang the test.
bool jack_client_opens() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        jack_client_t* client = jack_client_open("prismdeck_exit_check", JackNoStartServer, nullptr);
        if (client != nullptr) jack_client_close(client);
        ::_exit(client != nullptr ? 0 : 1);
    }
    if (pid < 0) return false;
    if (!reap(pid, 1s)) {
        ::kill(pid, SIGKILL);
        reap(pid, 5s);
        return false;
    }
    return true;
}

TEST(Exit, NoWayOutLeavesTheJackServerWedged) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the program's exits are not tested");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the program's exits are not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    const TempFolder temp("prismdeck-exit");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    Display* display = x.display();
    ASSERT_TRUE(display) << x.error();
    TrayBus tray(*find_program("dbus-daemon"));
    ASSERT_TRUE(tray.ready());

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 1500);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_TRUE(jack_client_opens());

    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::chrono::milliseconds wait(moment(random));
        EnvChanges env = program_environment(x, temp.path(), tray.bus.address());
        // Sanitizer builds: Mesa's leaks at a normal end would change the status.
        env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
        int expected_status = 0;
        std::optional<Child> program;
        switch (run % 3) {
        case 0:  // the GUI cannot start: no display
            env["DISPLAY"] = std::nullopt;
            expected_status = 1;
            program.emplace(std::vector<std::string>{PRISMDECK_BINARY}, env);
            break;
        case 1: {  // the window is closed while there is no tray
            env["DBUS_SESSION_BUS_ADDRESS"] = no_session_bus(temp.path());
            program.emplace(std::vector<std::string>{PRISMDECK_BINARY}, env);
            std::this_thread::sleep_for(wait);
            const auto window = wait_for_window(display, "Prismdeck", 20s);
            ASSERT_TRUE(window);
            request_close(display, *window);
            break;
        }
        case 2: {  // Quit from the tray
            const std::size_t before = tray.watcher.registrations().size();
            program.emplace(std::vector<std::string>{PRISMDECK_BINARY}, env);
            ASSERT_TRUE(eventually([&] { return tray.watcher.registrations().size() > before; }, 20s));
            std::this_thread::sleep_for(wait);
            const auto chosen = choose_menu_item(tray.client, tray.watcher.registrations().back().service, "Quit");
            ASSERT_TRUE(chosen) << chosen.error();
            break;
        }
        }
        const auto status = program->wait(20s);
        ASSERT_TRUE(status) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << program->error_output();
        EXPECT_EQ(WEXITSTATUS(*status), expected_status);
        ASSERT_TRUE(jack_client_opens()) << "a new JACK client no longer opens: the program ended inside libjack";
    }
}

}  // namespace
}  // namespace prismdeck
