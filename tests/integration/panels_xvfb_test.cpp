// The real program on a private X server, worked with the pointer the way a
// person would: select pads, open the colour picker, pick in it. It keeps a
// screenshot of the whole window in the build folder for people to look at.

// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/preset_format.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* XVFB = "/usr/bin/Xvfb";
constexpr const char* XDOTOOL = "/usr/bin/xdotool";
constexpr const char* IMPORT = "/usr/bin/import";

// Where the window puts things at its first size, 900 x 820 points: the
// central area's margins, the grid's gaps and the columns' places.
constexpr float GRID_LEFT = 20;
constexpr float PAD_WIDTH = (860 - 42) / 8.0f;
constexpr float PAD_HEIGHT = PAD_WIDTH / 2;

// Starts `argv` with our environment, its output to `out` and its errors
// to `err`; -1 when it could not be started.
pid_t spawn(std::vector<std::string> argv, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command and gives what it printed.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

struct DisplayCloser {
    void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};

prismdeck::Preset preset(std::string name, std::vector<std::pair<prismdeck::Position, prismdeck::Pad>> pads) {
    prismdeck::Board board;
    for (const auto& [p, pad] : pads)
        board.set_pad(p.row, p.col, pad);
    return prismdeck::Preset(std::move(name), board);
}

class PanelsXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {XVFB, XDOTOOL, IMPORT}) {
            if (::access(tool, X_OK) != 0) {
                if (in_ci())
                    FAIL() << tool << " is missing; scripts/install-deps.sh installs it";
                GTEST_SKIP() << tool << " is missing; the panels are not tried under X";
            }
        }
        char pattern[] = "/tmp/prismdeck-panels-xvfb-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        temp_ = pattern;
        fs::create_directories(temp_ / "home");
        fs::create_directories(temp_ / "data" / "Prismdeck");

        // Xvfb picks a free display and writes its number once it accepts connections.
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const int xvfb_log = ::open((temp_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        xvfb_ = spawn({XVFB, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, ready[1],
                      xvfb_log);
        ::close(ready[1]);
        ::close(xvfb_log);
        std::string number;
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_text(temp_ / "xvfb.log");
        display_name_ = ":" + number;
        display_.reset(XOpenDisplay(display_name_.c_str()));
        ASSERT_NE(display_, nullptr);

        // The program and xdotool inherit these.
        ::setenv("DISPLAY", display_name_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("HOME", (temp_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
        // No session bus, so no tray icon.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp_ / "no-bus").string()).c_str(), 1);
        // Mesa's shader compiler leaks in sanitizer builds (see app_xvfb_test).
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }

    void TearDown() override {
        stop(app_);
        display_.reset();
        stop(xvfb_);
        if (!temp_.empty())
            fs::remove_all(temp_);
    }

    void start_app() {
        const int log = ::open((temp_ / "prismdeck.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        app_ = spawn({PRISMDECK_BINARY}, log, log);
        ::close(log);
        ASSERT_GT(app_, 0);
    }

    std::string app_log() const { return read_text(temp_ / "prismdeck.log"); }

    // xdotool on the program's window, once it shows.
    std::string window_id() {
        if (window_.empty()) {
            window_ = output_of(std::string("timeout 20 ") + XDOTOOL +
                                " search --sync --onlyvisible --name '^Prismdeck$'");
            window_ = window_.substr(0, window_.find('\n'));
        }
        return window_;
    }

    void click(float x, float y, bool shift = false) {
        const std::string at = " mousemove --window " + window_id() + " " + std::to_string(std::lround(x)) + " " +
                               std::to_string(std::lround(y)) + " click 1";
        const std::string command =
            std::string(XDOTOOL) + (shift ? " keydown shift" + at + " keyup shift" : at);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::this_thread::sleep_for(300ms);
    }

    unsigned long pixel_at(int x, int y) {
        const Window window = std::stoul(window_id());
        XImage* image = XGetImage(display_.get(), window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return pixel;
    }

    fs::path temp_;
    std::string display_name_;
    std::unique_ptr<Display, DisplayCloser> display_;
    pid_t xvfb_ = -1;
    pid_t app_ = -1;
    std::string window_;
};

TEST_F(PanelsXvfbTest, SelectPadsPickAColourAndKeepAScreenshot) {
    using prismdeck::PadMode;
    using prismdeck::Rgb;
    const std::vector<prismdeck::Preset> presets{
        preset("Warm up", {{{0, 0}, {Rgb{255, 120, 0}, {}}}, {{0, 1}, {Rgb{255, 40, 0}, PadMode::toggle()}}}),
        preset("Stage", {{{0, 0}, {Rgb{255, 0, 0}, {}}},
                         {{0, 1}, {Rgb{0, 0, 255}, PadMode::toggle()}},
                         {{1, 0}, {Rgb{0, 255, 0}, PadMode::momentary()}},
                         {{2, 3}, {Rgb{255, 255, 255}, PadMode::radio(1)}},
                         {{2, 4}, {Rgb{255, 255, 0}, PadMode::radio(1)}},
                         {{3, 2}, {Rgb{0, 255, 255}, PadMode::radio(4)}}}),
        preset("50% off ## \u00ABencore\u00BB \u2014 \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC "
               "\u041A\u0438\u0440\u0438\u043B\u043B\u0438\u0446\u0430 and a name far too long for its row",
               {}),
    };
    std::ofstream(temp_ / "data" / "Prismdeck" / "presets.json") << prismdeck::presets::to_json(presets);
    std::ofstream(temp_ / "data" / "Prismdeck" / "last_preset.txt") << "Stage\n";

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    // The panels' background, once the first frame is on screen.
    for (int i = 0; i < 100 && pixel_at(450, 2) != 0x0E0E10; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(pixel_at(450, 2), 0x0E0E10u) << app_log();

    // The grid starts under the header; its first row's top is found by colour:
    // pad (0, 0) of "Stage" is red.
    int grid_top = 0;
    for (int y = 30; y < 120 && !grid_top; ++y)
        if (pixel_at(static_cast<int>(GRID_LEFT + PAD_WIDTH / 2), y) == 0xFF0000)
            grid_top = y;
    ASSERT_GT(grid_top, 0) << "pad (0, 0) is not red";
    auto pad = [&](int row, int col) {
        return std::pair{GRID_LEFT + col * (PAD_WIDTH + 6) + PAD_WIDTH / 2,
                         grid_top + row * (PAD_HEIGHT + 6) + PAD_HEIGHT * 0.7f};
    };

    auto [x1, y1] = pad(1, 1);
    click(x1, y1);
    auto [x2, y2] = pad(2, 4);
    click(x2, y2, true);

    // The swatch: under the grid, the separator and the column's heading.
    const float grid_bottom = grid_top + 8 * PAD_HEIGHT + 42;
    const float swatch_y = grid_bottom + 24 + 1 + 12 + 40;
    click(GRID_LEFT + 125, swatch_y);
    // The pop-up opens above the swatch, where there is room; a click in the
    // upper right of its square picks a strong red (a black pad starts at hue 0).
    click(GRID_LEFT + 8 + 150, swatch_y - 200);

    // Every selected pad takes the picked colour: (1, 1) and (1, 3) were black.
    const auto [x, y] = pad(1, 1);
    unsigned long picked = 0;
    for (int i = 0; i < 100 && picked == 0; ++i) {
        std::this_thread::sleep_for(100ms);
        picked = pixel_at(static_cast<int>(x), static_cast<int>(y));
    }
    EXPECT_GT(picked >> 16 & 0xFF, 200u) << "red\n" << app_log();
    const auto [x3, y3] = pad(1, 3);
    EXPECT_EQ(pixel_at(static_cast<int>(x3), static_cast<int>(y3)), picked);

    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-panels.png";
    const std::string import = std::string(IMPORT) + " -window root '" + screenshot.string() + "'";
    EXPECT_EQ(std::system(import.c_str()), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);
}

}  // namespace
