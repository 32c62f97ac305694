// Preset names as the window shows and searches them: on one line, cut off
// where they would not fit, and matched by what a filter holds.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

namespace prismdeck {

// The name on one line: a line break or any other control character (only
// a hand-edited preset file holds them) shows as U+FFFD instead of moving
// the rest of the name out of its row.
std::string one_line(std::string_view name);

// `text` from `pos`, cut off with an ellipsis where it would pass `max_x`.
// Drawn as given, never formatted or searched for "##". Needs a current
// ImGui frame.
void text_with_ellipsis(ImDrawList* draw, ImVec2 pos, float max_x, ImU32 color, std::string_view text);

// Whether `name` holds `part`, ASCII letters matched whatever their case.
// Other letters match only as typed: folding them would need the Unicode
// tables, and a filter of a few presets' names does well without.
bool contains_ignoring_case(std::string_view name, std::string_view part);

}  // namespace prismdeck
