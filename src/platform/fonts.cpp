#include "platform/fonts.hpp"

#include <array>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include "core/deleter.hpp"

namespace prismdeck::platform {

namespace {

constexpr const char* FONT_FAMILY = "DejaVu Sans";
constexpr float NORMAL_SIZE = 15.0f;
constexpr float TITLE_SIZE = 18.0f;
constexpr float SMALL_SIZE = 10.0f;

// Latin with its extensions, Greek, Cyrillic and general punctuation, so that
// preset names in those scripts show as typed. The atlas keeps a pointer.
constexpr std::array<ImWchar, 11> GLYPH_RANGES{
    0x0020, 0x024F,  // Basic Latin to Latin Extended-B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // General Punctuation
    0x20AC, 0x20AC,  // the euro sign
    0,
};

constexpr std::array<ImWchar, 3> TITLE_RANGES{0x0020, 0x007E, 0};

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<std::string> find_font_file(const char* family) {
    // A configuration of our own, dropped right after the look-up, so the
    // font list does not stay in memory for the life of the program.
    std::unique_ptr<FcConfig, Deleter<FcConfigDestroy>> config(FcInitLoadConfigAndFonts());
    if (!config)
        return std::nullopt;
    std::unique_ptr<FcPattern, Deleter<FcPatternDestroy>> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>(family)));
    if (!pattern)
        return std::nullopt;
    FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, Deleter<FcPatternDestroy>> match(FcFontMatch(config.get(), pattern.get(), &result));
    if (!match)
        return std::nullopt;

    FcChar8* file = nullptr;
    FcChar8* format = nullptr;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetString(match.get(), FC_FONTFORMAT, 0, &format) != FcResultMatch)
        return std::nullopt;
    // ImGui's rasteriser reads TrueType and CFF outlines, not bitmap fonts.
    const std::string_view kind(reinterpret_cast<const char*>(format));
    if (kind != "TrueType" && kind != "CFF")
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(file));
}

LoadedFonts load_fonts(ImFontAtlas& atlas, float pixels_per_point) {
    LoadedFonts loaded;
    atlas.Clear();
    // The texture is as tall as the glyphs need, not the next power of two.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    if (const auto path = find_font_file(FONT_FAMILY))
        loaded.file = read_file(*path);

    if (!loaded.file.empty() && loaded.file.size() <= static_cast<std::size_t>(INT_MAX)) {
        auto add = [&](float points, const ImWchar* ranges) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;  // `loaded.file` keeps the bytes
            return atlas.AddFontFromMemoryTTF(loaded.file.data(), static_cast<int>(loaded.file.size()),
                                              points * pixels_per_point, &config, ranges);
        };
        // The title is only ever "PRISMDECK"; the other two show preset names.
        ImFont* normal = add(NORMAL_SIZE, GLYPH_RANGES.data());
        loaded.fonts.title = add(TITLE_SIZE, TITLE_RANGES.data());
        loaded.fonts.small = add(SMALL_SIZE, GLYPH_RANGES.data());
        loaded.system_font = normal && loaded.fonts.title && loaded.fonts.small && atlas.Build();
    }

    if (!loaded.system_font) {
        atlas.Clear();
        loaded = LoadedFonts{};
        ImFontConfig config;
        config.SizePixels = 13.0f * pixels_per_point;  // the built-in font's own size
        atlas.AddFontDefault(&config);
        atlas.Build();
    }
    return loaded;
}

}  // namespace prismdeck::platform
