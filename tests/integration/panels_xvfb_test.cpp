// The real program on a private X server, worked with the pointer the way a
// person would: select pads, open the colour picker, pick in it. It keeps a
// screenshot of the whole screen in the build folder for people to look at,
// and one of the window with a demonstration layout, which
// scripts/screenshot.sh copies into docs/ for the README.

// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/preset_format.hpp"
#include "integration/x_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace prismdeck::testing;

constexpr const char* XDOTOOL = "/usr/bin/xdotool";

// Where the window puts things at its first size, 900 x 820 points: the
// central area's margins, the grid's gaps and the columns' places.
constexpr float GRID_LEFT = 20;
constexpr float PAD_WIDTH = (860 - 42) / 8.0f;
constexpr float PAD_HEIGHT = PAD_WIDTH / 2;

prismdeck::Preset preset(std::string name, std::vector<std::pair<prismdeck::Position, prismdeck::Pad>> pads) {
    prismdeck::Board board;
    for (const auto& [p, pad] : pads)
        board.set_pad(p.row, p.col, pad);
    return prismdeck::Preset(std::move(name), board);
}

class PanelsXvfbTest : public ProgramOnXvfb {
protected:
    void SetUp() override {
        for (const char* tool : {XDOTOOL, IMPORT})
            PRISMDECK_REQUIRE_PROGRAM(tool, "the panels are not tried under X");
        ProgramOnXvfb::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        fs::create_directories(data_folder());
    }

    // The program's window once it shows, as xdotool names it.
    std::string window_id() {
        if (!window_)
            window_ = find_window();
        return window_ ? std::to_string(*window_) : "";
    }

    void click(float x, float y, bool shift = false) {
        const std::string at = " mousemove --window " + window_id() + " " + std::to_string(std::lround(x)) + " " +
                               std::to_string(std::lround(y)) + " click 1";
        // xdotool finds the server through DISPLAY only.
        const std::string command = "DISPLAY=" + x_->name() + " " + XDOTOOL +
                                    (shift ? " keydown shift" + at + " keyup shift" : at);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::this_thread::sleep_for(300ms);
    }

    // Keys as xdotool names them ("ctrl+s"), to the window under the pointer.
    void keys(const std::string& names) {
        const std::string command = "DISPLAY=" + x_->name() + " " + XDOTOOL + " key " + names;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::this_thread::sleep_for(300ms);
    }

    // Pad (0, 0) of the preset named `name` in the file, as it is now.
    std::optional<prismdeck::Pad> saved_first_pad(const std::string& name) {
        std::ifstream in(data_folder() / "presets.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (const auto presets = prismdeck::presets::from_json(text))
            for (const prismdeck::Preset& p : *presets)
                if (p.name == name)
                    return p.to_board().pad(0, 0);
        return std::nullopt;
    }

    unsigned long pixel_at(int x, int y) {
        return window_id().empty() ? 0 : prismdeck::testing::pixel_at(display(), *window_, x, y);
    }

    // Waits for the first frame, then finds the top of the grid, under the
    // header, by the colour of pad (0, 0); zero when it is not there.
    int find_grid_top(unsigned long first_pad) {
        // The panels' background, once the first frame is on screen.
        eventually([&] { return pixel_at(450, 2) == 0x0E0E10; });
        for (int y = 30; y < 120; ++y)
            if (pixel_at(static_cast<int>(GRID_LEFT + PAD_WIDTH / 2), y) == first_pad)
                return y;
        return 0;
    }

    // A point inside the pad, below its behaviour's letter.
    static std::pair<float, float> pad(int grid_top, int row, int col) {
        return {GRID_LEFT + col * (PAD_WIDTH + 6) + PAD_WIDTH / 2,
                grid_top + row * (PAD_HEIGHT + 6) + PAD_HEIGHT * 0.7f};
    }

    // Where the buttons are along the line x = `x`, from `top` down to the
    // window's bottom: the first and last row of each run of the buttons'
    // colour (ImGui's button blue over the window's background).
    std::vector<std::pair<int, int>> buttons_down(int x, int top) {
        XWindowAttributes attributes;
        if (window_id().empty() || !XGetWindowAttributes(display(), *window_, &attributes) ||
            top >= attributes.height)
            return {};
        XImage* image = XGetImage(display(), *window_, x, top, 1, attributes.height - top, AllPlanes, ZPixmap);
        if (!image)
            return {};
        auto near = [](unsigned long channel, int value) { return std::abs(static_cast<int>(channel) - value) <= 3; };
        std::vector<std::pair<int, int>> runs;
        for (int y = top; y < attributes.height; ++y) {
            const unsigned long pixel = XGetPixel(image, 0, y - top);
            const bool button =
                near(pixel >> 16 & 0xFF, 0x22) && near(pixel >> 8 & 0xFF, 0x44) && near(pixel & 0xFF, 0x6E);
            if (button && (runs.empty() || runs.back().second != y - 1))
                runs.push_back({y, y});
            else if (button)
                runs.back().second = y;
        }
        XDestroyImage(image);
        return runs;
    }

    // The names in the preset file, as it is now.
    std::vector<std::string> saved_names() {
        std::ifstream in(data_folder() / "presets.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> names;
        if (const auto presets = prismdeck::presets::from_json(text))
            for (const prismdeck::Preset& p : *presets)
                names.push_back(p.name);
        return names;
    }

    std::optional<Window> window_;
};

// A preset name in four scripts, the one the issue asks to see.
const std::string SCRIPTS_NAME =
    "\u65E5\u672C\u8A9E \u2014 \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u2014 "
    "\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u2014 \u2713";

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
    std::ofstream(data_folder() / "presets.json") << prismdeck::presets::to_json(presets);
    std::ofstream(data_folder() / "last_preset.txt") << "Stage\n";

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    // Pad (0, 0) of "Stage" is red.
    const int grid_top = find_grid_top(0xFF0000);
    ASSERT_GT(grid_top, 0) << "pad (0, 0) is not red\n" << app_log();
    const auto pad = [&](int row, int col) { return PanelsXvfbTest::pad(grid_top, row, col); };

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
    eventually([&] { return (picked = pixel_at(static_cast<int>(x), static_cast<int>(y))) != 0; });
    EXPECT_GT(picked >> 16 & 0xFF, 200u) << "red\n" << app_log();
    const auto [x3, y3] = pad(1, 3);
    EXPECT_EQ(pixel_at(static_cast<int>(x3), static_cast<int>(y3)), picked);

    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-panels.png";
    EXPECT_EQ(take_screenshot(*x_, screenshot), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);
}

// A layout as someone might paint one for a set: a rainbow of static pads, a
// row of toggles, a radio group and momentary pads (shown unlit, a fifth of
// their colour, as no controller has pressed them), one toggle selected.
TEST_F(PanelsXvfbTest, ShowsADemonstrationLayoutForTheReadme) {
    using prismdeck::PadMode;
    using prismdeck::Rgb;
    // Diagonal stripes round the colour wheel, from red.
    constexpr Rgb RAINBOW[] = {{255, 0, 0},   {255, 110, 0}, {255, 220, 0}, {0, 220, 60},
                               {0, 200, 200}, {0, 90, 255},  {130, 0, 255}, {255, 0, 170}};
    std::vector<std::pair<prismdeck::Position, prismdeck::Pad>> pads;
    for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 8; ++col)
            pads.push_back({{row, col}, {RAINBOW[(row + col) % 8], {}}});
    for (int col = 0; col < 8; ++col)
        pads.push_back({{5, col}, {Rgb{255, 170, 0}, PadMode::toggle()}});
    for (int col = 0; col < 4; ++col)
        pads.push_back({{6, col}, {Rgb{0, 120, 255}, PadMode::radio(0)}});
    for (int col = 4; col < 8; ++col)
        pads.push_back({{6, col}, {Rgb{0, 255, 90}, PadMode::momentary()}});
    for (int col = 0; col < 8; ++col)
        pads.push_back({{7, col}, {Rgb{255, 255, 255}, {}}});
    const std::vector<prismdeck::Preset> presets{
        preset("Live set", std::move(pads)),
        preset("Rehearsal", {{{0, 0}, {Rgb{255, 0, 0}, {}}}}),
        preset("Ambient", {{{0, 0}, {Rgb{0, 0, 255}, {}}}}),
    };
    std::ofstream(data_folder() / "presets.json") << prismdeck::presets::to_json(presets);
    std::ofstream(data_folder() / "last_preset.txt") << "Live set\n";

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    const int grid_top = find_grid_top(0xFF0000);
    ASSERT_GT(grid_top, 0) << "pad (0, 0) is not red\n" << app_log();
    const auto [x, y] = pad(grid_top, 5, 2);
    click(x, y);

    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-screenshot.png";
    EXPECT_EQ(take_screenshot(*x_, screenshot, *window_), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);
}

// At the smallest size every column fits: the preset column, narrower, keeps
// each row's "×" at the row's end, where a click deletes the preset. Keeps
// prismdeck-720x640.png in the build folder.
TEST_F(PanelsXvfbTest, AtTheSmallestSizeTheLastRowsCrossIsThereAndDeletes) {
    using prismdeck::PadMode;
    using prismdeck::Rgb;
    std::vector<std::pair<prismdeck::Position, prismdeck::Pad>> pads;
    for (int col = 0; col < 8; ++col) {
        pads.push_back({{0, col}, {Rgb{255, 0, 0}, {}}});
        pads.push_back({{1, col}, {Rgb{255, 170, 0}, PadMode::toggle()}});
        pads.push_back({{2, col}, {Rgb{0, 120, 255}, PadMode::radio(1)}});
    }
    const std::vector<prismdeck::Preset> presets{preset(SCRIPTS_NAME, std::move(pads)), preset("Live", {})};
    std::ofstream(data_folder() / "presets.json") << prismdeck::presets::to_json(presets);
    std::ofstream(data_folder() / "last_preset.txt") << SCRIPTS_NAME << "\n";

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    const int grid_top = find_grid_top(0xFF0000);
    ASSERT_GT(grid_top, 0) << "pad (0, 0) is not red\n" << app_log();

    // What a window manager does when the user makes the window as small as it goes.
    XResizeWindow(display(), *window_, 720, 640);
    XFlush(display());
    // The preset column ends 20 points from the window's edge, and so do
    // the rows' "×" ("Save" above them is greyed, with nothing typed).
    constexpr int CROSS_X = 720 - 20 - 28 + 4;
    std::vector<std::pair<int, int>> buttons;
    ASSERT_TRUE(eventually([&] { return (buttons = buttons_down(CROSS_X, grid_top)).size() == 2; }))
        << buttons.size() << " buttons where two \"\u00D7\" should be\n" << app_log();

    // A radio pad selected, so that every column shows its controls: the
    // grid focused with Tab, (0, 0) selected by the first arrow, then down
    // to (2, 0). The grid is smaller at this size; the header takes the
    // click that gives the window the keyboard.
    click(300, 20);
    keys("Tab Down Down Down");
    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-720x640.png";
    EXPECT_EQ(take_screenshot(*x_, screenshot, *window_), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);

    const auto [top, bottom] = buttons.back();
    EXPECT_GE(bottom - top + 1, 24) << "the whole button, 26 points high";
    click(CROSS_X, (top + bottom) / 2.0f);
    std::vector<std::string> names;
    EXPECT_TRUE(eventually([&] { return (names = saved_names()).size() == 1; })) << app_log();
    EXPECT_EQ(names, std::vector<std::string>{SCRIPTS_NAME}) << "the last row, \"Live\", is gone";
}

// The window at four sizes, from the smallest to a maximised full HD one,
// with a radio pad selected so that every column shows all it has: the
// behaviour column's buttons down to group 8 whole above the status line.
// Keeps prismdeck-at-WxH.png of each in the build folder for people to look
// at; the rectangles of every control are checked in the frame tests
// (AtEverySizeTheColumnsShowWholeAndTheGridTakesWhatIsLeft).
TEST_F(PanelsXvfbTest, AtFourSizesTheColumnsShowWhole) {
    using prismdeck::PadMode;
    using prismdeck::Rgb;
    std::vector<std::pair<prismdeck::Position, prismdeck::Pad>> pads;
    for (int col = 0; col < 8; ++col) {
        pads.push_back({{0, col}, {Rgb{255, 0, 0}, PadMode::radio(7)}});
        pads.push_back({{1, col}, {Rgb{255, 170, 0}, PadMode::toggle()}});
    }
    std::vector<prismdeck::Preset> presets{preset("Live", std::move(pads))};
    for (const char* name : {"Warm up", "Stage", "Encore", "Ambient", "Rehearsal", "Late"})
        presets.push_back(preset(name, {}));
    std::ofstream(data_folder() / "presets.json") << prismdeck::presets::to_json(presets);
    std::ofstream(data_folder() / "last_preset.txt") << "Live\n";

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    ASSERT_TRUE(eventually([&] { return pixel_at(450, 2) == 0x0E0E10; })) << app_log();
    click(300, 20);
    keys("Tab Down");  // the grid, then pad (0, 0): a radio pad of group 8

    struct Size {
        int width, height;
    };
    for (const Size size : {Size{720, 640}, Size{900, 820}, Size{1270, 990}, Size{1920, 1080}}) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(name);
        XResizeWindow(display(), *window_, size.width, size.height);
        XFlush(display());
        // Group 8's button, selected, at the behaviour column's right end:
        // the column starts 20 + 250 points and a gap in (the gap narrower
        // below 776 points), and is 190 wide.
        const float gap = size.width >= 776 ? 28 : 28 * (296.0f - (776 - size.width)) / 296;
        const int group_8_x = static_cast<int>(20 + 250 + gap + 190 - 6);
        const unsigned long selected = 0x0F87FA;  // ImGui's pressed-button blue
        int group_8_bottom = 0;
        EXPECT_TRUE(eventually([&] {
            XWindowAttributes attributes;
            XGetWindowAttributes(display(), *window_, &attributes);
            if (attributes.width != size.width || attributes.height != size.height)
                return false;
            group_8_bottom = 0;
            for (int y = attributes.height - 1; y > 100 && !group_8_bottom; --y)
                if (pixel_at(group_8_x, y) == selected)
                    group_8_bottom = y;
            return group_8_bottom > 0;
        })) << "no selected group 8 button\n" << app_log();
        EXPECT_LT(group_8_bottom, size.height - 26) << "above the status line";

        const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / ("prismdeck-at-" + name + ".png");
        EXPECT_EQ(take_screenshot(*x_, screenshot, *window_), 0);
        EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);
    }
}

// A preset named in four scripts, shown in the list and, once loaded, in the
// status line, with fonts found for the characters DejaVu Sans lacks (CJK
// from the fallback fonts scripts/install-deps.sh installs). Keeps
// prismdeck-scripts.png in the build folder for people to look at: ImGui
// neither shapes Arabic nor orders right-to-left text, the glyphs are there.
TEST_F(PanelsXvfbTest, DrawsANameInFourScripts) {
    const std::vector<prismdeck::Preset> presets{preset(SCRIPTS_NAME, {{{0, 0}, {prismdeck::Rgb{255, 0, 0}, {}}}}),
                                                 preset("Live", {})};
    std::ofstream(data_folder() / "presets.json") << prismdeck::presets::to_json(presets);

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    ASSERT_TRUE(eventually([&] { return pixel_at(450, 2) == 0x0E0E10; })) << app_log();
    // The two rows' "×" at the preset column's right edge, 756 points from
    // the left (the columns take 736 of the central area's 860).
    constexpr int CROSS_X = 20 + 736 - 28 + 4;
    std::vector<std::pair<int, int>> buttons;
    ASSERT_TRUE(eventually([&] { return (buttons = buttons_down(CROSS_X, 300)).size() == 2; })) << app_log();
    const auto [top, bottom] = buttons[0];
    click(20 + 736 - 240 + 40, (top + bottom) / 2.0f);  // on the name: loads it
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(data_folder() / "last_preset.txt");
        std::string line;
        return std::getline(in, line) && line == SCRIPTS_NAME;
    })) << app_log();

    const fs::path screenshot = fs::path(PRISMDECK_BUILD_DIR) / "prismdeck-scripts.png";
    EXPECT_EQ(take_screenshot(*x_, screenshot, *window_), 0);
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 0u);
}

// The editor's keys through the real window and keyboard: Delete clears the
// selected pad, Ctrl+S saves the board over the active preset, Ctrl+Z takes
// that save back (the file holds the old preset again) and Ctrl+Q ends the
// program as the tray's Quit does.
TEST_F(PanelsXvfbTest, CtrlSSavesOverTheActivePresetCtrlZTakesItBackCtrlQQuits) {
    using prismdeck::Rgb;
    const std::vector<prismdeck::Preset> presets{preset("Live", {{{0, 0}, {Rgb{255, 0, 0}, {}}}}),
                                                 preset("Other", {})};
    std::ofstream(data_folder() / "presets.json") << prismdeck::presets::to_json(presets);
    std::ofstream(data_folder() / "last_preset.txt") << "Live\n";

    start_app();
    ASSERT_FALSE(window_id().empty()) << app_log();
    const int grid_top = find_grid_top(0xFF0000);
    ASSERT_GT(grid_top, 0) << "pad (0, 0) is not red\n" << app_log();
    const auto [x, y] = pad(grid_top, 0, 0);
    click(x, y);
    keys("Delete");
    const auto shown = [&] { return pixel_at(static_cast<int>(x), static_cast<int>(y)); };
    ASSERT_TRUE(eventually([&] { return shown() == 0; })) << "pad (0, 0) was not cleared\n" << app_log();
    EXPECT_EQ(saved_first_pad("Live")->color, (Rgb{255, 0, 0})) << "not saved yet";

    keys("ctrl+s");
    EXPECT_TRUE(eventually([&] { return saved_first_pad("Live")->color == Rgb{0, 0, 0}; })) << app_log();
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"Other", "Live"}));

    keys("ctrl+z");
    EXPECT_TRUE(eventually([&] { return saved_names() == std::vector<std::string>{"Live", "Other"}; }))
        << "the old preset back in its place\n" << app_log();
    EXPECT_EQ(saved_first_pad("Live")->color, (Rgb{255, 0, 0}));
    EXPECT_EQ(shown(), 0u) << "the board stays as it was saved";

    keys("ctrl+q");
    const auto status = app_->wait(20s);
    ASSERT_TRUE(status) << "still running after Ctrl+Q\n" << app_log();
    ASSERT_TRUE(WIFEXITED(*status)) << app_log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app_log();
}

}  // namespace
