// The real program on a private X server: its window's size and minimum, a
// screenshot kept in the build folder, a clean exit when the window is closed
// the way a window manager closes it, and the restored board on the virtual
// controller's LEDs.

// GoogleTest and the harness first: Xlib's macros (None, Bool, Status) would
// break their headers.
#include <gtest/gtest.h>

#include "integration/harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* XVFB = "/usr/bin/Xvfb";
constexpr const char* IMPORT = "/usr/bin/import";

// Polls `done` until it holds or `timeout` passes; true if it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The current environment with some variables replaced or removed (an empty
// value removes).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        bool changed = false;
        for (const auto& change : changes)
            changed = changed || change.first == name;
        if (!changed)
            env.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty())
            env.push_back(name + "=" + value);
    return env;
}

// The caller's ASAN_OPTIONS with one more option.
std::string asan_options_with(const std::string& option) {
    const char* current = std::getenv("ASAN_OPTIONS");
    return current && *current ? std::string(current) + ":" + option : option;
}

// A child process whose output goes to a file; killed if still running when
// the handle goes.
class Process {
public:
    // `extra_fd`, if given, becomes the child's file descriptor 3.
    Process(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log,
            int extra_fd = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (extra_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
        std::vector<char*> args, envp;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> env_copy = env;
        for (auto& entry : env_copy)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    ~Process() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The wait status once the process has ended, none while it runs.
    std::optional<int> poll() {
        if (!status_ && pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
        }
        return status_;
    }

    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        wait_until([&] { return poll().has_value(); }, timeout);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct DisplayCloser {
    void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};

struct WindowSize {
    int width{}, height{};
    bool operator==(const WindowSize&) const = default;
};

void PrintTo(const WindowSize& size, std::ostream* os) {
    *os << size.width << "x" << size.height;
}

class XvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(XVFB, X_OK) != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string_view(ci) == "true")
                FAIL() << XVFB << " is missing; scripts/install-deps.sh installs it";
            GTEST_SKIP() << XVFB << " is missing (apt-get install xvfb); the window is not tested";
        }

        char pattern[] = "/tmp/prismdeck-xvfb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
        fs::create_directories(temp_ / "home");
        fs::create_directories(temp_ / "data");

        // The server picks a free display itself and writes its number once
        // it accepts connections.
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        xvfb_ = std::make_unique<Process>(
            std::vector<std::string>{XVFB, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            environment_with({}), temp_ / "xvfb.log", ready[1]);
        close(ready[1]);
        std::string number;
        char c = 0;
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_text(temp_ / "xvfb.log");
        display_name_ = ":" + number;
        display_.reset(XOpenDisplay(display_name_.c_str()));
        ASSERT_NE(display_, nullptr);
    }

    void TearDown() override {
        app_.reset();
        display_.reset();
        xvfb_.reset();
        if (!temp_.empty())
            fs::remove_all(temp_);
    }

    fs::path data_folder() const { return temp_ / "data" / "Prismdeck"; }

    // `overrides` win over the test's own settings; an empty value removes.
    void start_app(const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
        std::vector<std::pair<std::string, std::string>> env{
            {"DISPLAY", display_name_},
            {"WAYLAND_DISPLAY", ""},
            // Never the developer's own presets.
            {"HOME", (temp_ / "home").string()},
            {"XDG_DATA_HOME", (temp_ / "data").string()},
            // No session bus, so no tray: closing the window ends the program.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_ / "no-bus").string()},
            // In sanitizer builds: Mesa's shader compiler leaks two small blocks
            // and is unloaded when the window closes, so by the time
            // LeakSanitizer reports them no suppression can name their code.
            // The headless tests check the window code and the fonts for leaks.
            {"ASAN_OPTIONS", asan_options_with("detect_leaks=0")},
        };
        for (const auto& override : overrides) {
            std::erase_if(env, [&](const auto& entry) { return entry.first == override.first; });
            env.push_back(override);
        }
        app_ = std::make_unique<Process>(std::vector<std::string>{PRISMDECK_BINARY}, environment_with(env),
                                         temp_ / "prismdeck.log");
        ASSERT_TRUE(app_->started());
    }

    std::string app_log() const { return read_text(temp_ / "prismdeck.log"); }

    // The top-level window titled "Prismdeck", once mapped. No window manager
    // runs, so top-level windows are the root's own children.
    std::optional<Window> find_window() {
        std::optional<Window> found;
        wait_until(
            [&] {
                Window root = 0, parent = 0;
                Window* children = nullptr;
                unsigned count = 0;
                if (!XQueryTree(display_.get(), DefaultRootWindow(display_.get()), &root, &parent, &children, &count))
                    return false;
                for (unsigned i = 0; i < count && !found; ++i) {
                    char* name = nullptr;
                    XWindowAttributes attributes;
                    if (XFetchName(display_.get(), children[i], &name) && name &&
                        std::string_view(name) == "Prismdeck" &&
                        XGetWindowAttributes(display_.get(), children[i], &attributes) &&
                        attributes.map_state == IsViewable)
                        found = children[i];
                    if (name)
                        XFree(name);
                }
                if (children)
                    XFree(children);
                return found.has_value();
            },
            20s);
        return found;
    }

    WindowSize size_of(Window window) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display_.get(), window, &attributes);
        return {attributes.width, attributes.height};
    }

    unsigned long pixel_at(Window window, int x, int y) {
        XImage* image = XGetImage(display_.get(), window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return pixel;
    }

    // What a window manager sends when the user clicks the close button.
    void request_close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_.get(), "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_.get(), "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_.get(), window, False, NoEventMask, &event);
        XFlush(display_.get());
    }

    fs::path temp_;
    std::string display_name_;
    std::unique_ptr<Process> xvfb_;
    std::unique_ptr<Display, DisplayCloser> display_;
    std::unique_ptr<Process> app_;
};

TEST_F(XvfbTest, OpensAtItsSizeKeepsItsMinimumAndEndsWhenClosed) {
    start_app();
    const auto window = find_window();
    ASSERT_TRUE(window) << app_log();
    EXPECT_EQ(size_of(*window), (WindowSize{900, 820}));

    // The window's background, #0E0E10, once the first frame is on screen.
    ASSERT_TRUE(wait_until([&] { return pixel_at(*window, 450, 2) == 0x0E0E10; }, 20s)) << app_log();
    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-xvfb.png";
    const std::string import =
        std::string(IMPORT) + " -display " + display_name_ + " -window root '" + screenshot.string() + "'";
    EXPECT_EQ(std::system(import.c_str()), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);

    XResizeWindow(display_.get(), *window, 100, 100);
    XSync(display_.get(), False);
    wait_until([&] { return size_of(*window) == WindowSize{720, 640}; }, 10s);
    EXPECT_EQ(size_of(*window), (WindowSize{720, 640}));

    request_close(*window);
    const auto status = app_->wait_for_exit(20s);
    ASSERT_TRUE(status) << "still running after the close request\n" << app_log();
    ASSERT_TRUE(WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app_log();
}

TEST_F(XvfbTest, WithoutADisplayItSaysWhyAndExitsWithOne) {
    start_app({{"DISPLAY", ""}});
    const auto status = app_->wait_for_exit(20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(("\n" + app_log()).find("\nError: "), std::string::npos) << app_log();
}

// The pads line of the controller's LED dump: 64 RRGGBB, row by row.
std::vector<std::string> dump_pads(prismdeck::testing::VirtualController& controller) {
    controller.command("dump");
    const auto line = controller.wait_for("pads", 2s);
    std::vector<std::string> pads;
    if (!line)
        return pads;
    std::istringstream words(line->substr(4));
    for (std::string word; words >> word;)
        pads.push_back(word);
    return pads;
}

TEST_F(XvfbTest, TheControllerShowsTheBoardRestoredFromTheDataFolder) {
    prismdeck::testing::JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    prismdeck::testing::VirtualController controller;
    ASSERT_TRUE(controller.error().empty()) << controller.error();
    ASSERT_TRUE(controller.wait_for("ready"));

    fs::create_directories(data_folder());
    std::ofstream(data_folder() / "presets.json")
        << R"([{"name":"Other","grid":[[[9,9,9]]],"modes":[["Static"]]},)"
        << R"({"name":"Stage","grid":[[[255,0,0],[0,0,255]],[[0,255,0]]],"modes":[["Static","Toggle"],["Static"]]}])";
    std::ofstream(data_folder() / "last_preset.txt") << "Stage\n";

    std::vector<std::string> expected(64, "000000");
    expected[0] = "FF0000";  // (0, 0) Static red
    expected[1] = "000033";  // (0, 1) Toggle blue, unlit: a fifth
    expected[8] = "00FF00";  // (1, 0) Static green

    start_app();
    const auto window = find_window();
    ASSERT_TRUE(window) << app_log();
    std::vector<std::string> pads;
    EXPECT_TRUE(wait_until([&] { return (pads = dump_pads(controller)) == expected; }, 20s))
        << "last dump: " << ::testing::PrintToString(pads) << "\n" << app_log();

    request_close(*window);
    const auto status = app_->wait_for_exit(20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app_log();
}

}  // namespace
