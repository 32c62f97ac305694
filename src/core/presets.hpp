// Presets on disk: the presets.json and last_preset.txt formats, the data
// folder, and conversion between a preset and a board.
#pragma once

#include <expected>
#include <filesystem>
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

// The last_preset.txt rule: trimmed of Unicode white space, none when blank.
std::optional<std::string> parse_last_name(std::string_view text);

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (on macOS
// ~/Library/Application Support); none without a home folder.
std::optional<std::filesystem::path> user_data_dir();

// The user data folder (or ".") joined with "Prismdeck", created on every call;
// the first call in the process also moves the older files into it.
std::filesystem::path data_dir();
std::filesystem::path presets_path();
std::filesystem::path last_preset_path();

// Runs the move of the older files at most once per process; later and
// concurrent callers wait for the first.
void migrate_legacy_files(const std::filesystem::path& data_folder);
// The move itself, without the once-guard: apc_mini_presets.json and
// apc_mini_last_preset.txt from `user_folder` into `data_folder`.
void move_legacy_files(const std::filesystem::path& user_folder, const std::filesystem::path& data_folder);

// The list from presets.json; empty when the file is missing or unreadable.
std::vector<Preset> load();

// Replaces presets.json with the list. The new file is written beside the
// old one and renamed over it, so a failure at any step leaves the old file
// as it was; a presets.json that could not be read is first kept aside as
// presets.json.unreadable-<UTC time>. The error is the system's description.
std::expected<void, std::string> save(std::span<const Preset> presets);

std::optional<std::string> load_last_name();
// Same replace-by-rename as save; failures are ignored.
void save_last_name(std::string_view name);

// Writes `bytes` to a new file beside `path` (unique name, created
// exclusively), flushes it to disk and renames it over `path`. On failure
// the temporary file is removed and `path` is untouched.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace prismdeck::presets
