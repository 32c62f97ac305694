// Presets on disk: the data folder, the move of older files, loading and
// replacing presets.json and last_preset.txt.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/preset_format.hpp"

namespace prismdeck::presets {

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
