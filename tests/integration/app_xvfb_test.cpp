// The real program on a private X server: its window's size and minimum, a
// screenshot kept in the build folder, a clean exit when the window is closed
// the way a window manager closes it, and the restored board on the virtual
// controller's LEDs.

// GoogleTest and the harness first: Xlib's macros (None, Bool, Status) would
// break their headers.
#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/x_server.hpp"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace prismdeck::testing;

struct WindowSize {
    int width{}, height{};
    bool operator==(const WindowSize&) const = default;
};

void PrintTo(const WindowSize& size, std::ostream* os) {
    *os << size.width << "x" << size.height;
}

class XvfbTest : public ProgramOnXvfb {
protected:
    WindowSize size_of(Window window) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display(), window, &attributes);
        return {attributes.width, attributes.height};
    }
};

TEST_F(XvfbTest, OpensAtItsSizeKeepsItsMinimumAndEndsWhenClosed) {
    start_app();
    const auto window = find_window();
    ASSERT_TRUE(window) << app_log();
    EXPECT_EQ(size_of(*window), (WindowSize{900, 820}));

    // The window's background, #0E0E10, once the first frame is on screen.
    ASSERT_TRUE(eventually([&] { return pixel_at(display(), *window, 450, 2) == 0x0E0E10; }, 20s)) << app_log();
    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-xvfb.png";
    EXPECT_EQ(take_screenshot(*x_, screenshot), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);

    XResizeWindow(display(), *window, 100, 100);
    XSync(display(), False);
    eventually([&] { return size_of(*window) == WindowSize{720, 640}; }, 10s);
    EXPECT_EQ(size_of(*window), (WindowSize{720, 640}));

    request_close(display(), *window);
    const auto status = app_->wait(20s);
    ASSERT_TRUE(status) << "still running after the close request\n" << app_log();
    ASSERT_TRUE(WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app_log();
}

TEST_F(XvfbTest, WithoutADisplayItSaysWhyAndExitsWithOne) {
    start_app({{"DISPLAY", std::nullopt}});
    const auto status = app_->wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(("\n" + app_log()).find("\nError: "), std::string::npos) << app_log();
}

// The pads line of the controller's LED dump: 64 RRGGBB, row by row.
std::vector<std::string> dump_pads(VirtualController& controller) {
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
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    VirtualController controller;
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
    EXPECT_TRUE(eventually([&] { return (pads = dump_pads(controller)) == expected; }, 20s))
        << "last dump: " << ::testing::PrintToString(pads) << "\n" << app_log();

    request_close(display(), *window);
    const auto status = app_->wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app_log();
}

// The scene buttons, turned on in settings.json: the program reads it at
// start, lights the button of the restored preset, and a scene press chooses
// the other preset, remembered as the last one.
TEST_F(XvfbTest, SceneButtonsTurnedOnInTheSettingsChoosePresets) {
    JackServer jack;
    PRISMDECK_REQUIRE_JACK(jack);
    VirtualController controller;
    ASSERT_TRUE(controller.error().empty()) << controller.error();
    ASSERT_TRUE(controller.wait_for("ready"));

    fs::create_directories(data_folder());
    std::ofstream(data_folder() / "presets.json")
        << R"([{"name":"Other","grid":[[[9,9,9]]],"modes":[["Static"]]},)"
        << R"({"name":"Stage","grid":[[[255,0,0]]],"modes":[["Static"]]}])";
    std::ofstream(data_folder() / "last_preset.txt") << "Stage\n";
    std::ofstream(data_folder() / "settings.json") << R"({"scene_buttons": true})";

    // The scene buttons' lights, top to bottom, from the controller's dump.
    const auto scene_leds = [&] {
        controller.command("dump");
        const auto line = controller.wait_for("buttons", 2s);
        std::string lights;
        if (line)
            for (const char c : line->substr(7))
                if (c != ' ')
                    lights += c;
        return lights.size() == 16 ? lights.substr(8) : lights;
    };
    const auto last_preset = [&] {
        std::ifstream in(data_folder() / "last_preset.txt");
        std::string name;
        std::getline(in, name);
        return name;
    };

    start_app();
    const auto window = find_window();
    ASSERT_TRUE(window) << app_log();
    std::string lights;
    EXPECT_TRUE(eventually([&] { return (lights = scene_leds()) == "01000000"; }, 20s))
        << "Stage's button, the second: " << lights << "\n" << app_log();

    controller.command("scene 0");
    EXPECT_TRUE(eventually([&] { return (lights = scene_leds()) == "10000000"; }, 20s)) << lights;
    EXPECT_TRUE(eventually([&] { return last_preset() == "Other"; }, 20s)) << app_log();

    request_close(display(), *window);
    const auto status = app_->wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app_log();
}

}  // namespace
