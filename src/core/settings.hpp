// The program's own choices that outlive a session: settings.json in the
// data folder, written like the presets (safe_file.hpp), so that no crash
// leaves it half written.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace prismdeck::settings {

inline constexpr const char* FILE_NAME = "settings.json";
// Far above anything this file holds; a larger one is unreadable.
inline constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;

struct Settings {
    // The controller's eight scene buttons choose the first eight presets and
    // show the active one. Off by default: a program that uses the scene
    // buttons itself is then not disturbed.
    bool scene_buttons = false;

    bool operator==(const Settings&) const = default;
};

// The file's text, and back: an object whose keys we do not know are
// passed over; none when the text is no such object or a known key has the
// wrong type.
std::string to_json(const Settings& settings);
std::expected<Settings, std::string> from_json(const std::string& text);

// One settings file. Not thread-safe: its owner serialises load and save.
class Store {
public:
    explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

    // The defaults when the file is missing or unreadable. Never fails.
    Settings load() const;
    // Replaces the file (safe_file::save_keeping_aside); one that cannot be
    // read as settings is kept aside as <name>.unreadable-<UTC time>, so that
    // a file being repaired by hand is not lost, and a failed save removes
    // that copy again. The error is the system's description of the failed step.
    std::expected<void, std::string> save(const Settings& settings) const;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace prismdeck::settings
