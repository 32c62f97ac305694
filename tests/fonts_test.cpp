#include "platform/fonts.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "process.hpp"

namespace prismdeck::platform {
namespace {

using testing::in_ci;

TEST(FontsTest, SystemFontAtTheWindowsThreeSizesScaledForTheScreen) {
    if (!find_font_file("DejaVu Sans")) {
        if (in_ci())
            FAIL() << "no font found; scripts/install-deps.sh installs fonts-dejavu-core";
        GTEST_SKIP() << "no system font (apt-get install fonts-dejavu-core)";
    }
    struct Case {
        float pixels_per_point;
        float normal, title, small;  // in pixels
    };
    for (const Case& c : {Case{1.0f, 15, 18, 10}, Case{2.0f, 30, 36, 20}}) {
        SCOPED_TRACE(c.pixels_per_point);
        ImFontAtlas atlas;
        const LoadedFonts loaded = load_fonts(atlas, c.pixels_per_point);
        ASSERT_TRUE(loaded.system_font);
        ASSERT_TRUE(atlas.IsBuilt());
        ASSERT_EQ(atlas.Fonts.Size, 3);
        EXPECT_EQ(atlas.Fonts[0]->FontSize, c.normal) << "the first font is ImGui's default";
        ASSERT_NE(loaded.fonts.title, nullptr);
        ASSERT_NE(loaded.fonts.small, nullptr);
        EXPECT_EQ(loaded.fonts.title->FontSize, c.title);
        EXPECT_EQ(loaded.fonts.small->FontSize, c.small);
        // Preset names beyond ASCII show as typed in the normal and small fonts.
        for (ImFont* font : {atlas.Fonts[0], loaded.fonts.small})
            for (ImWchar letter : {ImWchar(0x00E9), ImWchar(0x0416), ImWchar(0x03A9)})  // é, Ж, Ω
                EXPECT_NE(font->FindGlyphNoFallback(letter), nullptr) << std::hex << letter;
    }
}

TEST(FontsTest, WithoutAnyFontTheBuiltInOneIsUsed) {
    // A fontconfig configuration that lists no font folders at all.
    const auto config = std::filesystem::temp_directory_path() / "prismdeck-no-fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?><fontconfig></fontconfig>\n";
    const char* previous = std::getenv("FONTCONFIG_FILE");
    const std::string saved = previous ? previous : "";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);

    ImFontAtlas atlas;
    const LoadedFonts loaded = load_fonts(atlas, 2.0f);

    if (previous)
        setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    else
        unsetenv("FONTCONFIG_FILE");
    std::filesystem::remove(config);
    EXPECT_FALSE(loaded.system_font);
    EXPECT_EQ(loaded.fonts.title, nullptr);
    EXPECT_EQ(loaded.fonts.small, nullptr);
    ASSERT_TRUE(atlas.IsBuilt());
    ASSERT_EQ(atlas.Fonts.Size, 1);
    EXPECT_EQ(atlas.Fonts[0]->FontSize, 26.0f) << "the built-in 13-pixel font, scaled for the screen";
}

}  // namespace
}  // namespace prismdeck::platform
