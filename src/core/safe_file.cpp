#include "core/safe_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace prismdeck::safe_file {
namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closing can be where a delayed write error shows, so a save checks it.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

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

// Gives the open file `fd` the owner, group and permission bits of the file
// it replaces. Only a privileged process may give a file away, so a refused
// owner is not an error, and the group alone is tried instead.
std::expected<void, int> pass_on(int fd, const Ownership& ownership) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    if (info.st_uid != ownership.uid || info.st_gid != ownership.gid) {
        if (::fchown(fd, ownership.uid, ownership.gid) != 0) {
            if (errno != EPERM) return std::unexpected(errno);
            if (::fchown(fd, static_cast<uid_t>(-1), ownership.gid) != 0 && errno != EPERM) {
                return std::unexpected(errno);
            }
        }
        // A change of owner clears the set-user-ID and set-group-ID bits.
        if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    }
    // Only when the bits differ, so that a file system whose files all have
    // one fixed mode does not refuse a save over a change it cannot make.
    if ((info.st_mode & 07777) != ownership.mode && ::fchmod(fd, ownership.mode) != 0) {
        return std::unexpected(errno);
    }
    return {};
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

constexpr std::size_t SUFFIX_LENGTH = 6;

std::string random_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string suffix(SUFFIX_LENGTH, ' ');
    for (char& c : suffix) c = ALPHABET[pick(generator)];
    return suffix;
}

// ".presets.json.tmp-": hidden, and named after the file it will replace.
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + SUFFIX_LENGTH) return false;
    return std::ranges::all_of(name.substr(prefix.size()),
                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A new file beside the one it will replace, removed again unless it was
// renamed into place. Its writer holds an exclusive flock on it until it is
// closed, which is how a later save tells a temporary file left by a writer
// that died (the lock went with its process) from one still being written.
class TemporaryFile {
public:
    static std::expected<TemporaryFile, int> create(const fs::path& folder, const std::string& prefix, mode_t mode) {
        constexpr int ATTEMPTS = 100;
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            fs::path path = folder / (prefix + random_suffix());
            UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
            if (!fd.valid()) {
                if (errno == EEXIST) continue;
                return std::unexpected(errno);
            }
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                // Another save's clean-up took the lock between our open and
                // our flock and is about to remove the file: leave it to that.
                continue;
            }
            // On a file system without locks the file is written unlocked; it
            // then stays behind for good only if this process dies before the rename.
            return TemporaryFile(std::move(path), std::move(fd));
        }
        return std::unexpected(EEXIST);
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, fs::path())) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const noexcept { return fd_.get(); }
    const fs::path& path() const noexcept { return path_; }
    // The file now goes by the name it replaced: nothing to remove.
    void release() noexcept { path_.clear(); }
    int close() noexcept { return fd_.close(); }

private:
    TemporaryFile(fs::path path, UniqueFd fd) noexcept : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    fs::path path_;
};

// Removes the temporary files that saves which died before their rename left
// in `folder`; those of saves still running are locked and stay.
void remove_stale_temporaries(const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (!is_temporary_name(path.filename().string(), prefix)) continue;
        UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The name must still be the file that was locked: between the open
        // and the flock its writer may have renamed it into place.
        struct stat locked {}, named {};
        if (::fstat(file.get(), &locked) != 0 || ::lstat(path.c_str(), &named) != 0) continue;
        if (locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) continue;
        // A file that cannot be removed now is tried again by the next save.
        (void)::unlink(path.c_str());
    }
}

}  // namespace

std::string os_error(int error) { return std::generic_category().message(error); }

std::expected<std::string, int> read_file(const fs::path& path, std::size_t max_size) {
    // Non-blocking so that a FIFO in the file's place cannot hang the reader.
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!file.valid()) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    if (info.st_size > static_cast<off_t>(max_size)) return std::unexpected(EFBIG);

    // The reported size only ever refuses: a file can grow while it is read,
    // and some report no size at all. So the text grows as bytes arrive, and
    // one byte past the limit is enough to know the file is too large.
    std::string text;
    char buffer[1 << 16];
    while (text.size() <= max_size) {
        const std::size_t wanted = std::min(sizeof buffer, max_size + 1 - text.size());
        const ssize_t n = ::read(file.get(), buffer, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::unexpected(EFBIG);
}

std::expected<fs::path, int> resolve_links(fs::path path) {
    constexpr int MAX_LINKS = 40;  // as many as the kernel follows
    for (int hop = 0; hop < MAX_LINKS; ++hop) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0) {
            if (errno == EINVAL || errno == ENOENT) return path;  // not a link, or nothing there
            return std::unexpected(errno);
        }
        if (static_cast<std::size_t>(n) == sizeof target) return std::unexpected(ENAMETOOLONG);
        const fs::path next(std::string(target, static_cast<std::size_t>(n)));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(ELOOP);
}

std::optional<Ownership> ownership_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Ownership{static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

namespace {

// <path>.<reason>-<UTC time>: the name the n-th attempt keeps a file under.
std::expected<std::string, std::string> aside_base(const fs::path& path, std::string_view reason) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32];
    if (::gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
        return std::unexpected(os_error(EOVERFLOW));
    }
    std::string base = path.string();
    base += '.';
    base += reason;
    base += '-';
    base += stamp;
    return base;
}

constexpr int ASIDE_ATTEMPTS = 1000;

fs::path aside_name(const std::string& base, int n) { return n == 0 ? base : base + "-" + std::to_string(n); }

// Places the file at `from` under the first free name after `base`, by
// `place` (0 or -1 with errno, as link and rename give): none is ever replaced.
std::expected<fs::path, int> place_aside(const fs::path& from, const std::string& base,
                                         int (*place)(const fs::path&, const fs::path&)) {
    for (int n = 0; n < ASIDE_ATTEMPTS; ++n) {
        fs::path kept = aside_name(base, n);
        if (place(from, kept) == 0) return kept;
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

int hard_link(const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()); }

// What link gives where the file system has no hard links for this file:
// vfat and exFAT (EPERM), some FUSE and network file systems (ENOTSUP,
// ENOSYS), a file with as many links as it may have (EMLINK), a folder (EPERM).
bool links_refused(int error) {
    return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
           error == EMLINK;
}

void sync_folder(const fs::path& folder) {
    if (UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.valid()) {
        (void)::fsync(dir.get());
    }
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// A copy of `bytes` under the first free name after `base`: written to a
// temporary file and flushed first, so that the kept name never holds half
// a copy.
std::expected<fs::path, std::string> copy_aside(const fs::path& path, const std::string& base,
                                                const std::string& bytes) {
    const auto ownership = ownership_of(path);
    auto temporary = TemporaryFile::create(folder_of(path), temporary_prefix(path), 0600);
    if (!temporary) return std::unexpected(os_error(temporary.error()));
    if (ownership) {
        if (auto passed = pass_on(temporary->fd(), *ownership); !passed) {
            return std::unexpected(os_error(passed.error()));
        }
    }
    if (!write_all(temporary->fd(), bytes) || ::fsync(temporary->fd()) != 0) return std::unexpected(os_error(errno));
    auto kept = place_aside(temporary->path(), base, rename_no_replace);
    if (!kept) return std::unexpected(os_error(kept.error()));
    temporary->release();
    return *kept;
}

}  // namespace

std::expected<KeptAside, std::string> keep_aside(const fs::path& path, std::string_view reason,
                                                 const std::string* bytes_read) {
    const auto base = aside_base(path, reason);
    if (!base) return std::unexpected(base.error());
    KeptAside kept;
    if (auto linked = place_aside(path, *base, hard_link)) {
        kept.path = std::move(*linked);
    } else if (!links_refused(linked.error())) {
        return std::unexpected(os_error(linked.error()));
    } else if (bytes_read != nullptr) {
        auto copied = copy_aside(path, *base, *bytes_read);
        if (!copied) return std::unexpected(copied.error());
        kept.path = std::move(*copied);
    } else {
        // Nothing read to copy and no second name to give: the only way to
        // keep it is to move it, and the name is free until the new file
        // takes it. What is there is no preset list anyway.
        auto moved = place_aside(path, *base, rename_no_replace);
        if (!moved) return std::unexpected(os_error(moved.error()));
        kept = {std::move(*moved), true};
    }
    sync_folder(folder_of(path));
    return kept;
}

void undo_keep_aside(const fs::path& path, const KeptAside& kept) {
    if (kept.moved) {
        (void)rename_no_replace(kept.path, path);
    } else {
        (void)::unlink(kept.path.c_str());
    }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // and with it the lock
}

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path, std::chrono::milliseconds patience) {
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!fd.valid()) return std::unexpected(os_error(errno));
    // Asked again and again rather than waited for in flock, so that the wait
    // has an end; a few milliseconds apart, as long as a save takes.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // No locks on this file system (ENOLCK, some FUSE): unguarded,
            // as every program writing there is.
            if (errno == ENOLCK || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) break;
            return std::unexpected(os_error(errno));
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return std::unexpected(path.filename().string() + " is held by another program");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    FileLock lock(fd.get());
    (void)fd.release();
    return lock;
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes,
                                              const std::optional<Ownership>& ownership, Sync sync,
                                              const std::function<std::expected<void, std::string>()>& before_rename) {
    const fs::path folder = folder_of(target);
    const std::string prefix = temporary_prefix(target);

    // A new file gets 0666 less the umask, as one written in place would; one
    // that takes an old file's place starts private and then gets its bits.
    auto temporary = TemporaryFile::create(folder, prefix, ownership ? 0600 : 0666);
    if (!temporary) return std::unexpected(os_error(temporary.error()));
    if (ownership) {
        if (auto passed = pass_on(temporary->fd(), *ownership); !passed) {
            return std::unexpected(os_error(passed.error()));
        }
    }
    if (!write_all(temporary->fd(), bytes)) return std::unexpected(os_error(errno));
    if (sync == Sync::Durable && ::fsync(temporary->fd()) != 0) return std::unexpected(os_error(errno));
    if (before_rename) {
        if (auto ready = before_rename(); !ready) return ready;
    }
    // Renamed while still open and locked, so no other save's clean-up takes
    // it for a leftover in between.
    if (::rename(temporary->path().c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
    temporary->release();
    // The bytes were flushed (or need not be): closing has nothing left to
    // report that would make the save, which has happened, a failure.
    (void)temporary->close();

    // Makes the rename itself durable; a folder that cannot be synced is no
    // reason to report a save that has already happened as failed.
    if (sync == Sync::Durable) sync_folder(folder);
    remove_stale_temporaries(folder, prefix);
    return {};
}

std::expected<std::optional<fs::path>, std::string> save_keeping_aside(
    const fs::path& path, std::string_view bytes, std::size_t max_size,
    const std::function<std::optional<std::string_view>(const Found& found)>& aside) {
    const auto target = resolve_links(path);
    if (!target) return std::unexpected(os_error(target.error()));
    // Taken before the file is kept aside: the new file stands in its place.
    const auto ownership = ownership_of(*target);
    const Found found = read_file(*target, max_size);
    const std::optional<std::string_view> reason = aside(found);
    std::optional<KeptAside> kept;
    const auto keep = [&]() -> std::expected<void, std::string> {
        if (!reason) return {};
        auto made = keep_aside(*target, *reason, found ? &*found : nullptr);
        if (!made) return std::unexpected(made.error());
        kept = std::move(*made);
        return {};
    };
    if (auto written = replace_file(*target, bytes, ownership, Sync::Durable, keep); !written) {
        if (kept) undo_keep_aside(*target, *kept);
        return std::unexpected(written.error());
    }
    return kept ? std::optional(kept->path) : std::nullopt;
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes, Sync sync) {
    const auto target = resolve_links(path);
    if (!target) return std::unexpected(os_error(target.error()));
    return replace_file(*target, bytes, ownership_of(*target), sync);
}

}  // namespace prismdeck::safe_file
