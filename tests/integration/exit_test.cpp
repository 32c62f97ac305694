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

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/exit.hpp"
#include "core/preset_format.hpp"
#include "core/presets.hpp"
#include "core/safe_file.hpp"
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


// The JACK ports jack_lsp lists, one per line; empty when it cannot tell.
std::string jack_ports() {
    static const std::optional<std::string> lsp = find_program("jack_lsp");
    if (!lsp) return {};
    FILE* out = ::popen((*lsp + " 2>/dev/null").c_str(), "r");
    if (!out) return {};
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
    return text;
}

// Pad (0, 0) of the preset named `name` in presets.json, as it is now.
std::optional<Pad> saved_first_pad(const std::filesystem::path& data, const std::string& name) {
    if (const auto presets = presets::from_json(read_text(data / "presets.json")))
        for (const Preset& p : *presets)
            if (p.name == name) return p.to_board().pad(0, 0);
    return std::nullopt;
}

// A data folder under `temp` with one preset, "Live", pad (0, 0) red, the
// one remembered; the folder.
std::filesystem::path live_preset_in(const std::filesystem::path& temp) {
    const std::filesystem::path data = temp / "data" / "Prismdeck";
    std::filesystem::create_directories(data);
    Board live;
    live.set_pad(0, 0, {{255, 0, 0}, {}});
    std::ofstream(data / "presets.json") << presets::to_json(std::vector<Preset>{Preset("Live", live)});
    std::ofstream(data / "last_preset.txt") << "Live\n";
    return data;
}

// xdotool's words ("mousemove 60 80 click 1", "key ctrl+s") on `server`.
void xdotool(const XServer& server, const std::string& words) {
    const std::string command = "DISPLAY=" + server.name() + " /usr/bin/xdotool " + words;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::this_thread::sleep_for(300ms);
}

// Every way out while a save waits for presets.lock, which another program
// holds: the program stays until the save is on disk, then ends through its
// orderly end with status 0, its JACK clients closed.
TEST(Exit, EveryWayOutWritesTheSaveUnderWayFirst) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the ways out are not tested");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the ways out are not tested");
    PRISMDECK_REQUIRE_PROGRAM("/usr/bin/xdotool", "the ways out are not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    enum class Way { Tray, CtrlQ, Signal, DisplayLost, Close };
    struct Case {
        const char* name;
        Way way;
    };
    for (const Case c : {Case{"Quit in the tray", Way::Tray}, Case{"Ctrl+Q", Way::CtrlQ},
                         Case{"SIGTERM", Way::Signal}, Case{"the X server gone", Way::DisplayLost},
                         Case{"the window closed without a tray", Way::Close}}) {
        SCOPED_TRACE(c.name);
        const TempFolder temp("prismdeck-exit");
        ASSERT_FALSE(temp.path().empty());
        auto x = std::make_unique<XServer>(temp.path() / "xvfb.log");
        ASSERT_TRUE(x->display()) << x->error();
        TrayBus tray(*find_program("dbus-daemon"));
        ASSERT_TRUE(tray.ready());

        const std::filesystem::path data = live_preset_in(temp.path());
        auto lock = safe_file::FileLock::acquire(data / presets::LOCK_FILE, 1s);
        ASSERT_TRUE(lock) << lock.error();

        EnvChanges env =
            program_environment(*x, temp.path(), c.way == Way::Close ? no_session_bus(temp.path()) : tray.bus.address());
        env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
        const auto log = temp.path() / "prismdeck.log";
        Child program({PRISMDECK_BINARY}, env, {log, log});
        const auto window = wait_for_window(x->display(), "Prismdeck", 20s);
        ASSERT_TRUE(window) << read_text(log);
        if (c.way == Way::Tray) {
            ASSERT_TRUE(eventually([&] { return !tray.watcher.registrations().empty(); }, 20s)) << read_text(log);
        }
        // Pad (0, 0) cleared and saved over Live: the save waits for the lock.
        const int x_pad = 60;
        ASSERT_TRUE(eventually([&] { return pixel_at(x->display(), *window, x_pad, 80) == 0xFF0000; }, 20s))
            << "pad (0, 0) is not where it should be\n" << read_text(log);
        xdotool(*x, "mousemove --window " + std::to_string(*window) + " " + std::to_string(x_pad) + " 80 click 1");
        xdotool(*x, "key Delete");
        ASSERT_TRUE(eventually([&] { return pixel_at(x->display(), *window, x_pad, 80) == 0; })) << read_text(log);
        xdotool(*x, "key ctrl+s");

        switch (c.way) {
        case Way::Tray: {
            const auto chosen = choose_menu_item(tray.client, tray.watcher.registrations().back().service, "Quit");
            ASSERT_TRUE(chosen) << chosen.error();
            break;
        }
        case Way::CtrlQ: xdotool(*x, "key ctrl+q"); break;
        case Way::Signal: ::kill(program.pid(), SIGTERM); break;
        case Way::DisplayLost: x.reset(); break;
        case Way::Close: request_close(x->display(), *window); break;
        }
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(program.wait(0ms)) << "ended before its save was written\n" << read_text(log);
        EXPECT_EQ(saved_first_pad(data, "Live")->color, (Rgb{255, 0, 0})) << "the save did not wait";

        { auto released = std::move(*lock); }
        const auto status = program.wait(20s);
        ASSERT_TRUE(status) << "the program did not end\n" << read_text(log);
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << read_text(log);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(log);
        EXPECT_EQ(saved_first_pad(data, "Live")->color, (Rgb{0, 0, 0})) << "the save was lost";
        EXPECT_TRUE(jack_client_opens()) << "a new JACK client no longer opens: the program ended inside libjack";
    }
}

// Edits not saved, and a way out within the second the working copy waits
// for a pause: the copy is written on the way out all the same, and the next
// start brings the edits back with the unsaved mark's message.
TEST(Exit, EveryWayOutKeepsTheEditsNotSaved) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the working copy at the end is not tested");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the working copy at the end is not tested");
    PRISMDECK_REQUIRE_PROGRAM("/usr/bin/xdotool", "the working copy at the end is not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    enum class Way { Tray, CtrlQ, Signal };
    struct Case {
        const char* name;
        Way way;
    };
    for (const Case c : {Case{"Quit in the tray", Way::Tray}, Case{"Ctrl+Q", Way::CtrlQ}, Case{"SIGTERM", Way::Signal}}) {
        SCOPED_TRACE(c.name);
        const TempFolder temp("prismdeck-exit");
        ASSERT_FALSE(temp.path().empty());
        XServer x(temp.path() / "xvfb.log");
        ASSERT_TRUE(x.display()) << x.error();
        TrayBus tray(*find_program("dbus-daemon"));
        ASSERT_TRUE(tray.ready());
        const std::filesystem::path data = live_preset_in(temp.path());

        const EnvChanges env = program_environment(x, temp.path(), tray.bus.address());
        const auto log = temp.path() / "prismdeck.log";
        {
            Child program({PRISMDECK_BINARY}, env, {log, log});
            const auto window = wait_for_window(x.display(), "Prismdeck", 20s);
            ASSERT_TRUE(window) << read_text(log);
            ASSERT_TRUE(eventually([&] { return !tray.watcher.registrations().empty(); }, 20s)) << read_text(log);
            ASSERT_TRUE(eventually([&] { return pixel_at(x.display(), *window, 60, 80) == 0xFF0000; }, 20s))
                << read_text(log);
            xdotool(x, "mousemove --window " + std::to_string(*window) + " 60 80 click 1");
            xdotool(x, "key Delete");
            switch (c.way) {
            case Way::Tray: {
                const auto chosen = choose_menu_item(tray.client, tray.watcher.registrations().back().service, "Quit");
                ASSERT_TRUE(chosen) << chosen.error();
                break;
            }
            case Way::CtrlQ: xdotool(x, "key ctrl+q"); break;
            case Way::Signal: ::kill(program.pid(), SIGTERM); break;
            }
            const auto status = program.wait(20s);
            ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(log);
        }
        ASSERT_TRUE(std::filesystem::exists(data / presets::WORKING_COPY_FILE)) << read_text(log);
        EXPECT_EQ(saved_first_pad(data, "Live")->color, (Rgb{255, 0, 0})) << "the preset itself stays as saved";

        std::filesystem::remove(log);
        Child again({PRISMDECK_BINARY}, env, {log, log});
        const auto window = wait_for_window(x.display(), "Prismdeck", 20s);
        ASSERT_TRUE(window) << read_text(log);
        EXPECT_TRUE(eventually([&] { return pixel_at(x.display(), *window, 60, 80) == 0; }, 20s))
            << "the edit did not come back\n" << read_text(log);
    }
}

// A JACK server that stops answering (SIGSTOP) just before the program is
// asked to end: the orderly end would wait on it for ever, so after
// END_DEADLINE the program says so and ends at once, its saves written.
TEST(Exit, AMidiServiceThatNeverAnswersEndsTheProgramWithinTheDeadline) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the end's deadline is not tested");
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    const TempFolder temp("prismdeck-exit");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    ASSERT_TRUE(x.display()) << x.error();
    EnvChanges env = program_environment(x, temp.path(), no_session_bus(temp.path()));
    env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
    const auto log = temp.path() / "prismdeck.log";
    Child program({PRISMDECK_BINARY}, env, {log, log});
    ASSERT_TRUE(wait_for_window(x.display(), "Prismdeck", 20s)) << read_text(log);
    // Its clients are up once the Pads port is listed; asked by jack_lsp,
    // since a JACK client of the test's own would wait on the stopped server.
    ASSERT_TRUE(eventually([] { return jack_ports().find("Prismdeck:") != std::string::npos; }, 20s))
        << jack_ports() << "\n" << read_text(log);

    ASSERT_EQ(::kill(jack.pid(), SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(program.pid(), SIGTERM);
    const auto status = program.wait(END_DEADLINE + 20s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ::kill(jack.pid(), SIGCONT);
    ASSERT_TRUE(status) << "the program did not end\n" << read_text(log);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << read_text(log);
    EXPECT_EQ(WEXITSTATUS(*status), DEADLINE_STATUS) << read_text(log);
    EXPECT_LT(took, END_DEADLINE + 5s) << "the deadline did not end it";
    EXPECT_NE(read_text(log).find("prismdeck: the end took longer than 10 s; ending at once\n"), std::string::npos)
        << read_text(log);
}

}  // namespace
}  // namespace prismdeck
