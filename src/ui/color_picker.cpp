/*
 * Converts between 8-bit sRGB colours and hue, saturation and value, and draws the square and the
 * hue bar that edit them. `show` starts from the HSV it kept for the given colour, or converts the
 * colour afresh, lets the pointer change it, draws both controls and returns a colour only while
 * one of them is worked. The kept pair in `last` carries hue and saturation from frame to frame
 * where the bytes cannot, as in black or grey. The meshes get their colours from the same `to_rgb`
 * that makes the result, so what is shown and what is picked agree.
 */
#include "ui/color_picker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ui/theme.hpp"

namespace prismdeck {

namespace {

// Points per side of the square's mesh and along the hue bar.
constexpr int MESH_POINTS = 25;
// 25 points make 24 cells, four to each sixth of the hue circle, so red, yellow, green, cyan, blue
// and magenta each fall exactly on a point of the bar.
constexpr int MESH_CELLS = MESH_POINTS - 1;

constexpr float HANDLE_RADIUS = 6.0f;
constexpr float HUE_HANDLE_WIDTH = 6.0f;
constexpr float HUE_HANDLE_ROUNDING = 2.0f;
constexpr float HANDLE_OUTLINE = 2.0f;
constexpr ImU32 EDGE_COLOR = IM_COL32(255, 255, 255, 40);

float clamp01(float x) noexcept {
    // Also turns NaN into 0, so no input can push a channel out of range.
    return x > 0.0f ? std::min(x, 1.0f) : 0.0f;
}

// Rounded, not cut off, so a byte that went through the float conversions comes back as itself
// even if it returns as 199.999.
std::uint8_t to_byte(float encoded) noexcept {
    return static_cast<std::uint8_t>(std::lround(clamp01(encoded) * 255.0f));
}

ImU32 to_u32(Rgb color) {
    return IM_COL32(color.r, color.g, color.b, 255);
}

// The pointer while the last item is held down, the frame of its release
// included, so that the release position counts too.
bool last_item_held() {
    return ImGui::IsItemActive() || ImGui::IsItemDeactivated();
}

// A 1-point line on the inside of the rectangle's edge.
void inner_edge(ImDrawList* draw, ImVec2 min, ImVec2 max) {
    draw->AddRect({min.x + 0.5f, min.y + 0.5f}, {max.x - 0.5f, max.y - 0.5f}, EDGE_COLOR, 0.0f, 0, 1.0f);
}

// Saturation grows to the right and value upwards, so row 0 of the points is the black bottom
// edge. ImGui blends the colours between the points.
void saturation_value_mesh(ImDrawList* draw, ImVec2 min, ImVec2 max, float hue) {
    const float width = max.x - min.x;
    const float height = max.y - min.y;
    // Must match what is written below exactly: 24 * 24 * 6 = 3456 indices and 25 * 25 = 625
    // vertices.
    draw->PrimReserve(MESH_CELLS * MESH_CELLS * 6, MESH_POINTS * MESH_POINTS);
    // Read after the reservation, which may start a new vertex range.
    const unsigned base = draw->_VtxCurrentIdx;
    // The font texture's white pixel leaves the vertex colours as they are.
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    for (int i = 0; i < MESH_POINTS; ++i) {
        for (int j = 0; j < MESH_POINTS; ++j) {
            const float s = static_cast<float>(j) / MESH_CELLS;
            const float v = static_cast<float>(i) / MESH_CELLS;
            draw->PrimWriteVtx({min.x + s * width, max.y - v * height}, uv, to_u32(to_rgb({hue, s, v, 1.0f})));
        }
    }
    auto at = [base](int i, int j) { return static_cast<ImDrawIdx>(base + i * MESH_POINTS + j); };
    // Two triangles per cell, sharing the diagonal from (i, j + 1) to (i + 1, j).
    for (int i = 0; i < MESH_CELLS; ++i) {
        for (int j = 0; j < MESH_CELLS; ++j) {
            for (ImDrawIdx index : {at(i, j), at(i, j + 1), at(i + 1, j), at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)})
                draw->PrimWriteIdx(index);
        }
    }
}

// The points come in pairs, top then bottom, so point i has the vertices 2 * i and 2 * i + 1 after
// the base.
void hue_mesh(ImDrawList* draw, ImVec2 min, ImVec2 max) {
    const float width = max.x - min.x;
    draw->PrimReserve(MESH_CELLS * 6, MESH_POINTS * 2);
    const unsigned base = draw->_VtxCurrentIdx;
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    for (int i = 0; i < MESH_POINTS; ++i) {
        const float hue = static_cast<float>(i) / MESH_CELLS;
        const ImU32 color = to_u32(to_rgb({hue, 1.0f, 1.0f, 1.0f}));
        draw->PrimWriteVtx({min.x + hue * width, min.y}, uv, color);
        draw->PrimWriteVtx({min.x + hue * width, max.y}, uv, color);
    }
    auto top = [base](int i) { return static_cast<ImDrawIdx>(base + 2 * i); };
    auto bottom = [base](int i) { return static_cast<ImDrawIdx>(base + 2 * i + 1); };
    for (int i = 0; i < MESH_CELLS; ++i) {
        for (ImDrawIdx index : {top(i), top(i + 1), bottom(i), top(i + 1), bottom(i), bottom(i + 1)})
            draw->PrimWriteIdx(index);
    }
}

}  // namespace

float srgb_to_linear(float encoded) noexcept {
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float linear) noexcept {
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

// Hue and saturation are worked out in linear light, and the value is encoded back to sRGB. For
// 255, 128, 0 the green is about 0.216 in linear light, which gives a hue of 0.036, where the
// plain bytes would give 0.084.
Hsv to_hsv(Rgb color) noexcept {
    const float r = srgb_to_linear(color.r / 255.0f);
    const float g = srgb_to_linear(color.g / 255.0f);
    const float b = srgb_to_linear(color.b / 255.0f);
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float delta = max - min;

    float hue = 0.0f;
    // A grey has no hue; it keeps 0, and the division by zero is avoided.
    if (delta > 0.0f) {
        if (max == r)
            hue = (g - b) / delta;
        else if (max == g)
            hue = (b - r) / delta + 2.0f;
        else
            hue = (r - g) / delta + 4.0f;
        hue /= 6.0f;
        // Reds leaning to blue come out negative: 255, 0, 128 gives about -0.036, which becomes
        // 0.964.
        if (hue < 0.0f)
            hue += 1.0f;
        // A tiny negative hue plus 1 can round to exactly 1, which this turns back into 0.
        if (hue >= 1.0f)
            hue -= 1.0f;
    }
    const float saturation = max > 0.0f ? delta / max : 0.0f;
    return {hue, saturation, linear_to_srgb(max), 1.0f};
}

// The way back from `to_hsv`. Hue 0.25 at full saturation and value is sector 1.5, so i = 1 and f
// = 0.5; q is 0.5 in linear light, and the result is 188, 255, 0.
Rgb to_rgb(Hsv color) noexcept {
    const float s = clamp01(color.s);
    const float v = srgb_to_linear(clamp01(color.v));
    const float sector = clamp01(color.h) * 6.0f;
    const int i = static_cast<int>(sector) % 6;  // a full turn is red again
    const float f = sector - std::floor(sector);
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));

    auto encode = [](float r, float g, float b) {
        return Rgb{to_byte(linear_to_srgb(r)), to_byte(linear_to_srgb(g)), to_byte(linear_to_srgb(b))};
    };
    switch (i) {
        case 0: return encode(v, t, p);
        case 1: return encode(q, v, p);
        case 2: return encode(p, v, t);
        case 3: return encode(p, q, v);
        case 4: return encode(t, p, v);
        default: return encode(v, p, q);
    }
}

// Has to agree with the layout in `show`, because `picker_popup` sizes its window by it.
ImVec2 ColorPicker::size() {
    return {SQUARE_SIZE, SQUARE_SIZE + ImGui::GetStyle().ItemSpacing.y + HUE_BAR_HEIGHT};
}

std::optional<Rgb> ColorPicker::show(Rgb current) {
    // Converting black afresh would give hue 0 and saturation 0, and the handles would jump there
    // in the middle of a drag. A colour that differs from the last result came from elsewhere and
    // is converted anew.
    Hsv hsv = last && last->first == current ? last->second : to_hsv(current);
    const ImGuiIO& io = ImGui::GetIO();
    const bool pointer_known = ImGui::IsMousePosValid(&io.MousePos);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    bool worked = false;

    // ImGui's hit rectangles leave out their right and bottom edges; these
    // take them in, so that a click on the right edge is full saturation and
    // one on the bottom edge is black.
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    const ImVec2 square_min = ImGui::GetCursorScreenPos();
    const ImVec2 square_max{square_min.x + SQUARE_SIZE, square_min.y + SQUARE_SIZE};
    ImGui::InvisibleButton("saturation_value", {SQUARE_SIZE + 1, SQUARE_SIZE + 1});
    if (last_item_held()) {
        worked = true;
        // Without a known pointer position the values stay, but the control still counts as
        // worked.
        if (pointer_known) {
            hsv.s = clamp01((io.MousePos.x - square_min.x) / SQUARE_SIZE);
            hsv.v = clamp01((square_max.y - io.MousePos.y) / SQUARE_SIZE);
        }
    }
    if (ImGui::IsItemVisible()) {
        // With the hue from before this frame's hue bar: it shows from the next frame.
        saturation_value_mesh(draw, square_min, square_max, hsv.h);
        inner_edge(draw, square_min, square_max);
        const Rgb color = to_rgb(hsv);
        const ImVec2 center{square_min.x + hsv.s * SQUARE_SIZE, square_max.y - hsv.v * SQUARE_SIZE};
        draw->AddCircleFilled(center, HANDLE_RADIUS, to_u32(color));
        draw->AddCircle(center, HANDLE_RADIUS, theme::label_ink(color), 0, HANDLE_OUTLINE);
    }

    const ImVec2 bar_min{square_min.x, square_max.y + spacing.y};
    const ImVec2 bar_max{bar_min.x + SQUARE_SIZE, bar_min.y + HUE_BAR_HEIGHT};
    // Set by hand, as the square's button is a point taller than the square and would push the bar
    // down by one.
    ImGui::SetCursorScreenPos(bar_min);
    ImGui::InvisibleButton("hue", {SQUARE_SIZE + 1, HUE_BAR_HEIGHT});
    if (last_item_held()) {
        worked = true;
        if (pointer_known)
            hsv.h = clamp01((io.MousePos.x - bar_min.x) / SQUARE_SIZE);
    }
    if (ImGui::IsItemVisible()) {
        hue_mesh(draw, bar_min, bar_max);
        inner_edge(draw, bar_min, bar_max);
        const float x = bar_min.x + hsv.h * SQUARE_SIZE;
        // Stroked outside the handle's edge, so it frames the hue under it.
        const float half = HUE_HANDLE_WIDTH / 2 + HANDLE_OUTLINE / 2;
        // The 2-point line is centred 4 points from the handle's middle and covers 3 to 5, just
        // outside the 6-point handle.
        draw->AddRect({x - half, bar_min.y - HANDLE_OUTLINE / 2}, {x + half, bar_max.y + HANDLE_OUTLINE / 2},
                      theme::label_ink(to_rgb({hsv.h, 1.0f, 1.0f, 1.0f})), HUE_HANDLE_ROUNDING + HANDLE_OUTLINE / 2, 0,
                      HANDLE_OUTLINE);
    }

    const Rgb result = to_rgb(hsv);
    // Kept on every call, worked or not. When the next frame passes this result back in, the drag
    // goes on from the unrounded HSV.
    last = std::pair{result, hsv};
    return worked ? std::optional(result) : std::nullopt;
}

}  // namespace prismdeck
