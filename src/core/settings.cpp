#include "core/settings.hpp"

#include <cerrno>
#include <new>

#include <nlohmann/json.hpp>

#include "core/safe_file.hpp"

namespace prismdeck::settings {
namespace {

constexpr const char* SCENE_BUTTONS = "scene_buttons";

}  // namespace

std::string to_json(const Settings& settings) {
    return nlohmann::ordered_json{{SCENE_BUTTONS, settings.scene_buttons}}.dump(2) + "\n";
}

std::expected<Settings, std::string> from_json(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    Settings settings;
    if (const auto it = json.find(SCENE_BUTTONS); it != json.end()) {
        if (!it->is_boolean()) return std::unexpected(std::string(SCENE_BUTTONS) + " is not true or false");
        settings.scene_buttons = it->get<bool>();
    }
    return settings;
}

Settings Store::load() const {
    try {
        const auto text = safe_file::read_file(path_, MAX_FILE_SIZE);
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
