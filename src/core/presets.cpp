#include "core/presets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace prismdeck::presets {
namespace {

std::string os_error(int error) { return std::generic_category().message(error); }

class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closing can be where a delayed write error shows, so a save checks it.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Removes the temporary file of a write that did not get as far as the rename.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    const fs::path& path() const noexcept { return path_; }
    void release() noexcept { path_.clear(); }

private:
    fs::path path_;
};

// The whole file, or the errno of the step that failed.
std::expected<std::string, int> read_file(const fs::path& path) {
    // Non-blocking so that a FIFO in the file's place cannot hang the reader.
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!file.valid()) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool exists_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // Without an atomic no-replace rename: a hard link refuses a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    return ::unlink(from.c_str());
}

// Renames an unreadable presets.json out of the way so that the save which
// follows cannot destroy presets the user may still recover by hand.
std::expected<void, std::string> keep_aside(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.string() + ".unreadable-" + stamp;

    constexpr int ATTEMPTS = 1000;
    for (int n = 0; n < ATTEMPTS; ++n) {
        const fs::path kept = n == 0 ? base : base + "-" + std::to_string(n);
        if (rename_no_replace(path, kept) == 0) return {};
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return std::unexpected(os_error(EEXIST));
}

std::string random_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string suffix(6, ' ');
    for (char& c : suffix) c = ALPHABET[pick(generator)];
    return suffix;
}

// The GUI thread and the tray thread may both remember a preset at once.
std::mutex last_name_mutex;

std::once_flag legacy_move_once;

}  // namespace

std::optional<fs::path> user_data_dir() {
    const char* home = std::getenv("HOME");
    const bool has_home = home != nullptr && fs::path(home).is_absolute();
#if defined(__APPLE__)
    if (!has_home) return std::nullopt;
    return fs::path(home) / "Library" / "Application Support";
#else
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        return fs::path(xdg);
    }
    if (!has_home) return std::nullopt;
    return fs::path(home) / ".local" / "share";
#endif
}

fs::path data_dir() {
    const fs::path folder = user_data_dir().value_or(".") / "Prismdeck";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    migrate_legacy_files(folder);
    return folder;
}

fs::path presets_path() { return data_dir() / "presets.json"; }

fs::path last_preset_path() { return data_dir() / "last_preset.txt"; }

void migrate_legacy_files(const fs::path& data_folder) {
    std::call_once(legacy_move_once, [&] { move_legacy_files(user_data_dir().value_or("."), data_folder); });
}

void move_legacy_files(const fs::path& user_folder, const fs::path& data_folder) {
    constexpr std::pair<const char*, const char*> MOVES[] = {
        {"apc_mini_presets.json", "presets.json"},
        {"apc_mini_last_preset.txt", "last_preset.txt"},
    };
    for (const auto& [old_name, new_name] : MOVES) {
        const fs::path from = user_folder / old_name;
        const fs::path to = data_folder / new_name;
        if (!exists_followed(from) || exists_followed(to)) continue;
        // Written like a save, so an interrupted move never leaves half a file
        // that would then shadow the intact older one.
        const auto bytes = read_file(from);
        if (bytes && write_file_atomically(to, *bytes)) ::unlink(from.c_str());
    }
}

std::vector<Preset> load() {
    const auto text = read_file(presets_path());
    if (!text) return {};
    return from_json(*text).value_or(std::vector<Preset>{});
}

std::expected<void, std::string> save(std::span<const Preset> presets) {
    const std::string bytes = to_json(presets);
    const fs::path path = presets_path();
    // Checked now rather than remembered from the start, so the module keeps no state.
    const auto current = read_file(path);
    const bool unreadable = current ? !from_json(*current).has_value() : current.error() != ENOENT;
    if (unreadable) {
        if (auto kept = keep_aside(path); !kept) return kept;
    }
    return write_file_atomically(path, bytes);
}

std::optional<std::string> load_last_name() {
    const auto text = read_file(last_preset_path());
    if (!text) return std::nullopt;
    return parse_last_name(*text);
}

void save_last_name(std::string_view name) {
    const fs::path path = last_preset_path();
    std::lock_guard lock(last_name_mutex);
    (void)write_file_atomically(path, name);
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += '.';

    // Created exclusively under a fresh name; mode 0666 lets the umask decide,
    // as it would for a file written in place.
    std::optional<TemporaryFile> temporary;
    int fd = -1;
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS && fd < 0; ++attempt) {
        fs::path candidate = folder / (prefix + random_suffix());
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary.emplace(std::move(candidate));
        } else if (errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));

    UniqueFd file{fd};
    if (!write_all(file.get(), bytes)) return std::unexpected(os_error(errno));
    if (::fsync(file.get()) != 0) return std::unexpected(os_error(errno));
    if (file.close() != 0) return std::unexpected(os_error(errno));
    if (::rename(temporary->path().c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
    temporary->release();

    // Makes the rename itself durable; a folder that cannot be synced is no
    // reason to report a save that has already happened as failed.
    if (UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.valid()) ::fsync(dir.get());
    return {};
}

}  // namespace prismdeck::presets
