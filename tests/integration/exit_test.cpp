// Every way out of the real program, taken at random moments while a JACK
// server runs: none may leave the server, or any other JACK program, stuck.
// The signals that ask a program to end take the way Quit takes.
// libjack locks a database shared by all JACK programs of the user while it
// opens a client; a process that ends in the middle of that leaves the lock
// held for good, and the next client of any program waits on it for ever.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "integration/harness.hpp"
#include "integration/pads_reader.hpp"
#include "integration/x_server.hpp"
#include "session_bus.hpp"

namespace prismdeck {
namespace {

using namespace prismdeck::testing;

// Whether a new JACK client opens; a wedged library never lets it, so the
// limit only has to outlast a busy machine.
bool jack_client_opens() { return try_jack_client(10s) == JackOpen::opens; }

// Whether the process at `pid` blocks SIGTERM, SIGINT and SIGHUP: it has
// reached main(), which takes them over. Before that a signal ends any
// program by default, ours included.
bool takes_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigBlk:")) continue;
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        const auto bit = [](int signal) { return 1ULL << (signal - 1); };
        return (blocked & (bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP))) == (bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP));
    }
    return false;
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

    // Each way out ten times, or more; the signals stand for a log-out
    // (SIGTERM), Ctrl+C in a terminal (SIGINT) and a closed terminal (SIGHUP).
    constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::chrono::milliseconds wait(moment(random));
        EnvChanges env = program_environment(x, temp.path(), tray.bus.address());
        // Sanitizer builds: Mesa's leaks at a normal end would change the status.
        env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
        int expected_status = 0;
        std::optional<Child> program;
        switch (run % 6) {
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
        default: {  // a signal, with the tray up or not yet
            const int signal = SIGNALS[run % 6 - 3];
            SCOPED_TRACE(strsignal(signal));
            program.emplace(std::vector<std::string>{PRISMDECK_BINARY}, env);
            ASSERT_TRUE(eventually([&] { return takes_signals(program->pid()); }, 20s));
            std::this_thread::sleep_for(wait);
            ::kill(program->pid(), signal);
            break;
        }
        }
        const auto status = program->wait(20s);
        ASSERT_TRUE(status) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << program->error_output();
        EXPECT_EQ(WEXITSTATUS(*status), expected_status);
        ASSERT_TRUE(jack_client_opens()) << "a new JACK client no longer opens: the program ended inside libjack";
    }
}

// The X server goes away under the program (it ended, as at log-out): Xlib
// would end the process from the window's thread while the MIDI threads run;
// the program ends as at Quit instead, with the MIDI clients closed.
TEST(Exit, LosingTheDisplayEndsInOrder) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the end without a display is not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    const TempFolder temp("prismdeck-exit");
    ASSERT_FALSE(temp.path().empty());
    auto x = std::make_unique<XServer>(temp.path() / "xvfb.log");
    ASSERT_TRUE(x->display()) << x->error();

    EnvChanges env = program_environment(*x, temp.path(), no_session_bus(temp.path()));
    env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
    const auto log = temp.path() / "prismdeck.log";
    Child program({PRISMDECK_BINARY}, env, {log, log});
    ASSERT_TRUE(wait_for_window(x->display(), "Prismdeck", 20s)) << read_text(log);
    x.reset();
    const auto status = program.wait(20s);
    ASSERT_TRUE(status) << "the program did not end\n" << read_text(log);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << read_text(log);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(log);
    EXPECT_NE(read_text(log).find("prismdeck: the connection to the X server was lost\n"), std::string::npos)
        << read_text(log);
    EXPECT_TRUE(jack_client_opens()) << "a new JACK client no longer opens: the program ended inside libjack";
}

// Quit from the tray while a Momentary pad is held: the press will never
// end, so the program lets go of it on its way out, and a program reading
// the Pads port hears the release before the port goes.
TEST(Exit, QuitLetsGoOfAHeldPad) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the release at Quit is not tested");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the release at Quit is not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    const TempFolder temp("prismdeck-exit");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    ASSERT_TRUE(x.display()) << x.error();
    TrayBus tray(*find_program("dbus-daemon"));
    ASSERT_TRUE(tray.ready());
    VirtualController controller;
    ASSERT_TRUE(controller.wait_for("ready")) << controller.error();

    const std::filesystem::path data = temp.path() / "data" / "Prismdeck";
    std::filesystem::create_directories(data);
    std::ofstream(data / "presets.json") << R"([{"name":"Held","grid":[[[255,255,0]]],"modes":[["Momentary"]]}])";
    std::ofstream(data / "last_preset.txt") << "Held\n";

    EnvChanges env = program_environment(x, temp.path(), tray.bus.address());
    env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
    const std::filesystem::path log = temp.path() / "prismdeck.log";
    Child program({PRISMDECK_BINARY}, env, {log, log});
    ASSERT_TRUE(eventually([&] { return !tray.watcher.registrations().empty(); }, 20s)) << read_text(log);
    PadsReader reader(false);
    ASSERT_TRUE(reader.connect(20s)) << reader.error() << "\n" << read_text(log);

    using Messages = std::vector<PadsReader::Bytes>;
    controller.command("press 0 0");
    ASSERT_EQ(reader.wait_for(2).size(), 2u) << read_text(log);
    EXPECT_EQ(reader.messages(), (Messages{{0x90, 0x38, 0x7F}, {0xB0, 0x38, 0x7F}}));
    const auto chosen = choose_menu_item(tray.client, tray.watcher.registrations().back().service, "Quit");
    ASSERT_TRUE(chosen) << chosen.error();
    const auto status = program.wait(20s);
    ASSERT_TRUE(status) << "the program did not end\n" << read_text(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(log);
    reader.wait_for(4);
    EXPECT_EQ(reader.messages(), (Messages{{0x90, 0x38, 0x7F}, {0xB0, 0x38, 0x7F}, {0x80, 0x38, 0x00}, {0xB0, 0x38, 0x00}}))
        << "the held pad's release and its lit state, before the port went";
}

}  // namespace
}  // namespace prismdeck
