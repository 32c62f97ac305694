/*
 * Turns the settings into a small JSON object and back, and loads and replaces the file that holds
 * it. Loading maps every failure to the defaults, so a caller cannot tell a missing file from a
 * damaged one. Saving works on the file behind any links: it notes the ownership, sets content it
 * cannot parse aside, and only then replaces the file.
 */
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
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value.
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
        // A missing file and a failed read both end here.
        if (!text) return {};
        return from_json(*text).value_or(Settings{});
    } catch (const std::exception&) {
        return {};
    }
}

std::expected<void, std::string> Store::save(const Settings& settings) const {
    try {
        const auto target = safe_file::resolve_links(path_);
        if (!target) return std::unexpected(safe_file::os_error(target.error()));
        // Taken before the file is kept aside: the new file stands in its place.
        const auto ownership = safe_file::ownership_of(*target);
        const auto current = safe_file::read_file(*target, MAX_FILE_SIZE);
        // Kept under a second name (or copied), so settings.json is there
        // at every moment; taken back if the new file cannot be written.
        std::optional<safe_file::KeptAside> kept;
        // A missing file has nothing to keep. Text that does not parse is kept with its bytes; a
        // failed read, such as a file over the limit, passes null.
        if (current ? !from_json(*current).has_value() : current.error() != ENOENT) {
            auto aside = safe_file::keep_aside(*target, "unreadable", current ? &*current : nullptr);
            if (!aside) return std::unexpected(aside.error());
            kept = std::move(*aside);
        }
        auto replaced = safe_file::replace_file(*target, to_json(settings), ownership);
        if (!replaced && kept) safe_file::undo_keep_aside(*target, *kept);
        return replaced;
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would otherwise catch it.
        return std::unexpected(safe_file::os_error(ENOMEM));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
}

}  // namespace prismdeck::settings
