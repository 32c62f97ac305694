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

#include "core/preset_format.hpp"

namespace prismdeck::presets {

// A preset file larger than this is taken as unreadable, whatever its size
// claims: no layout anyone keeps comes near it, and start-up must not try to
// hold a runaway file in memory.
inline constexpr std::size_t MAX_FILE_SIZE = std::size_t{64} << 20;

// The files in the data folder.
inline constexpr const char* PRESETS_FILE = "presets.json";
inline constexpr const char* LAST_PRESET_FILE = "last_preset.txt";
// The board while it differs from the active preset (or, with none active,
// while it is not all black), so that edits not saved outlive the session:
// the presets.json form with one entry, named after the active preset, ""
// for none.
inline constexpr const char* WORKING_COPY_FILE = "board.json";
// Held by every save of presets.json, from the read that tells whether the
// file is still the one the list came from until the new file has its name:
// two instances (two sessions sharing a home, a sync tool that takes the
// lock) then save in turn, and neither replaces what the other wrote
// without keeping it aside.
inline constexpr const char* LOCK_FILE = "presets.lock";

// What a successful save did besides writing the list.
struct Saved {
    // The file name of the copy of the replaced file, when it was not this
    // list's own (see Store) and was kept aside.
    std::optional<std::string> kept;

    bool operator==(const Saved&) const = default;
};

// presets.json and last_preset.txt in one data folder (data_folder.hpp), for
// the one owner of the preset list in memory. It remembers what the list was
// read from or last written as, and a save that finds anything else in the
// file (a file repaired by hand since it was found unreadable, another
// instance's save) keeps that aside before replacing it, so no bytes that
// are not this list's own are ever lost, and presets.json is there at every
// moment.
//
// Not thread-safe: its owner serialises load and save.
class Store {
public:
    explicit Store(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path presets_path() const { return folder_ / PRESETS_FILE; }
    std::filesystem::path last_preset_path() const { return folder_ / LAST_PRESET_FILE; }

    // The list from presets.json; empty when the file is missing, unreadable,
    // not a regular file or larger than MAX_FILE_SIZE. Never fails.
    std::vector<Preset> load();
    // Why presets.json was there and could not be read as a list at the last
    // load, in the system's or the JSON reader's words; none when it was
    // read, or missing.
    const std::optional<std::string>& load_problem() const { return load_problem_; }

    // Replaces presets.json (or, through a symbolic link, the file it leads
    // to) with the list, under LOCK_FILE. A file that is not what this store
    // last read or wrote is first kept aside (safe_file::keep_aside), as
    // <name>.unreadable-<UTC time> when it cannot be read as a list and
    // <name>.changed-<UTC time> when it can; a failed save removes that copy
    // again. The error is the system's description of the failed step.
    std::expected<Saved, std::string> save(std::span<const Preset> presets);

    std::optional<std::string> load_last_name() const;
    // Writes the name as presets.json holds it (see valid_utf8), so that it
    // matches the preset read back at the next start; failures are ignored.
    // Never half written, but not flushed: losing the last name in a power
    // cut costs a click.
    void save_last_name(std::string_view name) const;

    std::filesystem::path working_copy_path() const { return folder_ / WORKING_COPY_FILE; }
    // The working copy, when board.json reads as one and is no older than
    // presets.json: one written before the list's last change is out of date.
    // None otherwise; never fails, and leaves the file as it is.
    std::optional<Preset> load_working_copy() const;
    // Replaces board.json with `copy` as presets.json is replaced, or removes
    // it for none. A
    // board.json that does not read as a working copy is first kept aside
    // as board.json.unreadable-<UTC time>, as presets.json is.
    std::expected<void, std::string> save_working_copy(const std::optional<Preset>& copy) const;

private:
    // Size and hash of the bytes: the same content, whoever wrote it and
    // whatever its time stamps say.
    struct Digest {
        std::uint64_t size = 0;
        std::size_t hash = 0;

        bool operator==(const Digest&) const = default;
    };
    static Digest digest_of(std::string_view bytes);

    std::filesystem::path folder_;
    // None when the list stands for no file: presets.json was missing or
    // unreadable, or nothing has been read or written yet.
    std::optional<Digest> known_;
    std::optional<std::string> load_problem_;
};

}  // namespace prismdeck::presets
