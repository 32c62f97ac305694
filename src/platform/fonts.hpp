// System fonts for the window: found through fontconfig, loaded into ImGui's
// font atlas at the sizes the window uses, with only the characters the
// window shows. Characters the main font lacks come from whichever installed
// fonts fontconfig finds for them, merged into the same atlas fonts; that
// search runs on a thread of its own, as it can take a good part of a second.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ui/window_system.hpp"

namespace prismdeck::platform {

// The font file fontconfig picks for `family` (its closest match when the
// family is missing), if it is a format ImGui can read.
std::optional<std::string> find_font_file(const char* family);

// A font file mapped into memory, read-only, so that only the parts the
// rasteriser reads are loaded (a CJK font is megabytes, a few glyphs of it
// are not). Empty when the file cannot be read.
class FontFile {
public:
    FontFile() = default;
    explicit FontFile(const std::string& path);
    FontFile(FontFile&& other) noexcept;
    FontFile& operator=(FontFile&& other) noexcept;
    ~FontFile();

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct LoadedFonts {
    // The font files and glyph ranges the atlas was built from. The atlas
    // reads them only while building; keep them until its input data is
    // cleared (ImFontAtlas::ClearInputData) or it is built again.
    std::vector<FontFile> files;
    std::vector<std::vector<ImWchar>> ranges;
    UiFonts fonts;
    bool system_font = false;  // false: ImGui's built-in font is all there is
};

// The characters the window shows and the font each one is drawn from. It
// starts with the window's own text (printable ASCII, "×", "…" and U+FFFD,
// which stands in for every character no font has) and grows with the text
// the window is given to show: preset names, the typed name, the status.
class FontSet {
public:
    FontSet();
    ~FontSet();

    // Starts asking fontconfig for the main font on a thread of its own, so
    // that the search overlaps other start-up work; the first build takes
    // its answer. Without it, the first build asks itself.
    void look_up_early();

    // Notes the characters of `utf8`; true when any is new, so that the
    // atlas must be built again to draw it. Characters beyond U+FFFF and
    // invalid bytes show as U+FFFD, control characters not at all.
    bool use(std::string_view utf8);
    bool uses(char32_t c) const { return c < used_.size() && used_[c]; }
    std::size_t size() const { return count_; }

    // Clears `atlas` and fills it with the normal (15 points, the default),
    // title (18) and small (10) fonts rasterised for `pixels_per_point`, each
    // with exactly the characters in use, then builds it. Characters the
    // main font lacks are looked for once in the other installed fonts, in
    // the background: until that search has ended (see found), they are left
    // out, and drawn as U+FFFD; those no font has stay so. Falls back to
    // ImGui's built-in font when no system font loads.
    LoadedFonts build(ImFontAtlas& atlas, float pixels_per_point);

    // Called, on the search's thread, when a search for characters the main
    // font lacks has ended; must be callable from any thread.
    void on_search_end(std::function<void()> wake) { wake_ = std::move(wake); }
    // Takes in the outcome of a search that has ended; true when the atlas
    // must be built again for it. Never waits.
    bool found();
    // Waits for the search under way, if any, and takes in its outcome: for
    // a caller that cannot draw again later. Whether the atlas must be built again.
    bool wait_for_search();

    // The font file `c` is drawn from, as the last build found it; none
    // when no font has it (U+FFFD stands in) or it is not in use.
    std::optional<std::string> font_of(char32_t c) const;

private:
    struct Face {
        std::string path;
        int index = 0;  // within a font collection
    };
    static constexpr int NO_FONT = -1;
    // A fontconfig configuration and the main font found with it.
    struct Lookup;

    // Each character looked for, and the face that draws it; none when no
    // font does.
    using Found = std::vector<std::pair<char32_t, std::optional<Face>>>;

    static std::unique_ptr<Lookup> look_up();
    // Looks for fonts drawing `missing` in `lookup`'s configuration (or a
    // new one). Touches nothing of a FontSet: it runs on the search's thread.
    static Found find_fallbacks(const std::vector<char32_t>& missing, std::unique_ptr<Lookup> lookup);
    // Starts the search for `missing`, unless one is under way.
    void search(std::vector<char32_t> missing, std::unique_ptr<Lookup> lookup);
    void take(Found found);
    int face_number(const Face& face);

    std::vector<bool> used_;  // by code point, U+0000 to U+FFFF
    std::size_t count_ = 0;
    bool main_looked_up_ = false;     // fontconfig is asked for the main font once
    std::future<std::unique_ptr<Lookup>> early_;
    std::vector<Face> faces_;         // the main font first, if found; then fallbacks
    std::map<char32_t, int> source_;  // character looked up -> face number or NO_FONT
    std::function<void()> wake_;
    std::future<Found> search_;       // the search under way, if valid
};

// A FontSet with the window's own text and `text` built into `atlas`, the
// search for other fonts waited for.
LoadedFonts load_fonts(ImFontAtlas& atlas, float pixels_per_point, std::string_view text = {});

}  // namespace prismdeck::platform
