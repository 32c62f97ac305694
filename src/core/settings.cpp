#include "core/settings.hpp"

#include <cerrno>
#include <new>

#include <nlohmann/json.hpp>

#include "core/safe_file.hpp"

namespace prismdeck::settings {
namespace {

constexpr const char* SCENE_BUTTONS_KEY = "scene_buttons";
constexpr const char* SCENE_PRESETS_KEY = "scene_presets";

}  // namespace

std::string to_json(const Settings& settings) {
    nlohmann::ordered_json json{{SCENE_BUTTONS_KEY, settings.scene_buttons}};
    if (settings.scene_presets) {
        auto& buttons = json[SCENE_PRESETS_KEY] = nlohmann::ordered_json::array();
        for (const auto& name : *settings.scene_presets)
            buttons.push_back(name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr));
    }
    // A name is kept as its bytes are: one that is not UTF-8 (from a
    // hand-edited presets.json) is written with U+FFFD in its place rather
    // than fail the whole file.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::expected<Settings, std::string> from_json(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    Settings settings;
    if (const auto it = json.find(SCENE_BUTTONS_KEY); it != json.end()) {
        if (!it->is_boolean()) return std::unexpected(std::string(SCENE_BUTTONS_KEY) + " is not true or false");
        settings.scene_buttons = it->get<bool>();
    }
    if (const auto it = json.find(SCENE_PRESETS_KEY); it != json.end()) {
        const auto wrong = std::string(SCENE_PRESETS_KEY) + " is not a list of eight names or nulls";
        if (!it->is_array() || it->size() != SCENE_BUTTONS) return std::unexpected(wrong);
        ScenePresets buttons;
        for (std::size_t i = 0; i < SCENE_BUTTONS; ++i) {
            const auto& name = (*it)[i];
            if (name.is_string())
                buttons[i] = name.get<std::string>();
            else if (!name.is_null())
                return std::unexpected(wrong);
        }
        settings.scene_presets = std::move(buttons);
    }
    return settings;
}

Settings Store::load() const {
    try {
        const auto text = safe_file::read_file(path_, MAX_FILE_SIZE);
        // A missing file and a failed read both end here.
        if (!text) return {};
        return from_json(*text).value_or(Settings{});
    } catch (const std::exception&) {
        return {};
    }
}

std::expected<void, std::string> Store::save(const Settings& settings) const {
    try {
        const auto saved = safe_file::save_keeping_aside(
            path_, to_json(settings), MAX_FILE_SIZE, [](const safe_file::Found& found) -> std::optional<std::string_view> {
                const bool ours = found ? from_json(*found).has_value() : found.error() == ENOENT;
                return ours ? std::nullopt : std::optional<std::string_view>("unreadable");
            });
        if (!saved) return std::unexpected(saved.error());
        return {};
    } catch (const std::bad_alloc&) {
        return std::unexpected(safe_file::os_error(ENOMEM));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
}

}  // namespace prismdeck::settings
