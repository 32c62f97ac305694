// The real program with a tray: on a private X server and a private session
// bus with a stand-in watcher, closing the window hides it while a status bar
// shows the tray, the tray brings it back with the keyboard focus (under a
// real window manager), a watcher that hangs never holds the window up, every
// close takes effect at once, and Quit ends the program, handing what was
// copied to the clipboard manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/preset_format.hpp"
#include "session_bus.hpp"
#include "integration/x_server.hpp"
#include "integration/desktop.hpp"

namespace prismdeck {
namespace {

using namespace prismdeck::testing;

constexpr const char* XDOTOOL = "/usr/bin/xdotool";

TEST(TrayWithWindow, ClosingHidesTheWindowShowBringsItBackAndQuitEndsTheProgram) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the program is not tested with its tray");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the program is not tested with its tray");
    const TempFolder temp("prismdeck-tray-xvfb");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    Display* display = x.display();
    ASSERT_TRUE(display) << x.error();
    const auto window_state = [&] { return map_state(display, "Prismdeck"); };

    TrayBus tray(*find_program("dbus-daemon"));
    ASSERT_TRUE(tray.ready());

    Child program({PRISMDECK_BINARY}, program_environment(x, temp.path(), tray.bus.address()));
    ASSERT_TRUE(eventually([&] { return !tray.watcher.registrations().empty(); }, 20s)) << "the tray did not register";
    const std::string item = tray.watcher.registrations().front().service;
    const auto window = wait_for_window(display, "Prismdeck", 20s);
    ASSERT_TRUE(window);

    const auto choose = [&](const char* label) {
        const auto chosen = choose_menu_item(tray.client, item, label);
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

// At log-in the program often starts before the status bar: its icon
// appears once a watcher does, 2 s later here, and again after the watcher
// restarts; meanwhile closing the window follows whether a bar shows the icon.
TEST(TrayWithWindow, AStatusBarThatStartsLateOrRestartsGetsTheIcon) {
    PRISMDECK_REQUIRE_PROGRAM(XVFB, "the program is not tested with its tray");
    PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the program is not tested with its tray");
    const TempFolder temp("prismdeck-tray-xvfb");
    ASSERT_FALSE(temp.path().empty());
    XServer x(temp.path() / "xvfb.log");
    Display* display = x.display();
    ASSERT_TRUE(display) << x.error();
    SessionBus bus(*find_program("dbus-daemon"));
    ASSERT_FALSE(bus.address().empty());

    EnvChanges env = program_environment(x, temp.path(), bus.address());
    env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
    const auto log = temp.path() / "prismdeck.log";
    const auto started = std::chrono::steady_clock::now();
    Child program({PRISMDECK_BINARY}, env, {log, log});
    const auto window = wait_for_window(display, "Prismdeck", 20s);
    ASSERT_TRUE(window) << read_text(log);

    std::this_thread::sleep_until(started + 2s);
    auto watcher = std::make_unique<StandInWatcher>(bus.address());
    ASSERT_TRUE(watcher->ok());
    for (const char* moment : {"the watcher came 2 s after the start", "the watcher restarted"}) {
        SCOPED_TRACE(moment);
        ASSERT_TRUE(eventually([&] { return !watcher->registrations().empty(); }, 20s))
            << "the tray did not register\n" << read_text(log);
        // Shown by a status bar now: closing hides the window.
        ASSERT_TRUE(eventually([&] { return map_state(display, "Prismdeck") == IsViewable; }, 20s));
        request_close(display, *window);
        EXPECT_TRUE(eventually([&] { return map_state(display, "Prismdeck") == IsUnmapped; }, 20s)) << read_text(log);
        EXPECT_FALSE(program.wait(0ms)) << read_text(log);

        // The bar goes (the hidden window comes back) and starts again.
        watcher.reset();
        watcher = std::make_unique<StandInWatcher>(bus.address());
        ASSERT_TRUE(watcher->ok());
    }
    // A log-out's SIGTERM ends it as Quit does.
    ::kill(program.pid(), SIGTERM);
    const auto status = program.wait(20s);
    ASSERT_TRUE(status) << read_text(log);
    ASSERT_TRUE(WIFEXITED(*status)) << read_text(log);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(log);
}

// The program with its tray, each test on an X server, a session bus and a
// stand-in watcher of its own.
class TrayOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_PROGRAM(XVFB, "the program is not tested with its tray");
        PRISMDECK_REQUIRE_PROGRAM("dbus-daemon", "the program is not tested with its tray");
        temp_ = std::make_unique<TempFolder>("prismdeck-tray-xvfb");
        ASSERT_FALSE(temp().empty());
        std::filesystem::create_directories(temp() / "data" / "Prismdeck");
        x_ = std::make_unique<XServer>(temp() / "xvfb.log");
        ASSERT_TRUE(display()) << x_->error();
        tray_ = std::make_unique<TrayBus>(*find_program("dbus-daemon"));
        ASSERT_TRUE(tray_->ready());
    }

    void TearDown() override {
        program_.reset();
        tray_.reset();
        x_.reset();
        temp_.reset();
    }

    const std::filesystem::path& temp() const { return temp_->path(); }
    Display* display() const { return x_->display(); }

    // Starts the program; `overrides` win over the test's own environment.
    void start(const EnvChanges& overrides = {}) {
        EnvChanges env = program_environment(*x_, temp(), tray_->bus.address());
        env["ASAN_OPTIONS"] = asan_options_without_leak_checks();
        for (const auto& [name, value] : overrides) env[name] = value;
        registrations_before_ = tray_->watcher.registrations().size();
        const auto log = temp() / "prismdeck.log";
        program_ = std::make_unique<Child>(std::vector<std::string>{PRISMDECK_BINARY}, env, ChildOutput{log, log});
        ASSERT_TRUE(program_->started());
    }

    std::string log() const { return read_text(temp() / "prismdeck.log"); }

    // The program's item once the watcher has it.
    std::string item() {
        EXPECT_TRUE(eventually([&] { return tray_->watcher.registrations().size() > registrations_before_; }, 20s))
            << "the tray did not register\n" << log();
        const auto registrations = tray_->watcher.registrations();
        return registrations.size() > registrations_before_ ? registrations.back().service : "";
    }

    // The program may be gone before it answers Quit.
    void choose(const char* label, std::uint32_t timestamp = 0) {
        const std::string name = item();
        ASSERT_FALSE(name.empty());
        const auto chosen = choose_menu_item(tray_->client, name, label, timestamp);
        ASSERT_TRUE(chosen) << chosen.error();
    }

    std::unique_ptr<TempFolder> temp_;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<TrayBus> tray_;
    std::unique_ptr<Child> program_;
    std::size_t registrations_before_ = 0;
};

TEST_F(TrayOnXvfb, ClosingHidesTheWindowOnlyWhileAStatusBarShowsTheTray) {
    start();
    ASSERT_FALSE(item().empty());
    const auto window = wait_for_window(display(), "Prismdeck", 20s);
    ASSERT_TRUE(window) << log();

    request_close(display(), *window);
    ASSERT_TRUE(eventually([&] { return map_state(display(), "Prismdeck") == IsUnmapped; }, 5s)) << log();

    // The status bar goes: nothing could bring the window back, so it comes
    // back by itself, and closing it now ends the program.
    tray_->watcher.remove_host();
    ASSERT_TRUE(eventually([&] { return map_state(display(), "Prismdeck") == IsViewable; }, 5s)) << log();
    request_close(display(), *window);
    const auto status = program_->wait(5s);
    ASSERT_TRUE(status) << "closed without a status bar, it kept running\n" << log();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
}

TEST_F(TrayOnXvfb, AWatcherThatHangsNeverHoldsTheWindowUp) {
    // Every call to the watcher would wait 10 s for its answer.
    tray_->watcher.hang();
    start();
    const auto window = wait_for_window(display(), "Prismdeck", 20s);
    ASSERT_TRUE(window) << log();
    // The first frame is drawn: the panels' background.
    EXPECT_TRUE(eventually([&] { return pixel_at(display(), *window, 450, 2) == 0x0E0E10; }, 5s)) << log();
    // No host has shown the tray: closing ends the program, without waiting
    // for the watcher (a call to it would wait 25 s, D-Bus's default).
    request_close(display(), *window);
    const auto status = program_->wait(15s);
    ASSERT_TRUE(status) << "the close was not carried out while the watcher hung\n" << log();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
    EXPECT_TRUE(tray_->watcher.registrations().empty());
}

TEST_F(TrayOnXvfb, EveryCloseTakesEffectAtOnceWhenEverItComes) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int RUNS = 16;
    for (int run = 0; run < RUNS; ++run) {
        const bool tray = run % 2 == 0;
        // Spread over the first 3 s after start, each run somewhere in its own slice.
        const int slice = 3000 / (RUNS / 2);
        const auto moment = std::chrono::milliseconds(run / 2 * slice + random() % slice);
        SCOPED_TRACE("run " + std::to_string(run) + (tray ? ", tray shown" : ", no tray") + ", " +
                     std::to_string(moment.count()) + " ms after start");
        const auto started = std::chrono::steady_clock::now();
        start(tray ? EnvChanges{} : EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", no_session_bus(temp())}});
        // Closed as soon as it can be: the window is there, the status bar shows the tray.
        if (tray) {
            ASSERT_FALSE(item().empty());
        }
        const auto window = wait_for_window(display(), "Prismdeck", 20s);
        ASSERT_TRUE(window) << log();
        std::this_thread::sleep_until(started + moment);

        request_close(display(), *window);
        if (tray) {
            EXPECT_TRUE(eventually([&] { return map_state(display(), "Prismdeck") == IsUnmapped; }, 10s))
                << "the close was not carried out\n" << log();
            EXPECT_FALSE(program_->wait(0ms)) << "the program ended although the tray is shown\n" << log();
        } else {
            const auto status = program_->wait(10s);
            ASSERT_TRUE(status) << "still running after the close\n" << log();
            ASSERT_TRUE(WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
        }
        program_.reset();
        ASSERT_TRUE(eventually([&] { return !find_window(display(), "Prismdeck"); }, 5s));
    }
}

// Under openbox, a light window manager from Debian.
class TrayUnderAWindowManager : public TrayOnXvfb {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_PROGRAM(OPENBOX, "focus under a window manager is not tested");
        TrayOnXvfb::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::filesystem::create_directories(temp() / "openbox");
        window_manager_ = std::make_unique<WindowManager>(*x_, temp() / "openbox");
        ASSERT_TRUE(window_manager_->ready()) << read_text(temp() / "openbox" / "openbox.log");
    }

    void TearDown() override {
        program_.reset();
        window_manager_.reset();
        TrayOnXvfb::TearDown();
    }

    std::unique_ptr<WindowManager> window_manager_;
};

TEST_F(TrayUnderAWindowManager, ShowWindowGivesTheKeyboardFocus) {
    start();
    ASSERT_FALSE(item().empty());
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return client_map_state(display(), "Prismdeck") == IsViewable; }, 20s)) << log();
    window = find_client_window(display(), "Prismdeck");
    ASSERT_TRUE(window);
    // Another program's window, which takes the focus before each request.
    TestWindow other(*x_, "Other");
    ASSERT_TRUE(other.display());

    struct Case {
        const char* name;
        bool hidden;  // closed (hidden) first, else only behind the other window
        bool with_time;  // Show Window with the time of the click, else a click on the icon
    };
    const Case cases[] = {
        {"hidden, then Show Window", true, true},
        {"behind another window, then Show Window", false, true},
        {"hidden, then a click on the icon, which has no time", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hidden) {
            request_close(display(), *window);
            ASSERT_TRUE(eventually([&] { return client_map_state(display(), "Prismdeck") == IsUnmapped; }, 5s));
        }
        other.activate(other.window());
        ASSERT_TRUE(eventually([&] { return active_window(display()) == other.window(); }, 5s))
            << "the other window did not take the focus";
        (void)other.activations_of(*window);

        const Time clicked = other.now();
        if (c.with_time) {
            choose("Show Window", static_cast<std::uint32_t>(clicked));
        } else {
            auto [reply, error] = tray_->client.call(item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                     "Activate", g_variant_new("(ii)", 0, 0));
            ASSERT_TRUE(reply) << error;
        }
        EXPECT_TRUE(eventually([&] { return active_window(display()) == *window; }, 5s))
            << "the window did not get the focus\n" << log();
        EXPECT_EQ(client_map_state(display(), "Prismdeck"), IsViewable);

        // Asked as a pager asks, with the time of the click, or the server's
        // time when the click had none.
        std::vector<TestWindow::Activation> requests;
        ASSERT_TRUE(eventually([&] { return !(requests = other.activations_of(*window)).empty(); }, 5s));
        EXPECT_EQ(requests.front().source, 2);
        if (c.with_time) {
            EXPECT_EQ(requests.front().time, clicked);
        } else {
            EXPECT_GE(requests.front().time, clicked);
        }
    }
}

// Pads copied in the window are on the clipboard; Quit in the tray ends the
// program at once, first handing them to the clipboard manager.
TEST_F(TrayOnXvfb, QuitHandsTheCopiedPadsToTheClipboardManager) {
    PRISMDECK_REQUIRE_PROGRAM(XDOTOOL, "copying pads before Quit is not tested");
    // Every pad red: a click anywhere on the grid selects a red one.
    const std::vector<Preset> presets{Preset("Red", std::vector(GRID_SIZE, std::vector(GRID_SIZE, Rgb{255, 0, 0})),
                                             std::vector(GRID_SIZE, std::vector(GRID_SIZE, PadMode{})))};
    std::ofstream(temp() / "data" / "Prismdeck" / "presets.json") << presets::to_json(presets);
    std::ofstream(temp() / "data" / "Prismdeck" / "last_preset.txt") << "Red\n";

    struct Case {
        const char* name;
        ClipboardManager::Answer answer;
        std::optional<std::string> pasted;  // after the program ended
    };
    const Case cases[] = {
        {"a clipboard manager that keeps the text", ClipboardManager::Answer::Saves, "#FF0000"},
        {"a clipboard manager that never answers", ClipboardManager::Answer::Never, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardManager manager(*x_, c.answer);
        ASSERT_TRUE(manager.ok());
        start();
        ASSERT_FALSE(item().empty());
        const auto window = wait_for_window(display(), "Prismdeck", 20s);
        ASSERT_TRUE(window) << log();
        // The grid's first row, under the header: the first red from the top.
        int grid_y = 0;
        ASSERT_TRUE(eventually(
            [&] {
                for (int y = 30; y < 200 && !grid_y; ++y)
                    if (pixel_at(display(), *window, 60, y) == 0xFF0000) grid_y = y;
                return grid_y != 0;
            },
            10s))
            << log();
        const std::string command = "DISPLAY=" + x_->name() + " " + XDOTOOL + " mousemove --window " +
                                    std::to_string(*window) + " 60 " + std::to_string(grid_y + 10) +
                                    " click 1 sleep 0.2 key ctrl+c";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ASSERT_TRUE(eventually([&] { return paste(*x_, 1s) == "#FF0000"; }, 5s)) << "the copy did not happen\n"
                                                                                  << log();

        // Whatever the manager does, the program ends: the hand-over has a
        // limit of its own.
        choose("Quit");
        const auto status = program_->wait(15s);
        ASSERT_TRUE(status) << "still running after Quit\n" << log();
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
        EXPECT_EQ(manager.save_requests(), 1);
        EXPECT_EQ(manager.saved(), c.pasted);
        EXPECT_EQ(paste(*x_, 1s), c.pasted) << "the copied pads are gone";
        program_.reset();
    }
}

}  // namespace
}  // namespace prismdeck
