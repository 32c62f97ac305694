// System fonts for the window: found through fontconfig, loaded into ImGui's
// font atlas at the sizes the window uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/window_system.hpp"

struct ImFontAtlas;

namespace prismdeck::platform {

// The font file fontconfig picks for `family` (its closest match when the
// family is missing), if it is a format ImGui can read.
std::optional<std::string> find_font_file(const char* family);

struct LoadedFonts {
    std::vector<std::uint8_t> file;  // the font file the atlas reads from; keep it while the atlas lives
    UiFonts fonts;
    bool system_font = false;  // false: ImGui's built-in font is all there is
};

// Clears `atlas` and fills it with the normal (15 points, the default),
// title (18) and small (10) fonts rasterised for `pixels_per_point`, then
// builds it. Falls back to ImGui's built-in font when no system font loads.
LoadedFonts load_fonts(ImFontAtlas& atlas, float pixels_per_point);

}  // namespace prismdeck::platform
