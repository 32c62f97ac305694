#include "core/data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/presets.hpp"
#include "core/safe_file.hpp"

namespace fs = std::filesystem;

namespace prismdeck::presets {
namespace {

bool exists_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The home folder that the password database gives this process's user.
std::optional<fs::path> account_home() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == EINTR) continue;
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An error, or no entry for this user: either way no home to name.
        if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        break;
    }
    fs::path home(entry.pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
}

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
        return fs::path(home);
    }
    return account_home();
}

}  // namespace

std::optional<fs::path> user_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        return fs::path(xdg);
    }
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

fs::path data_folder_path() { return user_data_dir().value_or(".") / "Prismdeck"; }

fs::path prepare_data_folder(const fs::path& folder) {
    const fs::path user_folder = folder.parent_path();
    // Each missing folder on the way 0700, the data home included: what is
    // in it is the user's alone. A folder that exists keeps its bits.
    fs::path path;
    for (const fs::path& part : folder) {
        path /= part;
        (void)::mkdir(path.c_str(), 0700);
    }
    move_legacy_files(user_folder, folder);
    return folder;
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
        const auto bytes = safe_file::read_file(from, MAX_FILE_SIZE);
        if (bytes && safe_file::write_file_atomically(to, *bytes)) ::unlink(from.c_str());
    }
}

}  // namespace prismdeck::presets
