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

std::expected<void, std::string> keep_aside(const fs::path& path, std::string_view reason) {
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

    constexpr int ATTEMPTS = 1000;
    for (int n = 0; n < ATTEMPTS; ++n) {
        const fs::path kept = n == 0 ? base : base + "-" + std::to_string(n);
        if (rename_no_replace(path, kept) == 0) return {};
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return std::unexpected(os_error(EEXIST));
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes,
                                              const std::optional<Ownership>& ownership) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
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
    if (::fsync(temporary->fd()) != 0) return std::unexpected(os_error(errno));
    // Renamed while still open and locked, so no other save's clean-up takes
    // it for a leftover in between.
    if (::rename(temporary->path().c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
    temporary->release();
    if (temporary->close() != 0) return std::unexpected(os_error(errno));

    // Makes the rename itself durable; a folder that cannot be synced is no
    // reason to report a save that has already happened as failed.
    if (UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.valid()) {
        (void)::fsync(dir.get());
    }
    remove_stale_temporaries(folder, prefix);
    return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
    const auto target = resolve_links(path);
    if (!target) return std::unexpected(os_error(target.error()));
    return replace_file(*target, bytes, ownership_of(*target));
}

}  // namespace prismdeck::safe_file
