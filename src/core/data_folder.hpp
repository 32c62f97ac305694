// Where the presets live: the user's data folder, and the one-time move of
// the files older versions kept elsewhere.
#pragma once

#include <filesystem>
#include <optional>

namespace prismdeck::presets {

// $XDG_DATA_HOME when absolute, else <home>/.local/share, where the home
// folder is $HOME when absolute, else the one the password database gives
// this user; none when neither names one.
std::optional<std::filesystem::path> user_data_dir();

// The user data folder (or ".") joined with "Prismdeck", created on every call;
// the first call in the process also moves the older files into it.
std::filesystem::path data_dir();

// Runs the move of the older files at most once per process; later and
// concurrent callers wait for the first.
void migrate_legacy_files(const std::filesystem::path& data_folder);
// The move itself, without the once-guard: apc_mini_presets.json and
// apc_mini_last_preset.txt from `user_folder` into `data_folder`.
void move_legacy_files(const std::filesystem::path& user_folder, const std::filesystem::path& data_folder);

}  // namespace prismdeck::presets
