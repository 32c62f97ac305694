#include "core/presets.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "core/safe_file.hpp"

namespace fs = std::filesystem;

namespace prismdeck::presets {
namespace {

using safe_file::os_error;

// Two stores of one folder (tests, a second hub) may remember a name at once.
std::mutex last_name_mutex;

// How long a save waits for another program's save to end. Saves take
// milliseconds (80 for 1,000 presets on a busy disk): a lock held this long
// belongs to a program that hung.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(10);

}  // namespace

Store::Store(fs::path folder) : folder_(std::move(folder)) {}

Store::Digest Store::digest_of(std::string_view bytes) {
    return Digest{bytes.size(), std::hash<std::string_view>{}(bytes)};
}

std::vector<Preset> Store::load() {
    known_.reset();
    load_problem_.reset();
    // Start-up goes on whatever the file holds, even when memory runs out.
    try {
        const auto text = safe_file::read_file(presets_path(), MAX_FILE_SIZE);
        if (!text) {
            if (text.error() != ENOENT) load_problem_ = os_error(text.error());
            return {};
        }
        auto list = from_json(*text);
        if (!list) {
            load_problem_ = "not a list of presets";
            return {};
        }
        known_ = digest_of(*text);
        return std::move(*list);
    } catch (const std::bad_alloc&) {
        known_.reset();
        load_problem_ = os_error(ENOMEM);
        return {};
    } catch (const std::exception& e) {
        known_.reset();
        load_problem_ = e.what();
        return {};
    }
}

std::expected<Saved, std::string> Store::save(std::span<const Preset> presets) {
    try {
        const std::string bytes = to_json(presets);
        auto lock = safe_file::FileLock::acquire(folder_ / LOCK_FILE, LOCK_PATIENCE);
        if (!lock) return std::unexpected(lock.error());
        // A file that is not what this store last read or wrote is someone
        // else's: kept, as changed when it reads as a list.
        const auto kept = safe_file::save_keeping_aside(
            presets_path(), bytes, MAX_FILE_SIZE,
            [&](const safe_file::Found& found) -> std::optional<std::string_view> {
                if (!found) return found.error() == ENOENT ? std::nullopt : std::optional<std::string_view>("unreadable");
                if (digest_of(*found) == known_) return std::nullopt;
                return from_json(*found) ? "changed" : "unreadable";
            });
        if (!kept) return std::unexpected(kept.error());
        known_ = digest_of(bytes);
        return Saved{*kept ? std::optional((*kept)->filename().string()) : std::nullopt};
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error(ENOMEM));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
}

std::optional<std::string> Store::load_last_name() const {
    try {
        const auto text = safe_file::read_file(last_preset_path(), MAX_FILE_SIZE);
        if (!text) return std::nullopt;
        return parse_last_name(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Store::save_last_name(std::string_view name) const {
    try {
        const std::string bytes = valid_utf8(name);
        std::lock_guard lock(last_name_mutex);
        (void)safe_file::write_file_atomically(last_preset_path(), bytes, safe_file::Sync::Quick);
    } catch (const std::exception&) {
        // Remembering the name is a convenience: like a failed write, ignored.
    }
}

namespace {

// A working copy is a list of exactly one preset.
std::optional<Preset> working_copy_of(std::string_view text) {
    auto list = from_json(text);
    if (!list || list->size() != 1) return std::nullopt;
    return std::move(list->front());
}

}  // namespace

std::optional<Preset> Store::load_working_copy() const {
    try {
        const auto text = safe_file::read_file(working_copy_path(), MAX_FILE_SIZE);
        if (!text) return std::nullopt;
        std::error_code error;
        const auto list_time = fs::last_write_time(presets_path(), error);
        // The file system's clock ticks in jiffies: a list and a copy written
        // in one turn of the saver may carry the same time.
        if (!error && fs::last_write_time(working_copy_path(), error) < list_time) return std::nullopt;
        if (error && error != std::errc::no_such_file_or_directory) return std::nullopt;
        return working_copy_of(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::expected<void, std::string> Store::save_working_copy(const std::optional<Preset>& copy) const {
    try {
        const auto unreadable = [](const safe_file::Found& found) -> std::optional<std::string_view> {
            const bool ours = found ? working_copy_of(*found).has_value() : found.error() == ENOENT;
            return ours ? std::nullopt : std::optional<std::string_view>("unreadable");
        };
        const fs::path path = working_copy_path();
        if (copy) {
            const auto saved = safe_file::save_keeping_aside(path, to_json(std::span(&*copy, 1)), MAX_FILE_SIZE,
                                                             unreadable);
            if (!saved) return std::unexpected(saved.error());
            return {};
        }
        const safe_file::Found found = safe_file::read_file(path, MAX_FILE_SIZE);
        if (!found && found.error() == ENOENT) return {};
        if (unreadable(found)) {
            // Kept under its own name, then the name is freed.
            const auto kept = safe_file::keep_aside(path, "unreadable", found ? &*found : nullptr);
            if (!kept) return std::unexpected(kept.error());
            if (kept->moved) return {};
        }
        std::error_code error;
        fs::remove(path, error);
        if (error) return std::unexpected(error.message());
        return {};
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error(ENOMEM));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
}

}  // namespace prismdeck::presets
