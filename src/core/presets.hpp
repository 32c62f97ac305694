// Presets on disk: the data folder, the move of older files, loading and
// replacing presets.json and last_preset.txt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/preset_format.hpp"

namespace prismdeck::presets {

// A preset file larger than this is taken as unreadable, whatever its size
// claims: no layout anyone keeps comes near it, and start-up must not try to
// hold a runaway file in memory.
inline constexpr std::size_t MAX_FILE_SIZE = std::size_t{64} << 20;

// $XDG_DATA_HOME when absolute, else <home>/.local/share, where the home
// folder is $HOME when absolute, else the one the password database gives
// this user; none when neither names one.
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

// presets.json for the one owner of the preset list in memory. It remembers
// what the list was read from or last written as, and a save that finds
// anything else in the file (a file repaired by hand since it was found
// unreadable, another instance's save) keeps that aside before replacing it,
// so no bytes that are not this list's own are ever lost.
//
// Not thread-safe: its owner serialises load and save (the hub does so under
// its preset-list lock).
class Store {
public:
    // The list from presets.json; empty when the file is missing, unreadable,
    // not a regular file or larger than MAX_FILE_SIZE. Never fails.
    std::vector<Preset> load();

    // Replaces presets.json (or, through a symbolic link, the file it leads
    // to) with the list. A file that is not what this store last read or
    // wrote is first renamed beside itself, to <name>.unreadable-<UTC time>
    // when it cannot be read as a list and to <name>.changed-<UTC time>
    // when it can. The error is the system's description of the failed step.
    std::expected<void, std::string> save(std::span<const Preset> presets);

private:
    // Size and hash of the bytes: the same content, whoever wrote it and
    // whatever its time stamps say.
    struct Digest {
        std::uint64_t size = 0;
        std::size_t hash = 0;

        bool operator==(const Digest&) const = default;
    };
    static Digest digest_of(std::string_view bytes);

    // None when the list stands for no file: presets.json was missing or
    // unreadable, or nothing has been read or written yet.
    std::optional<Digest> known_;
};

// The list from presets.json, read without remembering anything.
std::vector<Preset> load();

std::optional<std::string> load_last_name();
// Writes the name as presets.json holds it (see valid_utf8), so that it
// matches the preset read back at the next start; failures are ignored.
void save_last_name(std::string_view name);

// Writes `bytes` to a new file beside `path` (beside the file a symbolic link
// leads to, for a link), with the old file's permission bits and, where the
// process may, its owner and group; flushes it to disk and renames it into
// place. On failure the temporary file is removed and the old file is untouched.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace prismdeck::presets
