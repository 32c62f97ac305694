// The preset file format: the Preset type, the compact presets.json form
// and the strict reader, and the last_preset.txt rule. No file access here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid.hpp"

namespace prismdeck {

// A named layout. A preset made from a board holds 8 rows of 8 in both lists;
// a loaded one keeps whatever shape the file had.
struct Preset {
    std::string name;
    std::vector<std::vector<Rgb>> grid;
    std::vector<std::vector<PadMode>> modes;

    Preset() = default;
    Preset(std::string name, std::vector<std::vector<Rgb>> grid, std::vector<std::vector<PadMode>> modes)
        : name(std::move(name)), grid(std::move(grid)), modes(std::move(modes)) {}
    // Colours and behaviours of the board; the lit states are never kept.
    Preset(std::string name, const Board& board);

    // Fills what the preset lacks with black Static pads and ignores what
    // lies beyond 8 x 8; every pad is unlit.
    Board to_board() const;

    bool operator==(const Preset&) const = default;
};

}  // namespace prismdeck

namespace prismdeck::presets {

// The compact presets.json form, byte for byte what the store writes.
std::string to_json(std::span<const Preset> presets);

// Strict reading: one bad entry, a duplicate key, a byte-order mark or
// anything after the value makes the whole text unreadable (none).
std::optional<std::vector<Preset>> from_json(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD: a name as presets.json holds it.
std::string valid_utf8(std::string_view text);

// The last_preset.txt rule: trimmed of Unicode white space, none when blank.
std::optional<std::string> parse_last_name(std::string_view text);

}  // namespace prismdeck::presets
