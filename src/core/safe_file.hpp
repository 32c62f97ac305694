// Reading and replacing a user's file without ever leaving it half written:
// a bounded read, a replacement by rename that keeps the old file's owner and
// permission bits, a way to keep an unexpected file aside first without a
// moment in which its name is free, and a lock that writers in other
// processes respect.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace prismdeck::safe_file {

// The system's description of an errno value.
std::string os_error(int error);

// The whole file, or the errno of the step that failed. Files that are not
// regular, or larger than `max_size`, are refused; a FIFO cannot hang it.
std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_size);

// The file that `path` stands for: symbolic links followed, each relative
// one from the folder it lies in. A missing file is its own answer, so that a
// link to a file not made yet leads to where it will be made.
std::expected<std::filesystem::path, int> resolve_links(std::filesystem::path path);

// What a replaced file passes on to the file that takes its place.
struct Ownership {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// None when there is no regular file at `path` to take them from; the new
// file then gets what a new file gets.
std::optional<Ownership> ownership_of(const std::filesystem::path& path);

// An exclusive flock on a lock file, held until the object goes. Every
// process that writes through the same lock file takes its turn.
class FileLock {
public:
    // Creates the lock file if need be and waits for the lock, at most
    // `patience`: a program that holds it for longer has hung, and a save
    // that never ends would keep the program from ending. A file system
    // without locks gives a lock that guards nothing.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path,
                                                         std::chrono::milliseconds patience);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) noexcept : fd_(fd) {}
    int fd_;
};

// A copy of the file at `path` kept under a name of its own.
struct KeptAside {
    std::filesystem::path path;
    // The file itself was moved: what could be neither linked nor copied
    // (a folder, a file too large to have been read). Otherwise `path` is a
    // second name for the file, or a copy of it, and `path` still holds it.
    bool moved = false;
};

// Keeps the file at `path` as <path>.<reason>-<UTC time> (and a counter
// when that is taken; an earlier copy is never replaced) before a save
// replaces it, so that nothing the user may still want is lost. `path` keeps
// its file meanwhile: the kept name is a hard link to it or, where the file
// system has no hard links, a copy of `bytes_read` (the whole file as the
// caller read it; none when it could not be read). The folder is flushed, so
// the kept name survives a crash that comes after the replacement.
std::expected<KeptAside, std::string> keep_aside(const std::filesystem::path& path, std::string_view reason,
                                                 const std::string* bytes_read);
// Takes back what keep_aside did, for a replacement that did not happen:
// the copy or second name removed, a moved file moved back.
void undo_keep_aside(const std::filesystem::path& path, const KeptAside& kept);

// Whether a replaced file must be on the disk before the call returns
// (Durable), or only never half written (Quick: no flush, for a file whose
// loss in a power cut costs nothing that matters).
enum class Sync { Durable, Quick };

// Replaces the file `target` (no link) with `bytes` by a rename, so that at
// any moment, a crash included, the name holds either the old bytes or the
// new. The new file gets `ownership` when given. `before_rename`, when
// given, runs once the new file is written and flushed, just before it takes
// the name; its failure ends the replacement. On failure `target` is as it
// was. Temporary files that earlier writers which died left beside it are
// removed.
std::expected<void, std::string> replace_file(
    const std::filesystem::path& target, std::string_view bytes, const std::optional<Ownership>& ownership,
    Sync sync = Sync::Durable, const std::function<std::expected<void, std::string>()>& before_rename = {});

// What a save found in the file it replaces: its bytes, or the errno of the
// read (ENOENT when there was none).
using Found = std::expected<std::string, int>;

// Replaces the file at `path` (through symbolic links, the file they lead
// to) with `bytes`, durably, as replace_file does. `aside` is asked what to
// make of the file found there, read as far as `max_size`: the reason to
// keep it aside (keep_aside), or none. It is kept once the new file is
// written and flushed, just before that takes the name, so that a full disk
// fails the save before anything was kept and the name always holds a file;
// a save that fails after that takes the copy back. The kept file's path,
// when one was kept; the error is the system's description of the failed step.
std::expected<std::optional<std::filesystem::path>, std::string> save_keeping_aside(
    const std::filesystem::path& path, std::string_view bytes, std::size_t max_size,
    const std::function<std::optional<std::string_view>(const Found& found)>& aside);

// Writes `bytes` to a new file beside `path` (beside the file a symbolic link
// leads to, for a link), with the old file's permission bits and, where the
// process may, its owner and group; flushes it to disk and renames it into
// place. On failure the temporary file is removed and the old file is untouched.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       Sync sync = Sync::Durable);

}  // namespace prismdeck::safe_file
