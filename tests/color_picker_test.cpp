#include "ui/color_picker.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "drawn.hpp"

namespace prismdeck {
namespace {

constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};
constexpr Rgb RED{255, 0, 0};
constexpr Rgb GREEN{0, 255, 0};
constexpr Rgb BLUE{0, 0, 255};

TEST(ColorConversionTest, HsvToRgb) {
    struct Case {
        const char* name;
        Hsv hsv;
        Rgb rgb;
    };
    const Case cases[] = {
        // The corners and edges of the square: saturation across, value up.
        {"top-right at hue 0", {0, 1, 1}, RED},
        {"top-right at hue 1/3", {1.0f / 3, 1, 1}, GREEN},
        {"top-right at hue 2/3", {2.0f / 3, 1, 1}, BLUE},
        {"top-right at hue 1, a full turn", {1, 1, 1}, RED},
        {"top-left", {0.4f, 0, 1}, WHITE},
        {"bottom-right", {0.4f, 1, 0}, BLACK},
        {"bottom-left", {0, 0, 0}, BLACK},
        {"bottom edge", {0.7f, 0.5f, 0}, BLACK},
        // The value is sRGB-encoded: half of it is the 8-bit half, not half the light.
        {"grey at a fifth of the value", {0.2f, 0, 0.2f}, {51, 51, 51}},
        // Saturation mixes in linear light: half of it lifts the other
        // channels to half of red's light, well above half its code value.
        {"half saturated red", {0, 0.5f, 1}, {255, 188, 188}},
        {"out of range is limited", {2, 3, -1}, BLACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_rgb(c.hsv), c.rgb);
    }
}

TEST(ColorConversionTest, RgbToHsv) {
    struct Case {
        const char* name;
        Rgb rgb;
        Hsv hsv;
    };
    const Case cases[] = {
        {"black: hue 0, saturation 0", BLACK, {0, 0, 0, 1}},
        {"white", WHITE, {0, 0, 1, 1}},
        {"red", RED, {0, 1, 1, 1}},
        {"green", GREEN, {1.0f / 3, 1, 1, 1}},
        {"blue", BLUE, {2.0f / 3, 1, 1, 1}},
        {"magenta wraps below 1", {255, 0, 255}, {5.0f / 6, 1, 1, 1}},
        {"grey keeps its code value as value", {51, 51, 51}, {0, 0, 0.2f, 1}},
        // Hue from linear light: 128 of green is a fifth of full light, not half.
        {"orange", {255, 128, 0}, {0.2158605f / 6, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Hsv hsv = to_hsv(c.rgb);
        EXPECT_NEAR(hsv.h, c.hsv.h, 1e-5);
        EXPECT_NEAR(hsv.s, c.hsv.s, 1e-5);
        EXPECT_NEAR(hsv.v, c.hsv.v, 1e-5);
        EXPECT_EQ(hsv.a, 1.0f);
    }
}

TEST(ColorConversionTest, EveryGreyAndEveryLevelOfThePrimariesComesBack) {
    for (int level = 0; level < 256; ++level) {
        const auto c = static_cast<std::uint8_t>(level);
        for (const Rgb color : {Rgb{c, c, c}, Rgb{c, 0, 0}, Rgb{0, c, 0}, Rgb{0, 0, c}}) {
            SCOPED_TRACE(::testing::PrintToString(color));
            EXPECT_EQ(to_rgb(to_hsv(color)), color);
        }
    }
}

TEST(ColorConversionTest, TheTransferFunctionsAreInverse) {
    for (int level = 0; level < 256; ++level) {
        const float encoded = level / 255.0f;
        EXPECT_NEAR(linear_to_srgb(srgb_to_linear(encoded)), encoded, 1e-6) << level;
    }
    EXPECT_NEAR(srgb_to_linear(0.5f), 0.2140411f, 1e-6);
    EXPECT_NEAR(linear_to_srgb(0.0031308f), 0.0404499f, 1e-6);  // where the straight part ends
}

// The picker alone in a window of its own, driven frame by frame the way
// the colour column drives it: each frame's colour is the last one picked.
class PickerFrames : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = {400, 400};
        io.DeltaTime = 1.0f / 60;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    // One frame; the pad takes what the picker returns, as the window does.
    std::optional<Rgb> frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({400, 400});
        ImGui::Begin("picker", nullptr, ImGuiWindowFlags_NoDecoration);
        origin_ = ImGui::GetCursorScreenPos();
        const std::optional<Rgb> picked = picker_.show(current_);
        ImGui::End();
        ImGui::Render();
        if (picked)
            current_ = *picked;
        return picked;
    }

    // A point of the square by saturation and value, or of the hue bar by hue.
    ImVec2 square(float s, float v) const {
        return {origin_.x + s * ColorPicker::SQUARE_SIZE, origin_.y + (1 - v) * ColorPicker::SQUARE_SIZE};
    }
    ImVec2 hue_bar(float h) const {
        return {origin_.x + h * ColorPicker::SQUARE_SIZE,
                origin_.y + ColorPicker::size().y - ColorPicker::HUE_BAR_HEIGHT / 2};
    }

    std::optional<Rgb> press(ImVec2 point) {
        ImGui::GetIO().MousePos = point;
        ImGui::GetIO().MouseDown[0] = true;
        return frame();
    }
    std::optional<Rgb> move(ImVec2 point) {
        ImGui::GetIO().MousePos = point;
        return frame();
    }
    std::optional<Rgb> release() {
        ImGui::GetIO().MouseDown[0] = false;
        return frame();
    }

    Rgb current_;
    ColorPicker picker_;
    ImVec2 origin_;

private:
    ImGuiContext* context_ = nullptr;
};

TEST_F(PickerFrames, ClicksOnTheSquarePickItsCornersAndDragsStopAtItsEdges) {
    struct Case {
        const char* name;
        float s, v;
        Rgb picked;
    };
    const Case cases[] = {
        {"top-right", 1, 1, RED},
        {"top-left", 0, 1, WHITE},
        {"bottom-left", 0, 0, BLACK},
        {"bottom edge", 0.6f, 0, BLACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current_ = RED;  // hue 0
        frame();
        EXPECT_EQ(press(square(c.s, c.v)), c.picked);
        // Beyond the corner, outwards: the same colour.
        EXPECT_EQ(move(square(c.s + (c.s - 0.5f), c.v + (c.v - 0.5f))), c.picked);
        EXPECT_EQ(release(), c.picked) << "the release counts too";
        EXPECT_EQ(frame(), std::nullopt) << "nothing once the button is up";
        EXPECT_EQ(move(square(0.5f, 0.5f)), std::nullopt) << "nor while only hovering";
    }
}

TEST_F(PickerFrames, TheHueBarTurnsTheHueAndKeepsSaturationAndValue) {
    current_ = RED;
    frame();
    press(hue_bar(1.0f / 3));
    EXPECT_EQ(release(), GREEN);
    EXPECT_EQ(press(hue_bar(2.0f / 3)), BLUE);
    EXPECT_EQ(move(hue_bar(1.2f)), RED) << "dragged past the end: a full turn";
    EXPECT_EQ(move(hue_bar(-0.5f)), RED);
    release();
}

TEST_F(PickerFrames, HueAndSaturationSurviveADragThroughBlack) {
    struct Case {
        const char* name;
        Rgb start;
        ImVec2 back;  // saturation and value to drag back to
        Rgb end;
    };
    const Case cases[] = {
        {"red", RED, {1, 1}, RED},
        {"blue", BLUE, {1, 1}, BLUE},
        // Dragged down the left edge to black and back up the left edge:
        // greys have no hue, and the saturation comes from the pointer.
        {"a darker green, back at half saturation", {0, 200, 0}, {0.5f, 1}, {188, 255, 188}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        picker_ = ColorPicker{};
        current_ = c.start;
        frame();
        const Hsv start = to_hsv(c.start);
        press(square(start.s, start.v));
        EXPECT_EQ(move(square(start.s, 0)), BLACK);
        EXPECT_EQ(move(square(c.back.x, c.back.y)), c.end);
        release();
    }
}

TEST_F(PickerFrames, ABlackPadStartsAtHueZeroAndNoSaturation) {
    current_ = BLACK;
    EXPECT_EQ(frame(), std::nullopt);
    ASSERT_TRUE(picker_.last);
    EXPECT_EQ(picker_.last->first, BLACK);
    EXPECT_EQ(picker_.last->second, (Hsv{0, 0, 0, 1}));
}

TEST_F(PickerFrames, TheSquareShowsTheHueAtFullSaturationTopRightAndFadesToWhiteAndBlack) {
    // Two points in from the edges, inside the edge line: blended from the
    // mesh's points there, so near the corner's colour rather than on it.
    auto near = [](Rgb a, Rgb b) {
        return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
    };
    constexpr float IN = 2 / ColorPicker::SQUARE_SIZE;
    struct Case {
        const char* name;
        Rgb current;
        ImVec2 at;  // saturation and value, away from the handle
        Rgb shown;
    };
    const Case cases[] = {
        {"top-right, hue of red", {0, 0, 0}, {1 - IN, 1 - IN}, RED},
        {"top-right, hue of blue", {0, 0, 40}, {1 - IN, 1 - IN}, BLUE},
        {"top-left", {0, 0, 40}, {IN, 1 - IN}, WHITE},
        {"bottom", {255, 0, 0}, {0.5f, IN}, BLACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current_ = c.current;
        frame();
        const Rgb shown = color_at(square(c.at.x, c.at.y));
        EXPECT_TRUE(near(shown, c.shown)) << ::testing::PrintToString(shown);
    }
}

}  // namespace
}  // namespace prismdeck
