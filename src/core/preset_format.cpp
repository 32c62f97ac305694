#include "core/preset_format.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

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
//
// Hand-made on purpose. nlohmann's DOM builder behind a handler that refuses
// only what the DOM takes without a word (a key given twice, nesting deeper
// than a preset, a skipped key's value), with the shape checked on the DOM,
// reads the same but took twice as long or more on BM_LoadThousandPresets
// (31 to 48 ms against 15 to 16, whether a preset's DOM or the whole list's):
// a DOM node, and its allocations, for every colour channel.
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

}  // namespace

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

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const auto decoded = decode_utf8(text)) {
            out.append(text.substr(0, decoded->length));
            text.remove_prefix(decoded->length);
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            text.remove_prefix(1);
        }
    }
    return out;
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

}  // namespace prismdeck::presets
