#include "platform/fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_truetype.h>
#include "core/deleter.hpp"
#include "ui/theme.hpp"

namespace prismdeck::platform {

namespace {

constexpr const char* FONT_FAMILY = "DejaVu Sans";
using theme::NORMAL_SIZE;
using theme::SMALL_SIZE;
using theme::TITLE_SIZE;

// What the window draws by itself beyond printable ASCII: the delete
// buttons' "×", the ellipsis of names cut off, and the replacement
// character, which ImGui draws for every character the atlas lacks.
constexpr std::array<char32_t, 3> OWN_CHARACTERS{0x00D7, 0x2026, 0xFFFD};

// The title is only ever "PRISMDECK". The atlas keeps a pointer.
constexpr std::array<ImWchar, 3> TITLE_RANGES{0x0020, 0x007E, 0};

using ConfigPtr = std::unique_ptr<FcConfig, Deleter<FcConfigDestroy>>;
using PatternPtr = std::unique_ptr<FcPattern, Deleter<FcPatternDestroy>>;
using FontSetPtr = std::unique_ptr<FcFontSet, Deleter<FcFontSetDestroy>>;

// A configuration of our own, dropped after the look-up.
ConfigPtr load_config() {
    return ConfigPtr(FcInitLoadConfigAndFonts());
}

// The pattern fonts are matched against: the main family, with the
// defaults and the user's configuration (language, style) applied.
PatternPtr main_pattern(FcConfig* config, const char* family) {
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>(family)));
    if (!pattern)
        return nullptr;
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    return pattern;
}

// Whether ImGui's rasteriser can draw the font: TrueType or CFF outlines,
// not bitmaps, and not a colour font (emoji as pictures), whose glyphs it
// would draw empty.
bool drawable(FcPattern* font) {
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch)
        return false;
    const std::string_view kind(reinterpret_cast<const char*>(format));
    FcBool color = FcFalse;
    FcPatternGetBool(font, FC_COLOR, 0, &color);
    return (kind == "TrueType" || kind == "CFF") && !color;
}

std::optional<std::pair<std::string, int>> file_of(FcPattern* font) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
        return std::nullopt;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // The upper bits name an instance of a variable font; ImGui draws its default one.
    return std::pair{std::string(reinterpret_cast<const char*>(file)), index & 0xFFFF};
}

// Face `index` of a font file as ImGui's rasteriser (stb_truetype) reads
// it; none when it cannot, so that the atlas never gets a font it would
// fail on.
std::optional<stbtt_fontinfo> open_face(const FontFile& file, int index) {
    if (file.size() == 0 || file.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int offset = stbtt_GetFontOffsetForIndex(file.data(), index);
    stbtt_fontinfo info{};
    if (offset < 0 || !stbtt_InitFont(&info, file.data(), offset))
        return std::nullopt;
    return info;
}

// ImGui glyph ranges (pairs of first and last, then 0) for sorted characters.
std::vector<ImWchar> to_ranges(const std::vector<char32_t>& sorted) {
    std::vector<ImWchar> ranges;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1)
            ++j;
        ranges.push_back(static_cast<ImWchar>(sorted[i]));
        ranges.push_back(static_cast<ImWchar>(sorted[j]));
        i = j + 1;
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace

FontFile::FontFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            data_ = static_cast<std::uint8_t*>(mapped);
            size_ = static_cast<std::size_t>(info.st_size);
        }
    }
    ::close(fd);
}

FontFile::FontFile(FontFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FontFile& FontFile::operator=(FontFile&& other) noexcept {
    if (this != &other) {
        FontFile gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FontFile::~FontFile() {
    if (data_)
        ::munmap(data_, size_);
}

namespace {

std::optional<std::string> match_file(FcConfig* config, const char* family) {
    const PatternPtr pattern = main_pattern(config, family);
    if (!pattern)
        return std::nullopt;
    FcResult result = FcResultNoMatch;
    const PatternPtr match(FcFontMatch(config, pattern.get(), &result));
    if (!match || !drawable(match.get()))
        return std::nullopt;
    const auto file = file_of(match.get());
    return file ? std::optional(file->first) : std::nullopt;
}

}  // namespace

std::optional<std::string> find_font_file(const char* family) {
    const ConfigPtr config = load_config();
    return config ? match_file(config.get(), family) : std::nullopt;
}

struct FontSet::Lookup {
    ConfigPtr config;  // kept for the fallbacks until the build that took it ends
    std::optional<std::string> main;
};

std::unique_ptr<FontSet::Lookup> FontSet::look_up() {
    auto lookup = std::make_unique<Lookup>();
    lookup->config = load_config();
    if (lookup->config)
        lookup->main = match_file(lookup->config.get(), FONT_FAMILY);
    return lookup;
}

void FontSet::look_up_early() {
    if (main_looked_up_ || early_.valid())
        return;
    try {
        early_ = std::async(std::launch::async, &FontSet::look_up);
    } catch (const std::system_error&) {
        // No thread to spare: the first build looks for itself.
    }
}

FontSet::~FontSet() = default;

FontSet::FontSet() : used_(0x10000, false) {
    auto own = [this](char32_t c) {
        used_[c] = true;
        ++count_;
    };
    for (char32_t c = 0x20; c < 0x7F; ++c)
        own(c);
    for (const char32_t c : OWN_CHARACTERS)
        own(c);
}

bool FontSet::use(std::string_view utf8) {
    bool fresh = false;
    const char* text = utf8.data();
    const char* end = text + utf8.size();
    while (text < end) {
        unsigned int c = 0;
        // The decoding ImGui draws by: U+FFFD for invalid bytes and for
        // characters beyond what its 16-bit characters hold.
        text += std::max(ImTextCharFromUtf8(&c, text, end), 1);
        if (c > 0xFFFF)
            c = 0xFFFD;
        if (c < 0x20 || c == 0x7F || used_[c])
            continue;
        used_[c] = true;
        ++count_;
        fresh = true;
    }
    return fresh;
}

int FontSet::face_number(const Face& face) {
    for (std::size_t i = 0; i < faces_.size(); ++i)
        if (faces_[i].path == face.path && faces_[i].index == face.index)
            return static_cast<int>(i);
    faces_.push_back(face);
    return static_cast<int>(faces_.size() - 1);
}

FontSet::Found FontSet::find_fallbacks(const std::vector<char32_t>& missing, std::unique_ptr<Lookup> lookup) {
    Found found;
    std::vector<char32_t> left = missing;
    // Fonts in the order fontconfig prefers them as stand-ins for the main
    // one (the user's language and configuration count), each kept only
    // where it adds characters to those before it.
    if (!lookup)
        lookup = std::make_unique<Lookup>(Lookup{load_config(), std::nullopt});
    FcConfig* config = lookup->config.get();
    const PatternPtr pattern = config ? main_pattern(config, FONT_FAMILY) : nullptr;
    FcResult result = FcResultNoMatch;
    const FontSetPtr sorted(pattern ? FcFontSort(config, pattern.get(), FcTrue, nullptr, &result) : nullptr);
    for (int i = 0; sorted && i < sorted->nfont && !left.empty(); ++i) {
        FcPattern* font = sorted->fonts[i];
        FcCharSet* charset = nullptr;
        if (!drawable(font) || FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch)
            continue;
        const bool adds = std::ranges::any_of(left, [&](char32_t c) { return FcCharSetHasChar(charset, c); });
        const auto file = adds ? file_of(font) : std::nullopt;
        if (!file)
            continue;
        // What fontconfig says the font has, the rasteriser must find too.
        const FontFile bytes(file->first);
        const auto face = open_face(bytes, file->second);
        if (!face)
            continue;
        std::erase_if(left, [&](char32_t c) {
            if (!FcCharSetHasChar(charset, c) || stbtt_FindGlyphIndex(&*face, static_cast<int>(c)) == 0)
                return false;
            found.emplace_back(c, Face{file->first, file->second});
            return true;
        });
    }
    for (const char32_t c : left)
        found.emplace_back(c, std::nullopt);
    return found;
}

void FontSet::search(std::vector<char32_t> missing, std::unique_ptr<Lookup> lookup) {
    if (search_.valid())
        return;  // the next build after it ends asks again for what is still missing
    try {
        search_ = std::async(std::launch::async,
                             [missing = std::move(missing), lookup = std::move(lookup), wake = wake_]() mutable {
                                 Found found = find_fallbacks(missing, std::move(lookup));
                                 if (wake)
                                     wake();
                                 return found;
                             });
    } catch (const std::system_error&) {
        // No thread to spare: they stay U+FFFD, and are asked for again by the next build.
    }
}

void FontSet::take(Found found) {
    for (const auto& [c, face] : found)
        source_[c] = face ? face_number(*face) : NO_FONT;
}

bool FontSet::found() {
    if (!search_.valid() || search_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    take(search_.get());
    return true;
}

bool FontSet::wait_for_search() {
    if (!search_.valid())
        return false;
    take(search_.get());
    return true;
}

LoadedFonts FontSet::build(ImFontAtlas& atlas, float pixels_per_point) {
    LoadedFonts loaded;
    atlas.Clear();
    // The texture is as tall as the glyphs need, not the next power of two.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    // The first time, the main font; its configuration serves for the
    // fallbacks of this build, and is dropped with it, so that the font list
    // does not stay in memory for the life of the program.
    std::unique_ptr<Lookup> lookup;
    if (!main_looked_up_) {
        main_looked_up_ = true;
        lookup = early_.valid() ? early_.get() : look_up();
        faces_.insert(faces_.begin(), Face{lookup->main.value_or(""), 0});
    }

    FontFile main_file(faces_.front().path);
    if (const auto main_face = open_face(main_file, 0)) {
        // Characters not looked up yet: the main font's if it has them;
        // the others are looked for once in the other fonts.
        std::vector<char32_t> missing;
        for (char32_t c = 0; c < used_.size(); ++c) {
            if (!used_[c] || source_.contains(c))
                continue;
            if (stbtt_FindGlyphIndex(&*main_face, static_cast<int>(c)) != 0)
                source_[c] = 0;
            else
                missing.push_back(c);
        }
        if (!missing.empty())
            search(std::move(missing), std::move(lookup));

        // The characters in use by the face that draws them, in order.
        std::vector<std::vector<char32_t>> characters(faces_.size());
        for (const auto& [c, face] : source_)
            if (face != NO_FONT && uses(c))
                characters[static_cast<std::size_t>(face)].push_back(c);

        // Each face: its file's bytes and its ranges. A fallback file that
        // is gone or damaged now leaves its characters to U+FFFD.
        struct Part {
            std::size_t file;
            int index;
            std::size_t ranges;
        };
        std::vector<Part> parts;
        loaded.files.push_back(std::move(main_file));
        for (std::size_t face = 0; face < faces_.size(); ++face) {
            if (characters[face].empty())
                continue;
            std::size_t file = 0;
            if (face > 0) {
                FontFile bytes(faces_[face].path);
                if (!open_face(bytes, faces_[face].index))
                    continue;
                file = loaded.files.size();
                loaded.files.push_back(std::move(bytes));
            }
            parts.push_back({file, faces_[face].index, loaded.ranges.size()});
            loaded.ranges.push_back(to_ranges(characters[face]));
        }

        auto add = [&](float points, const Part& part, const ImWchar* ranges, bool merge) {
            const FontFile& file = loaded.files[part.file];
            ImFontConfig config;
            // Data the atlas does not own it copies, whole, for every size:
            // megabytes for a CJK font. So it is handed over as if owned,
            // and taken back below: `loaded.files` keeps the mapped bytes,
            // which ImGui only reads.
            config.FontDataOwnedByAtlas = true;
            config.FontNo = part.index;
            config.MergeMode = merge;
            return atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.data()), static_cast<int>(file.size()),
                                              points * pixels_per_point, &config, ranges);
        };
        // The main font, then the others merged into it, at one size.
        auto add_all = [&](float points) {
            ImFont* font = add(points, parts.front(), loaded.ranges[parts.front().ranges].data(), false);
            for (std::size_t i = 1; i < parts.size(); ++i)
                add(points, parts[i], loaded.ranges[parts[i].ranges].data(), true);
            return font;
        };
        // ASCII is always in use, so the main font comes first.
        if (!parts.empty() && parts.front().file == 0) {
            ImFont* normal = add_all(NORMAL_SIZE);
            loaded.fonts.title = add(TITLE_SIZE, parts.front(), TITLE_RANGES.data(), false);
            loaded.fonts.small = add_all(SMALL_SIZE);
            for (ImFontConfig& config : atlas.ConfigData)
                config.FontDataOwnedByAtlas = false;  // never freed by the atlas
            loaded.system_font = normal && loaded.fonts.title && loaded.fonts.small && atlas.Build();
        }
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

std::optional<std::string> FontSet::font_of(char32_t c) const {
    const auto found = source_.find(c);
    if (!uses(c) || found == source_.end() || found->second == NO_FONT)
        return std::nullopt;
    return faces_[static_cast<std::size_t>(found->second)].path;
}

LoadedFonts load_fonts(ImFontAtlas& atlas, float pixels_per_point, std::string_view text) {
    FontSet set;
    set.use(text);
    LoadedFonts loaded = set.build(atlas, pixels_per_point);
    if (set.wait_for_search())
        loaded = set.build(atlas, pixels_per_point);
    return loaded;
}

}  // namespace prismdeck::platform
