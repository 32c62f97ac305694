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

// The program's data folder: the user data folder (or ".") joined with
// "Prismdeck". Only the path; nothing is made.
std::filesystem::path data_folder_path();

// Creates `folder` (and any missing parent) readable by the user alone, as
// the base-directory convention asks, and moves the older files from its
// parent into it; returns it. For start-up, once: everything after takes the
// folder as a value. Failures are ignored; the file operations that follow
// fail in their own way.
std::filesystem::path prepare_data_folder(const std::filesystem::path& folder = data_folder_path());

// apc_mini_presets.json and apc_mini_last_preset.txt from `user_folder` into
// `data_folder`, each only where nothing is in its way yet.
void move_legacy_files(const std::filesystem::path& user_folder, const std::filesystem::path& data_folder);

}  // namespace prismdeck::presets
