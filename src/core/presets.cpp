#include "core/presets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace prismdeck {

Preset::Preset(std::string name, const Board& board) : name(std::move(name)) {
    grid.reserve(GRID_SIZE);
    modes.reserve(GRID_SIZE);
    for (const auto& row : board.pads) {
        auto& colors = grid.emplace_back();
        auto& behaviours = modes.emplace_back();
        colors.reserve(GRID_SIZE);
        behaviours.reserve(GRID_SIZE);
        for (const Pad& pad : row) {
            colors.push_back(pad.color);
            behaviours.push_back(pad.mode);
        }
    }
}

Board Preset::to_board() const {
    Board board{};
    const auto rows = [](const auto& list) { return std::min<std::size_t>(list.size(), GRID_SIZE); };
    for (std::size_t r = 0; r < rows(grid); ++r) {
        for (std::size_t c = 0; c < rows(grid[r]); ++c) board.pads[r][c].color = grid[r][c];
    }
    for (std::size_t r = 0; r < rows(modes); ++r) {
        for (std::size_t c = 0; c < rows(modes[r]); ++c) board.pads[r][c].mode = modes[r][c];
    }
    return board;
}

}  // namespace prismdeck

namespace prismdeck::presets {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point at the front of a non-empty `text`, or none when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::optional<Decoded> decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};

    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if (b < low || b > high) return std::nullopt;
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return Decoded{code_point, length};
}

// The White_Space property of the Unicode character database.
constexpr bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A name that is not UTF-8 would make the whole file unreadable
            // on the next start, so a stray byte is written as U+FFFD.
            if (const auto decoded = decode_utf8(text.substr(i))) {
                out.append(text.substr(i, decoded->length));
                i += decoded->length;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void append_number(std::string& out, std::uint8_t value) {
    if (value >= 100) out += static_cast<char>('0' + value / 100);
    if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

void append_mode(std::string& out, PadMode mode) {
    switch (mode.kind) {
        case PadMode::Kind::Static: out += "\"Static\""; break;
        case PadMode::Kind::Momentary: out += "\"Momentary\""; break;
        case PadMode::Kind::Toggle: out += "\"Toggle\""; break;
        case PadMode::Kind::Radio:
            out += "{\"Radio\":";
            append_number(out, mode.group);
            out += '}';
            break;
    }
}

template <typename T, typename AppendItem>
void append_rows(std::string& out, const std::vector<std::vector<T>>& rows, AppendItem append_item) {
    out += '[';
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) out += ',';
        out += '[';
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (c > 0) out += ',';
            append_item(out, rows[r][c]);
        }
        out += ']';
    }
    out += ']';
}

std::optional<PadMode::Kind> kind_named(std::string_view name) {
    if (name == "Static") return PadMode::Kind::Static;
    if (name == "Momentary") return PadMode::Kind::Momentary;
    if (name == "Toggle") return PadMode::Kind::Toggle;
    if (name == "Radio") return PadMode::Kind::Radio;
    return std::nullopt;
}

// Builds the preset list straight from the parser's events and refuses the
// first event that breaks a rule, which stops the parse. Nothing here recurses:
// the open containers are a short stack bounded by the format's own depth,
// and a skipped value of any depth is a counter.
class PresetReader {
public:
    std::vector<Preset> presets;

    // Negative numbers, fractions, exponents and booleans are only ever part
    // of a skipped value.
    bool null() { return skipping() || accept_scalar(Want::Null); }
    bool boolean(bool) { return skipping() || accept_scalar(Want::Anything); }
    bool number_integer(nlohmann::json::number_integer_t) { return skipping() || accept_scalar(Want::Anything); }
    bool number_float(nlohmann::json::number_float_t, const std::string&) {
        return skipping() || accept_scalar(Want::Anything);
    }

    bool number_unsigned(nlohmann::json::number_unsigned_t value) {
        if (skipping()) return true;
        const Want wanted = want();
        if (wanted != Want::Anything) {
            if (value > 255) return false;
            const auto byte = static_cast<std::uint8_t>(value);
            if (wanted == Want::Channel) {
                channels_[channel_count_] = byte;
            } else if (wanted == Want::RadioGroup) {
                group_ = byte;
            } else {
                return false;
            }
        }
        value_done();
        return true;
    }

    bool string(std::string& text) {
        if (skipping()) return true;
        switch (want()) {
            case Want::Anything: break;
            case Want::Name: presets.back().name = std::move(text); break;
            case Want::Mode: {
                const auto kind = kind_named(text);
                // A radio pad needs its group, so only the object form names it.
                if (!kind || *kind == PadMode::Kind::Radio) return false;
                presets.back().modes.back().push_back(PadMode{*kind, 0});
                break;
            }
            default: return false;
        }
        value_done();
        return true;
    }

    bool binary(nlohmann::json::binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        switch (want()) {
            case Want::Anything: skip_depth_ = 1; return true;
            case Want::Preset:
                presets.emplace_back();
                seen_ = {};
                other_keys_.clear();
                field_ = Field::None;
                frames_.push_back(Frame::PresetObject);
                return true;
            case Want::Mode:
                mode_kind_.reset();
                has_mode_value_ = false;
                frames_.push_back(Frame::ModeObject);
                return true;
            default: return false;
        }
    }

    bool key(std::string& name) {
        if (skipping()) return true;
        if (frames_.back() == Frame::ModeObject) {
            if (mode_kind_) return false;  // a behaviour object has a single key
            mode_kind_ = kind_named(name);
            return mode_kind_.has_value();
        }
        // Only a preset object is left: the list and the rows are arrays.
        bool* seen = nullptr;
        if (name == "name") {
            field_ = Field::Name;
            seen = &seen_.name;
        } else if (name == "grid") {
            field_ = Field::Grid;
            seen = &seen_.grid;
        } else if (name == "modes") {
            field_ = Field::Modes;
            seen = &seen_.modes;
        } else {
            field_ = Field::Other;
            if (std::ranges::find(other_keys_, name) != other_keys_.end()) return false;
            other_keys_.push_back(std::move(name));
            return true;
        }
        if (*seen) return false;
        *seen = true;
        return true;
    }

    bool end_object() {
        if (skipping()) return end_skipped();
        if (frames_.back() == Frame::PresetObject) {
            if (!seen_.name || !seen_.grid) return false;
        } else {
            if (!has_mode_value_) return false;
            const bool radio = *mode_kind_ == PadMode::Kind::Radio;
            presets.back().modes.back().push_back(PadMode{*mode_kind_, radio ? group_ : std::uint8_t{0}});
        }
        frames_.pop_back();
        value_done();
        return true;
    }

    bool start_array(std::size_t) {
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        switch (want()) {
            case Want::Anything: skip_depth_ = 1; return true;
            case Want::List: frames_.push_back(Frame::List); return true;
            case Want::Preset:
                presets.emplace_back();
                element_ = 0;
                frames_.push_back(Frame::PresetArray);
                return true;
            // Rows are reserved for the 8 x 8 that every saved preset has.
            case Want::Grid:
                presets.back().grid.reserve(GRID_SIZE);
                frames_.push_back(Frame::Grid);
                return true;
            case Want::GridRow:
                presets.back().grid.emplace_back().reserve(GRID_SIZE);
                frames_.push_back(Frame::GridRow);
                return true;
            case Want::Colour:
                channel_count_ = 0;
                frames_.push_back(Frame::Colour);
                return true;
            case Want::Modes:
                presets.back().modes.reserve(GRID_SIZE);
                frames_.push_back(Frame::Modes);
                return true;
            case Want::ModesRow:
                presets.back().modes.emplace_back().reserve(GRID_SIZE);
                frames_.push_back(Frame::ModesRow);
                return true;
            default: return false;
        }
    }

    bool end_array() {
        if (skipping()) return end_skipped();
        switch (frames_.back()) {
            case Frame::PresetArray:
                if (element_ < 2) return false;  // name and grid are required
                break;
            case Frame::Colour:
                if (channel_count_ != 3) return false;
                presets.back().grid.back().push_back(Rgb{channels_[0], channels_[1], channels_[2]});
                break;
            default: break;
        }
        frames_.pop_back();
        value_done();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    enum class Frame : std::uint8_t { List, PresetObject, PresetArray, Grid, GridRow, Colour, Modes, ModesRow, ModeObject };
    enum class Field : std::uint8_t { None, Name, Grid, Modes, Other };
    enum class Want : std::uint8_t {
        List, Preset, Name, Grid, GridRow, Colour, Channel, Modes, ModesRow, Mode, RadioGroup, Null, Anything, Nothing
    };

    bool skipping() const noexcept { return skip_depth_ > 0; }

    // What the next value must be, from where the parse stands.
    Want want() const noexcept {
        if (frames_.empty()) return done_ ? Want::Nothing : Want::List;
        switch (frames_.back()) {
            case Frame::List: return Want::Preset;
            case Frame::PresetObject:
                switch (field_) {
                    case Field::Name: return Want::Name;
                    case Field::Grid: return Want::Grid;
                    case Field::Modes: return Want::Modes;
                    case Field::Other: return Want::Anything;
                    case Field::None: return Want::Nothing;
                }
                return Want::Nothing;
            case Frame::PresetArray: {
                constexpr Want ELEMENTS[] = {Want::Name, Want::Grid, Want::Modes};
                return element_ < std::size(ELEMENTS) ? ELEMENTS[element_] : Want::Nothing;
            }
            case Frame::Grid: return Want::GridRow;
            case Frame::GridRow: return Want::Colour;
            case Frame::Colour: return channel_count_ < 3 ? Want::Channel : Want::Nothing;
            case Frame::Modes: return Want::ModesRow;
            case Frame::ModesRow: return Want::Mode;
            case Frame::ModeObject:
                if (!mode_kind_ || has_mode_value_) return Want::Nothing;
                return *mode_kind_ == PadMode::Kind::Radio ? Want::RadioGroup : Want::Null;
        }
        return Want::Nothing;
    }

    bool accept_scalar(Want kind) {
        const Want wanted = want();
        if (wanted != kind && wanted != Want::Anything) return false;
        value_done();
        return true;
    }

    bool end_skipped() {
        if (--skip_depth_ == 0) value_done();
        return true;
    }

    void value_done() {
        if (frames_.empty()) {
            done_ = true;
            return;
        }
        switch (frames_.back()) {
            case Frame::PresetObject: field_ = Field::None; break;
            case Frame::PresetArray: ++element_; break;
            case Frame::Colour: ++channel_count_; break;
            case Frame::ModeObject: has_mode_value_ = true; break;
            default: break;
        }
    }

    std::vector<Frame> frames_;
    std::size_t skip_depth_ = 0;  // open containers of the value being skipped
    bool done_ = false;

    // Frames of one kind never nest, so each keeps its state in one place.
    struct {
        bool name = false, grid = false, modes = false;
    } seen_;
    std::vector<std::string> other_keys_;  // unknown keys of the current preset, for the duplicate rule
    Field field_ = Field::None;
    std::size_t element_ = 0;
    std::uint8_t channels_[3]{};
    std::size_t channel_count_ = 0;
    std::optional<PadMode::Kind> mode_kind_;
    bool has_mode_value_ = false;
    std::uint8_t group_ = 0;
};

std::string os_error(int error) { return std::generic_category().message(error); }

class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closing can be where a delayed write error shows, so a save checks it.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Removes the temporary file of a write that did not get as far as the rename.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    const fs::path& path() const noexcept { return path_; }
    void release() noexcept { path_.clear(); }

private:
    fs::path path_;
};

// The whole file, or the errno of the step that failed.
std::expected<std::string, int> read_file(const fs::path& path) {
    // Non-blocking so that a FIFO in the file's place cannot hang the reader.
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!file.valid()) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool exists_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // Without an atomic no-replace rename: a hard link refuses a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    return ::unlink(from.c_str());
}

// Renames an unreadable presets.json out of the way so that the save which
// follows cannot destroy presets the user may still recover by hand.
std::expected<void, std::string> keep_aside(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.string() + ".unreadable-" + stamp;

    constexpr int ATTEMPTS = 1000;
    for (int n = 0; n < ATTEMPTS; ++n) {
        const fs::path kept = n == 0 ? base : base + "-" + std::to_string(n);
        if (rename_no_replace(path, kept) == 0) return {};
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return std::unexpected(os_error(EEXIST));
}

std::string random_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string suffix(6, ' ');
    for (char& c : suffix) c = ALPHABET[pick(generator)];
    return suffix;
}

// The GUI thread and the tray thread may both remember a preset at once.
std::mutex last_name_mutex;

std::once_flag legacy_move_once;

}  // namespace

std::string to_json(std::span<const Preset> presets) {
    std::string out;
    out.reserve(2 + presets.size() * 1300);  // about what an 8 x 8 preset takes
    out += '[';
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const Preset& preset = presets[i];
        if (i > 0) out += ',';
        out += "{\"name\":";
        append_string(out, preset.name);
        out += ",\"grid\":";
        append_rows(out, preset.grid, [](std::string& o, Rgb c) {
            o += '[';
            append_number(o, c.r);
            o += ',';
            append_number(o, c.g);
            o += ',';
            append_number(o, c.b);
            o += ']';
        });
        out += ",\"modes\":";
        append_rows(out, preset.modes, append_mode);
        out += '}';
    }
    out += ']';
    return out;
}

std::optional<std::vector<Preset>> from_json(std::string_view text) {
    // The parser would skip a byte-order mark without a word.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        PresetReader reader;
        constexpr bool STRICT = true;  // nothing but white space may follow the value
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                       STRICT)) {
            return std::nullopt;
        }
        return std::move(reader.presets);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> parse_last_name(std::string_view text) {
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = decode_utf8(text.substr(i));
        if (!decoded) return std::nullopt;
        if (!is_unicode_space(decoded->code_point)) {
            if (first == std::string_view::npos) first = i;
            end = i + decoded->length;
        }
        i += decoded->length;
    }
    if (first == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(first, end - first));
}

std::optional<fs::path> user_data_dir() {
    const char* home = std::getenv("HOME");
    const bool has_home = home != nullptr && fs::path(home).is_absolute();
#if defined(__APPLE__)
    if (!has_home) return std::nullopt;
    return fs::path(home) / "Library" / "Application Support";
#else
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        return fs::path(xdg);
    }
    if (!has_home) return std::nullopt;
    return fs::path(home) / ".local" / "share";
#endif
}

fs::path data_dir() {
    const fs::path folder = user_data_dir().value_or(".") / "Prismdeck";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    migrate_legacy_files(folder);
    return folder;
}

fs::path presets_path() { return data_dir() / "presets.json"; }

fs::path last_preset_path() { return data_dir() / "last_preset.txt"; }

void migrate_legacy_files(const fs::path& data_folder) {
    std::call_once(legacy_move_once, [&] { move_legacy_files(user_data_dir().value_or("."), data_folder); });
}

void move_legacy_files(const fs::path& user_folder, const fs::path& data_folder) {
    constexpr std::pair<const char*, const char*> MOVES[] = {
        {"apc_mini_presets.json", "presets.json"},
        {"apc_mini_last_preset.txt", "last_preset.txt"},
    };
    for (const auto& [old_name, new_name] : MOVES) {
        const fs::path from = user_folder / old_name;
        const fs::path to = data_folder / new_name;
        if (!exists_followed(from) || exists_followed(to)) continue;
        // Written like a save, so an interrupted move never leaves half a file
        // that would then shadow the intact older one.
        const auto bytes = read_file(from);
        if (bytes && write_file_atomically(to, *bytes)) ::unlink(from.c_str());
    }
}

std::vector<Preset> load() {
    const auto text = read_file(presets_path());
    if (!text) return {};
    return from_json(*text).value_or(std::vector<Preset>{});
}

std::expected<void, std::string> save(std::span<const Preset> presets) {
    const std::string bytes = to_json(presets);
    const fs::path path = presets_path();
    // Checked now rather than remembered from the start, so the module keeps no state.
    const auto current = read_file(path);
    const bool unreadable = current ? !from_json(*current).has_value() : current.error() != ENOENT;
    if (unreadable) {
        if (auto kept = keep_aside(path); !kept) return kept;
    }
    return write_file_atomically(path, bytes);
}

std::optional<std::string> load_last_name() {
    const auto text = read_file(last_preset_path());
    if (!text) return std::nullopt;
    return parse_last_name(*text);
}

void save_last_name(std::string_view name) {
    const fs::path path = last_preset_path();
    std::lock_guard lock(last_name_mutex);
    (void)write_file_atomically(path, name);
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += '.';

    // Created exclusively under a fresh name; mode 0666 lets the umask decide,
    // as it would for a file written in place.
    std::optional<TemporaryFile> temporary;
    int fd = -1;
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS && fd < 0; ++attempt) {
        fs::path candidate = folder / (prefix + random_suffix());
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary.emplace(std::move(candidate));
        } else if (errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));

    UniqueFd file{fd};
    if (!write_all(file.get(), bytes)) return std::unexpected(os_error(errno));
    if (::fsync(file.get()) != 0) return std::unexpected(os_error(errno));
    if (file.close() != 0) return std::unexpected(os_error(errno));
    if (::rename(temporary->path().c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
    temporary->release();

    // Makes the rename itself durable; a folder that cannot be synced is no
    // reason to report a save that has already happened as failed.
    if (UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.valid()) ::fsync(dir.get());
    return {};
}

}  // namespace prismdeck::presets
