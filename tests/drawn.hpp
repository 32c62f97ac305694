// What the last ImGui frame drew, read back from its draw data: the text
// (glyph by glyph, through the font atlas) and the colour at a point.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/grid.hpp"

namespace prismdeck {

inline void PrintTo(const Rgb& c, std::ostream* os) {
    *os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

// One character as the last frame drew it: a textured quad of the font atlas.
struct DrawnGlyph {
    char32_t code{};
    ImVec2 min, max;
    ImU32 color{};
    std::string window;  // the name of the window whose draw list holds it
    int list = 0;        // that draw list's place in the frame's draw data
    int vertex = 0;      // where its quad starts in that list

    ImVec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

// Where a text was drawn: from its first glyph to its last.
struct DrawnText {
    ImVec2 min, max;
    ImU32 color{};  // of its first glyph

    ImVec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

// Every character the last frame drew, in drawing order. Blanks have no
// quad and so are not among them.
inline std::vector<DrawnGlyph> drawn_glyphs() {
    std::map<std::pair<float, float>, std::pair<char32_t, ImVec2>> by_uv;  // top-left UV -> code, bottom-right UV
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    for (const ImFont* font : atlas.Fonts)
        for (const ImFontGlyph& glyph : font->Glyphs)
            if (glyph.Visible)
                by_uv[{glyph.U0, glyph.V0}] = {glyph.Codepoint, {glyph.U1, glyph.V1}};

    std::vector<DrawnGlyph> glyphs;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList& list = *data->CmdLists[l];
        const std::string owner = list._OwnerName ? list._OwnerName : "";
        for (int v = 0; v + 3 < list.VtxBuffer.Size; ++v) {
            const ImDrawVert* q = &list.VtxBuffer[v];
            const auto found = by_uv.find({q[0].uv.x, q[0].uv.y});
            if (found == by_uv.end() || q[2].uv.x != found->second.second.x ||
                q[2].uv.y != found->second.second.y || q[1].pos.y != q[0].pos.y || q[3].pos.x != q[0].pos.x)
                continue;
            glyphs.push_back({found->second.first, q[0].pos, q[2].pos, q[0].col, owner, l, v});
            v += 3;
        }
    }
    return glyphs;
}

// Each place where `text` (blanks aside) was drawn as a whole run of
// glyphs, in a window whose name contains `window`, in drawing order.
inline std::vector<DrawnText> find_all_text(std::string_view text, std::string_view window = "") {
    std::u32string wanted;
    for (const char* c = text.data(); c < text.data() + text.size();) {
        unsigned code = 0;
        c += ImTextCharFromUtf8(&code, c, text.data() + text.size());
        if (code != ' ')
            wanted += static_cast<char32_t>(code);
    }
    const std::vector<DrawnGlyph> glyphs = drawn_glyphs();
    const float line = ImGui::GetFontSize();
    // Whether `next` goes on the run that `before` is part of: drawn right
    // after it, a little to its right on the same line.
    auto continues = [line](const DrawnGlyph& before, const DrawnGlyph& next) {
        return next.list == before.list && next.vertex == before.vertex + 4 && next.min.x >= before.min.x &&
               next.min.x - before.max.x < line && std::abs(next.center().y - before.center().y) < line / 2;
    };
    std::vector<DrawnText> found;
    for (std::size_t start = 0; start + wanted.size() <= glyphs.size() && !wanted.empty(); ++start) {
        const std::size_t end = start + wanted.size();
        bool match = glyphs[start].window.find(window) != std::string::npos &&
                     (start == 0 || !continues(glyphs[start - 1], glyphs[start])) &&
                     (end == glyphs.size() || !continues(glyphs[end - 1], glyphs[end]));
        for (std::size_t i = 0; match && i < wanted.size(); ++i)
            match = glyphs[start + i].code == wanted[i] &&
                    (i == 0 || continues(glyphs[start + i - 1], glyphs[start + i]));
        if (match)
            found.push_back({glyphs[start].min, glyphs[end - 1].max, glyphs[start].color});
    }
    return found;
}

inline std::optional<DrawnText> find_text(std::string_view text, std::string_view window = "") {
    const auto all = find_all_text(text, window);
    return all.empty() ? std::nullopt : std::optional(all.front());
}

// The characters drawn inside `min`..`max` (by their centres) in a
// window whose name contains `window`, in drawing order, as UTF-8.
inline std::string text_within(ImVec2 min, ImVec2 max, std::string_view window = "") {
    std::string text;
    for (const DrawnGlyph& g : drawn_glyphs()) {
        const ImVec2 c = g.center();
        const bool inside = c.x >= min.x && c.x <= max.x && c.y >= min.y && c.y <= max.y;
        if (inside && g.window.find(window) != std::string::npos) {
            char utf8[5] = {};
            text += ImTextCharToUtf8(utf8, g.code);
        }
    }
    return text;
}

// The colour the last frame painted at `point`, text aside: every
// untextured triangle over it blended in drawing order onto black.
inline Rgb color_at(ImVec2 point) {
    const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
    float r = 0, g = 0, b = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList& list = *data->CmdLists[l];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            const ImVec4 clip = cmd.ClipRect;
            if (point.x < clip.x || point.y < clip.y || point.x >= clip.z || point.y >= clip.w)
                continue;
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
                const ImDrawVert* v[3];
                bool solid = true;
                for (int k = 0; k < 3; ++k) {
                    v[k] = &list.VtxBuffer[cmd.VtxOffset + list.IdxBuffer[cmd.IdxOffset + i + k]];
                    solid = solid && v[k]->uv.x == white.x && v[k]->uv.y == white.y;
                }
                if (!solid)
                    continue;
                // Barycentric weights of the point in the triangle.
                const ImVec2 a = v[0]->pos, p1 = v[1]->pos, p2 = v[2]->pos;
                const float area = (p1.x - a.x) * (p2.y - a.y) - (p2.x - a.x) * (p1.y - a.y);
                if (area == 0)
                    continue;
                const float w1 = ((point.x - a.x) * (p2.y - a.y) - (p2.x - a.x) * (point.y - a.y)) / area;
                const float w2 = ((p1.x - a.x) * (point.y - a.y) - (point.x - a.x) * (p1.y - a.y)) / area;
                const float w0 = 1 - w1 - w2;
                if (w0 < 0 || w1 < 0 || w2 < 0)
                    continue;
                auto channel = [&](int shift) {
                    return (w0 * ((v[0]->col >> shift) & 0xFF) + w1 * ((v[1]->col >> shift) & 0xFF) +
                            w2 * ((v[2]->col >> shift) & 0xFF));
                };
                const float alpha = channel(IM_COL32_A_SHIFT) / 255;
                r = channel(IM_COL32_R_SHIFT) * alpha + r * (1 - alpha);
                g = channel(IM_COL32_G_SHIFT) * alpha + g * (1 - alpha);
                b = channel(IM_COL32_B_SHIFT) * alpha + b * (1 - alpha);
            }
        }
    }
    auto byte = [](float x) { return static_cast<std::uint8_t>(std::lround(x)); };
    return {byte(r), byte(g), byte(b)};
}

}  // namespace prismdeck
