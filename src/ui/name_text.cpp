#include "ui/name_text.hpp"

#include <algorithm>
#include <cfloat>

namespace prismdeck {

std::string one_line(std::string_view name) {
    std::string line;
    line.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            line += "\uFFFD";
        else
            line += c;
    }
    return line;
}

void text_with_ellipsis(ImDrawList* draw, ImVec2 pos, float max_x, ImU32 color, std::string_view text) {
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const char* begin = text.data();
    const char* end = begin + text.size();
    const float room = max_x - pos.x;
    if (font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x <= room) {
        draw->AddText(font, size, pos, color, begin, end);
        return;
    }
    const bool has_ellipsis = font->FindGlyphNoFallback(0x2026) != nullptr;
    const char* ellipsis = has_ellipsis ? "\u2026" : "...";
    const float ellipsis_width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, ellipsis).x;
    const char* cut = begin;
    font->CalcTextSizeA(size, std::max(room - ellipsis_width, 0.0f), 0.0f, begin, end, &cut);
    const float shown = font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, cut).x;
    draw->AddText(font, size, pos, color, begin, cut);
    draw->AddText(font, size, {pos.x + shown, pos.y}, color, ellipsis);
}

bool contains_ignoring_case(std::string_view name, std::string_view part) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return part.empty() || !std::ranges::search(name, part, {}, fold, fold).empty();
}

}  // namespace prismdeck
