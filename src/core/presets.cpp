#include "core/presets.hpp"

#include <cerrno>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "core/safe_file.hpp"

namespace fs = std::filesystem;

namespace prismdeck::presets {
namespace {

using safe_file::os_error;

// The GUI thread and the tray thread may both remember a preset at once.
std::mutex last_name_mutex;

}  // namespace

Store::Digest Store::digest_of(std::string_view bytes) {
    return Digest{bytes.size(), std::hash<std::string_view>{}(bytes)};
}

std::vector<Preset> Store::load() {
    known_.reset();
    // Start-up goes on whatever the file holds, even when memory runs out.
    try {
        const auto text = safe_file::read_file(presets_path(), MAX_FILE_SIZE);
        if (!text) return {};
        auto list = from_json(*text);
        if (!list) return {};
        known_ = digest_of(*text);
        return std::move(*list);
    } catch (const std::exception&) {
        known_.reset();
        return {};
    }
}

std::expected<void, std::string> Store::save(std::span<const Preset> presets) {
    try {
        const std::string bytes = to_json(presets);
        const auto target = safe_file::resolve_links(presets_path());
        if (!target) return std::unexpected(os_error(target.error()));
        // Taken before the file is kept aside: the new file stands in its place.
        const auto ownership = safe_file::ownership_of(*target);

        const auto current = safe_file::read_file(*target, MAX_FILE_SIZE);
        if (current ? digest_of(*current) != known_ : current.error() != ENOENT) {
            const bool readable = current && from_json(*current).has_value();
            if (auto kept = safe_file::keep_aside(*target, readable ? "changed" : "unreadable"); !kept) return kept;
        }
        if (auto written = safe_file::replace_file(*target, bytes, ownership); !written) return written;
        known_ = digest_of(bytes);
        return {};
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error(ENOMEM));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
}

fs::path presets_path() { return data_dir() / "presets.json"; }

fs::path last_preset_path() { return data_dir() / "last_preset.txt"; }

std::vector<Preset> load() { return Store{}.load(); }

std::optional<std::string> load_last_name() {
    try {
        const auto text = safe_file::read_file(last_preset_path(), MAX_FILE_SIZE);
        if (!text) return std::nullopt;
        return parse_last_name(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void save_last_name(std::string_view name) {
    try {
        const std::string bytes = valid_utf8(name);
        const fs::path path = last_preset_path();
        std::lock_guard lock(last_name_mutex);
        (void)safe_file::write_file_atomically(path, bytes);
    } catch (const std::exception&) {
        // Remembering the name is a convenience: like a failed write, ignored.
    }
}

}  // namespace prismdeck::presets
