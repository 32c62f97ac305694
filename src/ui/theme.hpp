// The window's look in one place: the background behind everything, the
// font sizes, and which ink reads on a pad's colour. The window system
// clears and loads fonts by it; the panels draw by it.
#pragma once

#include <imgui.h>

#include "core/grid.hpp"

namespace prismdeck::theme {

// Near black with a touch of blue: pad colours read best on black.
inline constexpr float BACKGROUND[4] = {0x0E / 255.0f, 0x0E / 255.0f, 0x10 / 255.0f, 1.0f};

// Font sizes, in points.
inline constexpr float NORMAL_SIZE = 15.0f;
inline constexpr float TITLE_SIZE = 18.0f;  // the header's "PRISMDECK"
inline constexpr float SMALL_SIZE = 10.0f;  // pad markers, headings and the status line

// Black ink on light colours, white on dark ones: for text drawn on a pad or
// on a colour swatch.
inline ImU32 label_ink(Rgb color) {
    const float luminance = 0.3f * color.r + 0.59f * color.g + 0.11f * color.b;
    return luminance > 128.0f ? IM_COL32(0, 0, 0, 255) : IM_COL32(255, 255, 255, 255);
}

}  // namespace prismdeck::theme
