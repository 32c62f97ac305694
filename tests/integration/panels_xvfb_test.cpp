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

    std::optional<Window> window_;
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

}  // namespace
