/*
 * Builds ImGui font atlases from the fonts installed on the machine and checks which characters
 * end up drawable. A FontSet collects characters through use(); build() fills an atlas from the
 * main font and has other fonts searched for the rest, and a second build() after
 * wait_for_search() merges in what was found. font_of() then tells which file supplies a
 * character. Results depend on installed fonts, so tests skip, or in some cases fail in CI, where
 * a needed one is absent. Some tests redirect the process-wide FONTCONFIG_FILE variable and must
 * put it back before the next test runs.
 */
#include "platform/fonts.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <imgui.h>

#include <imgui_internal.h>
#include <unistd.h>

#include "process.hpp"

namespace prismdeck::platform {
namespace {

using testing::in_ci;

// The preset name the issue asks to see drawn.
constexpr std::string_view SCRIPTS =
    "\u65E5\u672C\u8A9E \u2014 \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u2014 "
    "\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u2014 \u2713";

// Decodes UTF-8 into code points and drops the blanks, which in SCRIPTS merely separate the words.
// The six bytes of U+65E5 U+672C give two elements.
std::u32string characters(std::string_view utf8) {
    std::u32string text;
    for (const char* c = utf8.data(); c < utf8.data() + utf8.size();) {
        unsigned code = 0;
        // The return value is the number of bytes consumed, 3 for U+65E5 and 2 for U+0395, so c
        // lands on the start of the next character.
        c += ImTextCharFromUtf8(&code, c, utf8.data() + utf8.size());
        if (code != ' ')
            text += static_cast<char32_t>(code);
    }
    return text;
}

// FONTCONFIG_FILE set to a configuration of the test's own while it lives.
class FontconfigFile {
public:
    // The process id keeps test programs running side by side from overwriting one another's file.
    // Two objects alive in one process would share the name, so a test holds one at a time, and
    // constructs it before the FontSet it is meant to affect.
    explicit FontconfigFile(std::string_view body)
        : path_(std::filesystem::temp_directory_path() / ("prismdeck-fonts-" + std::to_string(::getpid()) + ".conf")) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the variable points to it.
        std::ofstream(path_) << "<?xml version=\"1.0\"?><fontconfig>" << body << "</fontconfig>\n";
        // Copied into a string because setenv below may invalidate the pointer getenv returned.
        if (const char* previous = std::getenv("FONTCONFIG_FILE"))
            previous_ = previous;
        setenv("FONTCONFIG_FILE", path_.c_str(), 1);
    }
    // Puts the variable back before deleting the file, so it does not name a missing file in
    // between.
    ~FontconfigFile() {
        if (previous_)
            setenv("FONTCONFIG_FILE", previous_->c_str(), 1);
        else
            unsetenv("FONTCONFIG_FILE");
        std::filesystem::remove(path_);
    }

private:
    std::filesystem::path path_;
    // Empty when the variable was not set at all; the destructor then unsets it, which is not the
    // same as setting it to an empty string.
    std::optional<std::string> previous_;
};

// A build with the search for other fonts waited for, as a window gets it
// once the search has woken it.
LoadedFonts build_all(FontSet& set, ImFontAtlas& atlas, float pixels_per_point) {
    // The first build shows what the main font has and starts the search for the rest. When
    // wait_for_search() returns false there was nothing to wait for, and this first result is
    // final; otherwise the same atlas is filled again.
    LoadedFonts loaded = set.build(atlas, pixels_per_point);
    if (set.wait_for_search())
        loaded = set.build(atlas, pixels_per_point);
    return loaded;
}

// Skips the test, or fails it in CI, where no installed font draws `c`.
#define REQUIRE_FONT_FOR(c, package)                                                              \
    do {                                                                                          \
        FontSet probe;                                                                            \
        ImFontAtlas probe_atlas;                                                                  \
        probe.use(c);                                                                             \
        build_all(probe, probe_atlas, 1.0f);                                                      \
        if (!probe.font_of(characters(c).front())) {                                              \
            if (in_ci())                                                                          \
                FAIL() << "no font for " << (c) << "; scripts/install-deps.sh installs " package; \
            GTEST_SKIP() << "no font for " << (c) << " (apt-get install " package ")";            \
        }                                                                                         \
    } while (false)

TEST(FontsTest, SystemFontAtTheWindowsThreeSizesScaledForTheScreen) {
    // FAIL and GTEST_SKIP both return from the test, so the skip is reached only outside CI.
    if (!find_font_file("DejaVu Sans")) {
        if (in_ci())
            FAIL() << "no font found; scripts/install-deps.sh installs fonts-dejavu-core";
        GTEST_SKIP() << "no system font (apt-get install fonts-dejavu-core)";
    }
    struct Case {
        float pixels_per_point;
        float normal, title, small;  // in pixels
    };
    // Sizes scale with the screen: 15, 18 and 10 pixels at 1.0 become 30, 36 and 20 at 2.0.
    for (const Case& c : {Case{1.0f, 15, 18, 10}, Case{2.0f, 30, 36, 20}}) {
        SCOPED_TRACE(c.pixels_per_point);
        // A fresh atlas for each scale, so the count of three fonts below covers one load alone.
        ImFontAtlas atlas;
        // With preset names beyond ASCII in use.
        const LoadedFonts loaded = load_fonts(atlas, c.pixels_per_point, "\u00E9\u0416\u03A9");
        ASSERT_TRUE(loaded.system_font);
        ASSERT_TRUE(atlas.IsBuilt());
        ASSERT_EQ(atlas.Fonts.Size, 3);
        EXPECT_EQ(atlas.Fonts[0]->FontSize, c.normal) << "the first font is ImGui's default";
        // ASSERT rather than EXPECT, since the lines below dereference both pointers.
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
    // The value is copied before setenv can invalidate the pointer; afterwards previous serves
    // only to tell set from unset.
    const std::string saved = previous ? previous : "";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);

    ImFontAtlas atlas;
    const LoadedFonts loaded = load_fonts(atlas, 2.0f);

    // The environment is restored before the first assertion, because a failing ASSERT returns at
    // once and would leave later tests without fonts.
    if (previous)
        setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    else
        unsetenv("FONTCONFIG_FILE");
    std::filesystem::remove(config);
    EXPECT_FALSE(loaded.system_font);
    // Without a system font the title and small pointers stay null, and the atlas's only font has
    // to serve for everything.
    EXPECT_EQ(loaded.fonts.title, nullptr);
    EXPECT_EQ(loaded.fonts.small, nullptr);
    ASSERT_TRUE(atlas.IsBuilt());
    ASSERT_EQ(atlas.Fonts.Size, 1);
    EXPECT_EQ(atlas.Fonts[0]->FontSize, 26.0f) << "the built-in 13-pixel font, scaled for the screen";
}


TEST(FontsTest, TheAtlasHoldsTheWindowsOwnCharactersAndNoMore) {
    FontSet set;
    // Printable ASCII runs from 0x20 to 0x7E, which is 95 characters; the three extra ones make
    // 98.
    EXPECT_EQ(set.size(), 95u + 3) << "printable ASCII, the cross, the ellipsis and U+FFFD";
    ImFontAtlas atlas;
    const LoadedFonts loaded = build_all(set, atlas, 1.0f);
    if (!loaded.system_font)
        GTEST_SKIP() << "no system font";
    for (ImFont* font : {atlas.Fonts[0], loaded.fonts.small}) {
        for (const ImWchar c : {ImWchar('A'), ImWchar('~'), ImWchar(0x00D7), ImWchar(0x2026), ImWchar(0xFFFD)})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
        EXPECT_EQ(font->FindGlyphNoFallback(0x00E9), nullptr) << "\u00E9 is not in use";
        EXPECT_LE(font->Glyphs.Size, 98 + 1) << "and a tab, which ImGui makes of the blank";
        EXPECT_EQ(font->FallbackChar, 0xFFFD) << "what a character the atlas lacks shows as";
    }
    EXPECT_EQ(set.font_of('A'), find_font_file("DejaVu Sans"));
}

TEST(FontsTest, NewCharactersAreLookedForInOtherFontsAndOnlyThoseAreAdded) {
    REQUIRE_FONT_FOR("\u65E5", "fonts-wqy-microhei");
    FontSet set;
    // use() returns true when the set gained a character, which is the sign that the atlas has to
    // be built again.
    EXPECT_TRUE(set.use(SCRIPTS));
    EXPECT_FALSE(set.use(SCRIPTS)) << "nothing new the second time";
    EXPECT_FALSE(set.use("\n\t\x7f")) << "control characters are never drawn";
    EXPECT_FALSE(set.use("\xF0\x9F\x98\x80")) << "beyond U+FFFF: U+FFFD, already there";
    EXPECT_FALSE(set.use("\xC3")) << "a broken sequence: U+FFFD";

    ImFontAtlas atlas;
    const LoadedFonts loaded = build_all(set, atlas, 2.0f);
    ASSERT_TRUE(loaded.system_font);
    // Merging adds glyphs to an existing ImFont instead of creating another, so the count stays at
    // three however many files are read.
    ASSERT_EQ(atlas.Fonts.Size, 3) << "the fallbacks merged into the normal and small fonts";
    for (ImFont* font : {atlas.Fonts[0], loaded.fonts.small}) {
        for (const char32_t c : characters(SCRIPTS))
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << std::hex << unsigned(c);
        // Only the characters in use, not the ranges they come from.
        EXPECT_EQ(font->FindGlyphNoFallback(0x4E00), nullptr);
        EXPECT_EQ(font->FindGlyphNoFallback(0x3042), nullptr);
        EXPECT_LE(font->Glyphs.Size, static_cast<int>(set.size()) + 1);
    }
    EXPECT_EQ(loaded.fonts.title->FindGlyphNoFallback(0x65E5), nullptr) << "the title is ASCII";

    const std::optional<std::string> cjk = set.font_of(0x65E5);
    // Needed before the comparison below: an empty result would also differ from the font of 'A'
    // and let that check pass with nothing found.
    ASSERT_TRUE(cjk);
    EXPECT_NE(cjk, set.font_of('A')) << "from another font than DejaVu Sans";
    EXPECT_EQ(set.font_of(0x0395), set.font_of('A')) << "Greek, Arabic and the check mark from DejaVu Sans";
    EXPECT_EQ(set.font_of(0x0627), set.font_of('A'));
    EXPECT_EQ(set.font_of(0x2713), set.font_of('A'));
}

TEST(FontsTest, CharactersNoFontHasShowAsTheReplacementGlyph) {
    FontSet set;
    // U+0378 is unassigned: no font has it.
    EXPECT_TRUE(set.use("a\u0378b"));
    ImFontAtlas atlas;
    const LoadedFonts loaded = build_all(set, atlas, 1.0f);
    if (!loaded.system_font)
        GTEST_SKIP() << "no system font";
    // Asked after build_all, when the search has ended, so an empty answer means that no font was
    // found rather than that none has been looked for yet.
    EXPECT_FALSE(set.font_of(0x0378));
    ImFont* font = atlas.Fonts[0];
    // FindGlyphNoFallback tells whether the atlas really holds a glyph, while FindGlyph gives the
    // fallback's glyph in its place. The tests use the pair to tell a missing character from a
    // drawn one.
    EXPECT_EQ(font->FindGlyphNoFallback(0x0378), nullptr);
    ASSERT_NE(font->FindGlyph(0x0378), nullptr);
    EXPECT_EQ(font->FindGlyph(0x0378)->Codepoint, 0xFFFD);

    // Looked for once: building again asks no font for it.
    EXPECT_FALSE(set.use("\u0378"));
    ImFontAtlas again;
    EXPECT_TRUE(build_all(set, again, 1.0f).system_font);
}

TEST(FontsTest, WithoutFallbackFontsOtherScriptsShowAsTheReplacementGlyph) {
    const std::optional<std::string> dejavu = find_font_file("DejaVu Sans");
    if (!dejavu)
        GTEST_SKIP() << "no system font";
    // A configuration with DejaVu Sans's folder alone.
    const FontconfigFile config("<dir>" + std::filesystem::path(*dejavu).parent_path().string() + "</dir>");
    FontSet set;
    set.use(SCRIPTS);
    ImFontAtlas atlas;
    const LoadedFonts loaded = build_all(set, atlas, 1.0f);
    ASSERT_TRUE(loaded.system_font);
    ImFont* font = atlas.Fonts[0];
    EXPECT_EQ(font->FindGlyphNoFallback(0x65E5), nullptr);
    EXPECT_EQ(font->FindGlyph(0x65E5)->Codepoint, 0xFFFD);
    EXPECT_NE(font->FindGlyphNoFallback(0x0395), nullptr) << "Greek is DejaVu Sans's own";
    EXPECT_FALSE(set.font_of(0x65E5));
}

TEST(FontsTest, AFallbackFontGoneByTheNextBuildLeavesItsCharactersToTheReplacementGlyph) {
    REQUIRE_FONT_FOR("\u65E5", "fonts-wqy-microhei");
    // Both font paths are found under the machine's own configuration, before the narrower one
    // below replaces it.
    const std::optional<std::string> dejavu = find_font_file("DejaVu Sans");
    std::optional<std::string> cjk;
    {
        FontSet probe;
        ImFontAtlas probe_atlas;
        probe.use("\u65E5");
        build_all(probe, probe_atlas, 1.0f);
        cjk = probe.font_of(0x65E5);
    }
    ASSERT_TRUE(dejavu && cjk);
    // DejaVu Sans, and a copy of the CJK font in a folder of the test's own.
    const testing::TempFolder folder("prismdeck-fonts");
    const std::filesystem::path copy = folder.path() / std::filesystem::path(*cjk).filename();
    std::filesystem::copy_file(*cjk, copy);
    // The cachedir element sends fontconfig's cache into the temporary folder, so that no entry
    // for the copied font lands in the user's own cache.
    const FontconfigFile config("<dir>" + std::filesystem::path(*dejavu).parent_path().string() + "</dir><dir>" +
                                folder.path().string() + "</dir><cachedir>" + (folder.path() / "cache").string() +
                                "</cachedir>");
    FontSet set;
    set.use("\u65E5");
    ImFontAtlas atlas;
    ASSERT_TRUE(build_all(set, atlas, 1.0f).system_font);
    // The path has to be the copy's: it proves that the glyph comes from the file about to be
    // deleted and not from the installed original.
    EXPECT_EQ(set.font_of(0x65E5), copy.string());
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(0x65E5), nullptr);

    // The font is removed; a new character makes the atlas be built again.
    std::filesystem::remove(copy);
    // U+672C would have come from the same copy, so after the removal both the character found
    // earlier and the new one must fall back.
    EXPECT_TRUE(set.use("\u672C"));
    ImFontAtlas again;
    const LoadedFonts loaded = build_all(set, again, 1.0f);
    ASSERT_TRUE(loaded.system_font);
    for (const ImWchar c : {ImWchar(0x65E5), ImWchar(0x672C)}) {
        EXPECT_EQ(again.Fonts[0]->FindGlyphNoFallback(c), nullptr) << std::hex << c;
        EXPECT_EQ(again.Fonts[0]->FindGlyph(c)->Codepoint, 0xFFFD);
    }
    EXPECT_NE(again.Fonts[0]->FindGlyphNoFallback('A'), nullptr) << "the rest as before";
}

TEST(FontsTest, ANewCharacterShowsAsTheReplacementGlyphUntilTheSearchForItsFontEnds) {
    REQUIRE_FONT_FOR("\u65E5", "fonts-wqy-microhei");
    FontSet set;
    std::atomic<int> wakes = 0;
    // Registered before the build that starts the search, so its end cannot be missed. The counter
    // is atomic so that the callback may run on another thread than the test's.
    set.on_search_end([&] { ++wakes; });
    EXPECT_FALSE(set.found()) << "no search under way";
    set.use("\u65E5\u00E9");
    ImFontAtlas atlas;
    ASSERT_TRUE(set.build(atlas, 1.0f).system_font);
    // The main font's own characters at once; the other font's once found.
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(0x00E9), nullptr);
    EXPECT_EQ(atlas.Fonts[0]->FindGlyphNoFallback(0x65E5), nullptr);
    EXPECT_EQ(atlas.Fonts[0]->FindGlyph(0x65E5)->Codepoint, 0xFFFD);

    // True means a search was waited for; only after this is the callback's count settled and the
    // next build able to use the result.
    ASSERT_TRUE(set.wait_for_search());
    EXPECT_EQ(wakes, 1) << "the search woke the window when it ended";
    ASSERT_TRUE(set.build(atlas, 1.0f).system_font);
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(0x65E5), nullptr);
    EXPECT_FALSE(set.wait_for_search()) << "found once, not looked for again";
}

}  // namespace
}  // namespace prismdeck::platform
