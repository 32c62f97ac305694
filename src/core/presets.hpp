// Presets on disk: loading and replacing presets.json and last_preset.txt
// in the data folder (data_folder.hpp).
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

#include "core/data_folder.hpp"
#include "core/preset_format.hpp"

namespace prismdeck::presets {

// A preset file larger than this is taken as unreadable, whatever its size
// claims: no layout anyone keeps comes near it, and start-up must not try to
// hold a runaway file in memory.
inline constexpr std::size_t MAX_FILE_SIZE = std::size_t{64} << 20;

// presets.json and last_preset.txt in the data folder, which is created on
// every call.
std::filesystem::path presets_path();
std::filesystem::path last_preset_path();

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

}  // namespace prismdeck::presets
