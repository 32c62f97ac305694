// The program's own choices that outlive a session: settings.json in the
// data folder, written like the presets (safe_file.hpp), so that no crash
// leaves it half written.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace prismdeck::settings {

inline constexpr const char* FILE_NAME = "settings.json";
// Far above anything this file holds; a larger one is unreadable.
inline constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;

inline constexpr std::size_t SCENE_BUTTONS = 8;
// The preset each scene button chooses, by name (0 the top button); none
// for a button given to no preset.
using ScenePresets = std::array<std::optional<std::string>, SCENE_BUTTONS>;

struct Settings {
    // The controller's eight scene buttons choose presets and show the
    // active one. Off by default: a program that uses the scene buttons
    // itself is then not disturbed.
    bool scene_buttons = false;
    // Which preset each button chooses; none until the buttons were first
    // turned on, which gives them to the first eight presets. By name, so
    // that a button stays with its preset wherever the list moves it.
    std::optional<ScenePresets> scene_presets{};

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
