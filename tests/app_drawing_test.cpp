// What the window draws by itself, read back from ImGui's draw lists in
// headless frames (app_frames.hpp, drawn.hpp), not from pixels: the header
// with the connection state, and the pads with their fills, behaviour
// markers and outlines.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app_frames.hpp"

namespace prismdeck {
namespace {

constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};
constexpr ImU32 CONNECTED = IM_COL32(0x50, 0xC8, 0x78, 255);
constexpr ImU32 WAITING = IM_COL32(0xC8, 0x78, 0x50, 255);

Rgb rgb_of(ImU32 color) {
    return {static_cast<std::uint8_t>(color >> IM_COL32_R_SHIFT & 0xFF),
            static_cast<std::uint8_t>(color >> IM_COL32_G_SHIFT & 0xFF),
            static_cast<std::uint8_t>(color >> IM_COL32_B_SHIFT & 0xFF)};
}

// White at `alpha` over `under`, as drawn.
Rgb white_over(std::uint8_t alpha, Rgb under) {
    const float a = alpha / 255.0f;
    auto channel = [&](std::uint8_t c) { return static_cast<std::uint8_t>(std::lround(255 * a + c * (1 - a))); };
    return {channel(under.r), channel(under.g), channel(under.b)};
}

bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1;
}

// Where `text` (blanks aside) was drawn in a window whose name contains
// `window`, glyph after glyph, also as part of a longer run: the title and
// the model name are closer together than find_text's runs allow.
std::optional<DrawnText> glyphs_of(std::string_view text, std::string_view window) {
    std::u32string wanted;
    for (const char c : text)
        if (c != ' ')
            wanted += static_cast<char32_t>(c);
    const std::vector<DrawnGlyph> glyphs = drawn_glyphs();
    for (std::size_t start = 0; start + wanted.size() <= glyphs.size(); ++start) {
        bool match = glyphs[start].window.find(window) != std::string::npos;
        for (std::size_t i = 0; match && i < wanted.size(); ++i)
            match = glyphs[start + i].code == wanted[i] &&
                    (i == 0 || glyphs[start + i].vertex == glyphs[start + i - 1].vertex + 4);
        if (match)
            return DrawnText{glyphs[start].min, glyphs[start + wanted.size() - 1].max, glyphs[start].color};
    }
    return std::nullopt;
}

class DrawingTest : public AppFrames {
protected:
    void SetUp() override {
        AppFrames::SetUp();
        // Edges without anti-aliased fringes and lines drawn as plain quads,
        // so that the colour at a point is exactly what was painted there.
        ImGuiStyle& style = ImGui::GetStyle();
        style.AntiAliasedLines = false;
        style.AntiAliasedFill = false;
    }

    struct PadRect {
        ImVec2 min, max;
    };
    PadRect pad_rect(Position p) const {
        const ImVec2 c = pad_center(p);
        const GridGeometry grid = app().grid_geometry();
        return {{c.x - grid.pad_width / 2, c.y - grid.pad_height / 2},
                {c.x + grid.pad_width / 2, c.y + grid.pad_height / 2}};
    }
    App& app() const { return *shown_; }

    // The colour `inset` points inside the pad's left edge, at a height
    // where no triangle edge of the outline or the marker lies.
    Rgb left_edge(Position p, float inset) const {
        const PadRect r = pad_rect(p);
        return color_at({r.min.x + inset, r.min.y + (r.max.y - r.min.y) * 0.37f});
    }

    // The glyphs drawn inside the pad, and their colours.
    std::vector<DrawnGlyph> marker(Position p) const {
        const PadRect r = pad_rect(p);
        std::vector<DrawnGlyph> found;
        for (const DrawnGlyph& g : drawn_glyphs()) {
            const ImVec2 c = g.center();
            if (c.x > r.min.x && c.x < r.max.x && c.y > r.min.y && c.y < r.max.y)
                found.push_back(g);
        }
        return found;
    }

    void rest_pointer() { move_to({-1000, -1000}); }

    App* shown_ = nullptr;
};

using Runs = std::vector<std::pair<float, float>>;  // from, to

// The stretches painted `color` along the straight line from `a` to `b`,
// sampled every quarter point; the rest of the line must be unpainted.
Runs runs_of(Rgb color, ImVec2 a, ImVec2 b) {
    Runs runs;
    const float length = std::hypot(b.x - a.x, b.y - a.y);
    for (float t = 0; t <= length; t += 0.25f) {
        const ImVec2 p{a.x + (b.x - a.x) * t / length, a.y + (b.y - a.y) * t / length};
        const Rgb here = color_at(p);
        if (here != color) {
            EXPECT_EQ(here, BLACK) << p.x << ", " << p.y;
            continue;
        }
        if (runs.empty() || runs.back().second < t - 0.3f)
            runs.push_back({t, t});
        else
            runs.back().second = t;
    }
    return runs;
}

TEST_F(DrawingTest, TheHeaderShowsTheTitleAndFollowsTheConnection) {
    shown_ = &open();
    const auto title = glyphs_of("PRISMDECK", "/header_");
    const auto model = glyphs_of("APC mini mk2", "/header_");
    ASSERT_TRUE(title);
    ASSERT_TRUE(model);
    EXPECT_EQ(title->color, ImGui::GetColorU32(ImGuiCol_Text)) << "strong";
    EXPECT_EQ(model->color, ImGui::GetColorU32(ImGuiCol_TextDisabled)) << "weak";
    EXPECT_LT(title->max.x, model->min.x) << "the model name right of the title";
    // 18 points against the default size: capitals 18/13 as high.
    EXPECT_NEAR((title->max.y - title->min.y) / (model->max.y - model->min.y), 18.0f / 13.0f, 0.12f);

    // Unplugged, plugged in, unplugged again: every frame follows `connected`
    // the hub's news with no input at all.
    for (const bool connected : {false, true, false, true}) {
        SCOPED_TRACE(connected ? "connected" : "waiting");
        shared_->events().post(event::ConnectionChanged{connected});
        frame();
        const char* label = connected ? "Connected" : "Waiting for device";
        const auto shown = find_text(label, "/header_");
        ASSERT_TRUE(shown);
        EXPECT_FALSE(find_text(connected ? "Waiting for device" : "Connected", "/header_"));
        const ImU32 color = connected ? CONNECTED : WAITING;
        EXPECT_EQ(shown->color, color);
        EXPECT_NEAR(shown->max.x, 900 - 20, 2.0f) << "at the right margin";
        EXPECT_GT(shown->min.x, model->max.x);

        // The dot's centre, from how far its colour reaches across and
        // down; then across it through the centre: one run of the state's
        // colour 10 points wide (a filled circle of radius 5), or two thin
        // runs with nothing between them (a ring of radius 4, 1.5 points
        // wide), and nothing else around it.
        const Rgb dot = rgb_of(color);
        const ImVec2 left{shown->min.x - 30, shown->center().y};
        const Runs across = runs_of(dot, left, {shown->min.x - 1, left.y});
        ASSERT_FALSE(across.empty());
        const float x = left.x + (across.front().first + across.back().second) / 2;
        const Runs down = runs_of(dot, {x, left.y - 15}, {x, left.y + 15});
        ASSERT_FALSE(down.empty());
        const ImVec2 centre{x, left.y - 15 + (down.front().first + down.back().second) / 2};
        const Runs runs = runs_of(dot, {centre.x - 10, centre.y}, {centre.x + 10, centre.y});
        if (connected) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_NEAR(runs[0].second - runs[0].first, 10.0f, 0.75f);
        } else {
            // ImGui strokes a circle just inside its radius.
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_NEAR(runs[1].second - runs[0].first, 8.0f, 1.0f);
            EXPECT_LE(runs[0].second - runs[0].first, 1.75f);
            EXPECT_LE(runs[1].second - runs[1].first, 1.75f);
            EXPECT_GT(runs[1].first - runs[0].second, 4.5f) << "the ring's inside";
        }
        EXPECT_NEAR(centre.y, shown->center().y, 2.0f) << "centred on the row";
        // Centred in its 10-point space, a blank's width left of the label.
        EXPECT_NEAR(shown->min.x - centre.x, 8 + 5, 1.5f);
    }
}

TEST_F(DrawingTest, PadsShowTheirShownColourAndTheirMarkerInTheInkThatReads) {
    const Rgb grey{128, 128, 128};
    struct Case {
        const char* name;
        Position at;
        Pad pad;
        bool press;  // a press on the controller: lights a toggle, a held momentary, a radio pad
        Rgb fill;
        std::optional<std::string> marker;
        Rgb ink;
    };
    const Case cases[] = {
        {"static white", {0, 0}, {WHITE, {}}, false, WHITE, std::nullopt, {}},
        {"static, pressed", {0, 1}, {{255, 0, 0}, {}}, true, {255, 0, 0}, std::nullopt, {}},
        {"lit toggle", {0, 2}, {WHITE, PadMode::toggle()}, true, WHITE, "T", BLACK},
        {"unlit toggle", {0, 3}, {WHITE, PadMode::toggle()}, false, {51, 51, 51}, "T", WHITE},
        {"radio group 0", {0, 4}, {{0, 0, 255}, PadMode::radio(0)}, false, {0, 0, 51}, "R1", WHITE},
        {"lit radio group 7", {0, 5}, {{255, 255, 0}, PadMode::radio(7)}, true, {255, 255, 0}, "R8", BLACK},
        {"radio group 200", {0, 6}, {{0, 255, 255}, PadMode::radio(200)}, false, {0, 51, 51}, "R201", WHITE},
        {"held momentary", {1, 0}, {{0, 255, 0}, PadMode::momentary()}, true, {0, 255, 0}, "M", BLACK},
        {"momentary", {1, 1}, {{0, 255, 0}, PadMode::momentary()}, false, {0, 51, 0}, "M", WHITE},
        {"cleared toggle, lit", {1, 2}, {BLACK, PadMode::toggle()}, true, BLACK, "T", WHITE},
        // Luminance 128 is not above 128: white ink on mid grey.
        {"lit grey toggle", {1, 3}, {grey, PadMode::toggle()}, true, grey, "T", WHITE},
        {"lit blue toggle", {1, 4}, {{0, 0, 255}, PadMode::toggle()}, true, {0, 0, 255}, "T", WHITE},
        {"lit red toggle", {1, 5}, {{255, 0, 0}, PadMode::toggle()}, true, {255, 0, 0}, "T", WHITE},
        {"lit orange toggle", {1, 6}, {{255, 120, 0}, PadMode::toggle()}, true, {255, 120, 0}, "T", BLACK},
    };
    std::vector<std::pair<Position, Pad>> pads;
    for (const Case& c : cases)
        pads.push_back({c.at, c.pad});
    paint(pads);
    for (const Case& c : cases)
        if (c.press)
            shared_->pad_input(c.at.row, c.at.col, true);
    shown_ = &open();
    rest_pointer();

    const float size_ratio = 10.0f / ImGui::GetFontSize();  // the markers' 10 points
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(app().board.shown_color(c.at.row, c.at.col), c.fill) << "the shown-colour rule";
        EXPECT_EQ(color_at(pad_center(c.at)), c.fill);
        const std::vector<DrawnGlyph> glyphs = marker(c.at);
        std::string text;
        for (const DrawnGlyph& g : glyphs) {
            text += static_cast<char>(g.code);
            EXPECT_EQ(rgb_of(g.color), c.ink) << static_cast<char>(g.code);
        }
        EXPECT_EQ(text, c.marker.value_or(""));
        if (!glyphs.empty()) {
            // 5 points right of and 3 below the pad's corner, the glyphs'
            // own margins aside, and small.
            const PadRect r = pad_rect(c.at);
            // ImGui puts text at whole points.
            EXPECT_GE(glyphs.front().min.x, r.min.x + 5 - 1);
            EXPECT_LT(glyphs.front().min.x, r.min.x + 5 + 3);
            EXPECT_GE(glyphs.front().min.y, r.min.y + 3 - 1);
            EXPECT_LT(glyphs.back().max.y, r.min.y + 3 + 10 + 1);
            EXPECT_LT(glyphs.back().max.y - glyphs.front().min.y, 13 * size_ratio + 1);
        }
    }
}

TEST_F(DrawingTest, OutlinesShowTheSelectionAndTheHoveredPad) {
    const Rgb red{200, 0, 0};
    std::vector<std::pair<Position, Pad>> pads;
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col)
            pads.push_back({{row, col}, {red, {}}});
    paint(pads);
    shown_ = &open();
    rest_pointer();

    struct Outline {
        std::uint8_t alpha;
        float width;
    };
    const Outline plain{24, 1}, hovered{160, 2}, selected{255, 2};
    auto expect_outline = [&](Position p, Outline outline) {
        SCOPED_TRACE(::testing::PrintToString(p));
        const Rgb line = white_over(outline.alpha, red);
        EXPECT_TRUE(near(left_edge(p, 0.5f), line)) << ::testing::PrintToString(left_edge(p, 0.5f));
        EXPECT_TRUE(near(left_edge(p, 1.5f), outline.width == 2 ? line : red))
            << ::testing::PrintToString(left_edge(p, 1.5f));
        EXPECT_EQ(left_edge(p, 2.5f), red) << "inside the pad's edge, never wider";
        const PadRect r = pad_rect(p);
        EXPECT_EQ(color_at({r.min.x - 0.5f, r.min.y + (r.max.y - r.min.y) * 0.37f}), BLACK) << "never in the gap";
    };

    expect_outline({2, 2}, plain);
    move_to(pad_center({2, 2}));
    expect_outline({2, 2}, hovered);
    expect_outline({2, 3}, plain);

    click({2, 2});  // the pointer stays on it: selected wins over hovered
    expect_outline({2, 2}, selected);
    click({3, 4}, true);
    rest_pointer();
    for (const Position p : block(2, 2, 3, 4))
        expect_outline(p, selected);
    expect_outline({1, 2}, plain);
    expect_outline({4, 4}, plain);

    // Hovering a selected pad keeps it opaque; a pad beside it hovers.
    move_to(pad_center({3, 3}));
    expect_outline({3, 3}, selected);
    move_to(pad_center({3, 5}));
    expect_outline({3, 5}, hovered);
    expect_outline({3, 4}, selected);
}

}  // namespace
}  // namespace prismdeck
