#include "core/presets.hpp"
#include "core/data_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "preset_samples.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace prismdeck {
namespace {

using testing::stage;
using testing::STAGE_JSON;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files in `folder` but the lock file, which the first save makes and
// every later one keeps.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != presets::LOCK_FILE) names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// "presets.json.unreadable-" (or another reason and file) and a UTC time
// such as 20261215T203312Z.
bool is_kept_aside_name(std::string_view name, std::string_view reason, std::string_view file = "presets.json") {
    const std::string prefix = std::string(file) + "." + std::string(reason) + "-";
    if (!name.starts_with(prefix)) return false;
    const std::string_view stamp = name.substr(prefix.size());
    if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return false;
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
        if (stamp[i] < '0' || stamp[i] > '9') return false;
    }
    return true;
}

std::string utc_stamp(std::time_t t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The store, on real files in a temporary data folder

class PresetStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "prismdeck-presets-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root_ = pattern;
        cwd_ = fs::current_path();
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            saved_env_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        fs::create_directories(data());
    }

    void TearDown() override {
        fs::current_path(cwd_);
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path data() const { return root_ / "Prismdeck"; }

    // As a user without a home ($HOME unset, unknown to the password
    // database), the data folder is "Prismdeck" in the current folder and the
    // older files are looked for there.
    void check_current_folder_and_exit() {
        const auto finish = [&](int status, const char* what) {
            std::fprintf(stderr, "%s\n", what);
            std::error_code ignored;
            fs::remove_all(root_, ignored);  // the child never reaches TearDown
            std::exit(status);
        };
        fs::remove_all(data());  // to be made by the user without a home
        uid_t nobody = 40000;
        while (::getpwuid(nobody) != nullptr) ++nobody;
        if (::chown(root_.c_str(), nobody, nobody) != 0 || ::chdir(root_.c_str()) != 0 || ::setgid(nobody) != 0 ||
            ::setuid(nobody) != 0) {
            finish(1, std::strerror(errno));
        }
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        if (presets::user_data_dir()) finish(1, "a user data folder was found");
        write_bytes(root_ / "apc_mini_last_preset.txt", "Stage");
        if (!fs::equivalent(presets::prepare_data_folder(), data())) {
            finish(1, "the data folder is not in the current folder");
        }
        if (fs::exists(root_ / "apc_mini_last_preset.txt") || presets::Store(data()).load_last_name() != "Stage") {
            finish(1, "the older file in the current folder did not move");
        }
        finish(0, "current folder");
    }

    fs::path root_;
    fs::path cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Lowers the file size limit so that writes fail with EFBIG, which works
// even for root, and restores the limit and the signal on the way out.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{bytes, old_limit_.rlim_max};
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_limit_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(PresetStore, StageSavesByteForByteAndLoadsBack) {
    ASSERT_TRUE(presets::Store(data()).save(std::vector{stage()}).has_value());
    EXPECT_EQ(read_bytes(data() / "presets.json"), STAGE_JSON);
    EXPECT_EQ(presets::Store(data()).load(), std::vector{stage()});

    presets::Store(data()).save_last_name("Stage");
    EXPECT_EQ(read_bytes(data() / "last_preset.txt"), "Stage");
    EXPECT_EQ(presets::Store(data()).load_last_name(), "Stage");

    write_bytes(data() / "last_preset.txt", "  Stage\n");
    EXPECT_EQ(presets::Store(data()).load_last_name(), "Stage");
    EXPECT_EQ(entries(data()), (std::vector<std::string>{"last_preset.txt", "presets.json"}));
}

TEST_F(PresetStore, MissingOrInvalidFilesLoadAsNothing) {
    EXPECT_EQ(presets::Store(data()).load(), std::vector<Preset>{});
    EXPECT_EQ(presets::Store(data()).load_last_name(), std::nullopt);

    write_bytes(data() / "presets.json", R"([{"name":"A","grid":[[[300,0,0]]]}])");
    write_bytes(data() / "last_preset.txt", " \n");
    EXPECT_EQ(presets::Store(data()).load(), std::vector<Preset>{});
    EXPECT_EQ(presets::Store(data()).load_last_name(), std::nullopt);
}

TEST_F(PresetStore, TheDataFolderIsMadeForTheUserAloneWithTheOlderFilesMovedIn) {
    // A data home not made yet: it and the folder in it are the user's alone;
    // a folder that exists keeps its bits.
    const fs::path home = root_ / "new-home" / "share";
    fs::create_directories(home.parent_path());
    ::chmod(home.parent_path().c_str(), 0755);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };

    const fs::path folder = presets::prepare_data_folder();
    EXPECT_EQ(folder, home / "Prismdeck");
    EXPECT_EQ(mode(home), 0700u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(home.parent_path()), 0755u) << "a folder that was there keeps its bits";

    // A second start finds the folder and moves the older file left beside it.
    write_bytes(home / "apc_mini_presets.json", STAGE_JSON);
    EXPECT_EQ(presets::prepare_data_folder(), folder);
    EXPECT_FALSE(fs::exists(home / "apc_mini_presets.json"));
    EXPECT_EQ(presets::Store(folder).load(), std::vector{stage()});
}

TEST_F(PresetStore, UserDataFolderFromTheEnvironment) {
    // Without a usable $HOME the home folder is the password database's.
    const passwd* account = ::getpwuid(::getuid());
    const std::optional<fs::path> account_data =
        account ? std::optional(fs::path(account->pw_dir) / ".local" / "share") : std::nullopt;
    struct Case {
        const char* name;
        std::optional<std::string> xdg, home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"absolute XDG_DATA_HOME", "/srv/data", "/home/u", fs::path("/srv/data")},
        {"absolute XDG_DATA_HOME without a home", "/srv/data", std::nullopt, fs::path("/srv/data")},
        {"relative XDG_DATA_HOME ignored", "rel/data", "/home/u", fs::path("/home/u/.local/share")},
        {"empty XDG_DATA_HOME ignored", "", "/home/u", fs::path("/home/u/.local/share")},
        {"no XDG_DATA_HOME", std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
        {"no home", std::nullopt, std::nullopt, account_data},
        {"empty home", std::nullopt, "", account_data},
        {"relative home", std::nullopt, "home/u", account_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : {std::pair{"XDG_DATA_HOME", c.xdg}, std::pair{"HOME", c.home}}) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        EXPECT_EQ(presets::user_data_dir(), c.expected);
    }
}

TEST_F(PresetStore, WithoutAnyHomeTheCurrentFolderStandsIn) {
    // Only a user the password database does not know has no home at all,
    // and only root can become one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a home; untested here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_current_folder_and_exit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PresetStore, LegacyFilesMoveOnlyWhereNothingNewIsInTheWay) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> before;  // path under the user folder, bytes
        std::vector<std::pair<std::string, std::optional<std::string>>> after;  // none: must not exist
    };
    const Case cases[] = {
        {"both older files move",
         {{"apc_mini_presets.json", std::string(STAGE_JSON)}, {"apc_mini_last_preset.txt", "Stage"}},
         {{"Prismdeck/presets.json", std::string(STAGE_JSON)},
          {"Prismdeck/last_preset.txt", "Stage"},
          {"apc_mini_presets.json", std::nullopt},
          {"apc_mini_last_preset.txt", std::nullopt}}},
        {"a new presets file leaves the older one untouched",
         {{"apc_mini_presets.json", "[old]"}, {"Prismdeck/presets.json", "[new]"}},
         {{"Prismdeck/presets.json", "[new]"}, {"apc_mini_presets.json", "[old]"}}},
        {"only the last preset file moves",
         {{"apc_mini_last_preset.txt", "Stage"}},
         {{"Prismdeck/last_preset.txt", "Stage"},
          {"Prismdeck/presets.json", std::nullopt},
          {"apc_mini_last_preset.txt", std::nullopt}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path user = root_ / std::to_string(i);
        fs::create_directories(user / "Prismdeck");
        ::setenv("XDG_DATA_HOME", user.c_str(), 1);
        for (const auto& [path, bytes] : c.before) write_bytes(user / path, bytes);

        presets::move_legacy_files(user, user / "Prismdeck");

        for (const auto& [path, bytes] : c.after) {
            SCOPED_TRACE(path);
            EXPECT_EQ(fs::exists(user / path), bytes.has_value());
            if (bytes) {
                EXPECT_EQ(read_bytes(user / path), *bytes);
            }
        }
    }
    // What moved is what the store now reads.
    const presets::Store moved(root_ / "0" / "Prismdeck");
    EXPECT_EQ(presets::Store(moved).load(), std::vector{stage()});
    EXPECT_EQ(moved.load_last_name(), "Stage");
}

TEST_F(PresetStore, FailedWriteLeavesTheOldFileAndNoTemporary) {
    // Both files go through the same replace-by-rename.
    presets::Store store(data());
    struct Case {
        const char* name;
        const char* file;
        std::function<void()> write_old, write_new;
        std::string old_bytes;
    };
    const Case cases[] = {
        {"presets", "presets.json", [&] { ASSERT_TRUE(store.save(std::vector{stage()})); },
         [&] {
             const std::vector many(8, Preset("Big", Board{}));
             const auto saved = store.save(many);
             ASSERT_FALSE(saved.has_value());
             EXPECT_EQ(saved.error(), "File too large");
         },
         std::string(STAGE_JSON)},
        {"last preset", "last_preset.txt", [&] { presets::Store(data()).save_last_name("Stage"); },
         [&] { presets::Store(data()).save_last_name(std::string(4096, 'x')); }, "Stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        c.write_old();
        {
            FileSizeLimit limit(64);
            ASSERT_TRUE(limit.ok());
            c.write_new();
        }
        EXPECT_EQ(read_bytes(data() / c.file), c.old_bytes);
        EXPECT_EQ(entries(data()), std::vector<std::string>{c.file});
    }
}

TEST_F(PresetStore, SaveIntoReadOnlyFolderFailsAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the file size limit test covers root";
    presets::Store store(data());
    ASSERT_TRUE(store.save(std::vector{stage()}));
    fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto saved = store.save({});
    fs::permissions(data(), fs::perms::owner_all);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Permission denied");
    EXPECT_EQ(read_bytes(data() / "presets.json"), STAGE_JSON);
    EXPECT_EQ(entries(data()), std::vector<std::string>{"presets.json"});
}

TEST_F(PresetStore, UnreadableFileIsKeptAsideOnceWithItsBytes) {
    const std::string hand_edited = R"([{"name":"Mine","grid":[]},])";  // a stray comma
    fs::create_directories(data());
    write_bytes(data() / "presets.json", hand_edited);
    presets::Store store(data());
    ASSERT_EQ(store.load(), std::vector<Preset>{});

    ASSERT_TRUE(store.save(std::vector{stage()}));
    const auto after_first = entries(data());
    ASSERT_EQ(after_first.size(), 2u);
    EXPECT_EQ(after_first[0], "presets.json");
    EXPECT_TRUE(is_kept_aside_name(after_first[1], "unreadable")) << after_first[1];
    EXPECT_EQ(read_bytes(data() / after_first[1]), hand_edited);
    EXPECT_EQ(read_bytes(data() / "presets.json"), STAGE_JSON);

    // The file is now the store's own, so the next save simply replaces it.
    ASSERT_TRUE(store.save({}));
    EXPECT_EQ(entries(data()), after_first);
    EXPECT_EQ(read_bytes(data() / "presets.json"), "[]");
}

TEST_F(PresetStore, KeepingAsideNeverOverwritesAnEarlierCopy) {
    // Copies under every name the next few seconds could give.
    fs::create_directories(data());
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> earlier;
    for (std::time_t t = now; t < now + 5; ++t) {
        earlier.push_back(data() / ("presets.json.unreadable-" + utc_stamp(t)));
        write_bytes(earlier.back(), "earlier");
    }
    write_bytes(data() / "presets.json", "not json");

    ASSERT_TRUE(presets::Store(data()).save(std::vector{stage()}));
    for (const fs::path& path : earlier) EXPECT_EQ(read_bytes(path), "earlier") << path;
    const auto names = entries(data());
    EXPECT_EQ(names.size(), earlier.size() + 2);
    EXPECT_EQ(std::ranges::count_if(names, [&](const std::string& n) { return read_bytes(data() / n) == "not json"; }),
              1);
}

TEST_F(PresetStore, ReadersNeverSeeAHalfWrittenLastName) {
    const std::string names[] = {"A", std::string(50'000, 'b')};
    presets::Store(data()).save_last_name(names[0]);
    std::atomic<bool> writing = true;
    std::thread writers([&] {
        std::thread other([&] {
            for (int i = 0; i < 25; ++i) presets::Store(data()).save_last_name(names[1]);
        });
        for (int i = 0; i < 25; ++i) presets::Store(data()).save_last_name(names[0]);
        other.join();
        writing = false;
    });
    std::size_t torn_size = 0;
    while (writing && torn_size == 0) {
        const std::string bytes = read_bytes(data() / "last_preset.txt");
        if (bytes != names[0] && bytes != names[1]) torn_size = bytes.size();
    }
    writers.join();
    EXPECT_EQ(torn_size, 0u) << "a reader saw a file of " << torn_size << " bytes";
    EXPECT_EQ(entries(data()), std::vector<std::string>{"last_preset.txt"});
}

TEST_F(PresetStore, ASaveKeepsAsideWhatTheListWasNotReadFromOrWrittenAs) {
    const std::string mine = R"([{"name":"Mine","grid":[[[1,2,3]]]}])";
    const std::string edited = R"([{"name":"Mine","grid":[[[1,2,4]]]}])";  // same size as mine
    const std::string broken = R"([{"name":"Mine","grid":[]},])";          // a stray comma
    const std::vector theirs{Preset{"Theirs", {}, {}}};
    const fs::path file = data() / "presets.json";
    const auto another_instance_saves = [&] {
        presets::Store other(data());
        (void)other.load();
        ASSERT_TRUE(other.save(theirs));
    };
    const auto write_keeping_time = [&](const std::string& bytes) {
        const auto time = fs::last_write_time(file);
        write_bytes(file, bytes);
        fs::last_write_time(file, time);
    };
    struct Case {
        const char* name;
        std::optional<std::string> at_load;  // none: no file
        std::function<void()> meanwhile;     // what befalls the file between the load and the save
        const char* kept_as;                 // none: nothing kept
        std::string kept_bytes;
    };
    const Case cases[] = {
        {"unreadable at start, repaired by hand", broken, [&] { write_bytes(file, mine); }, "changed", mine},
        {"missing at start, saved by another instance", std::nullopt, another_instance_saves, "changed",
         presets::to_json(theirs)},
        {"read at start, saved by another instance", mine, another_instance_saves, "changed",
         presets::to_json(theirs)},
        {"read at start, edited to the same size and time", mine, [&] { write_keeping_time(edited); }, "changed",
         edited},
        {"read at start, broken by hand", mine, [&] { write_bytes(file, broken); }, "unreadable", broken},
        {"unreadable at start and still", broken, {}, "unreadable", broken},
        {"read at start and untouched", mine, {}, nullptr, ""},
        {"read at start, written again with the same bytes",
         mine,
         [&] {
             write_bytes(file, mine);
             fs::last_write_time(file, fs::last_write_time(file) + 1h);
         },
         nullptr, ""},
        {"read at start, then removed", mine, [&] { fs::remove(file); }, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        if (c.at_load) write_bytes(file, *c.at_load);
        presets::Store store(data());
        (void)store.load();
        if (c.meanwhile) c.meanwhile();

        ASSERT_TRUE(store.save(std::vector{stage()}));
        EXPECT_EQ(read_bytes(file), STAGE_JSON);
        const auto names = entries(data());
        if (c.kept_as) {
            ASSERT_EQ(names.size(), 2u);
            EXPECT_TRUE(is_kept_aside_name(names[1], c.kept_as)) << names[1];
            EXPECT_EQ(read_bytes(data() / names[1]), c.kept_bytes);
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"presets.json"});
        }
        // The file is the store's own now: the next save just replaces it.
        ASSERT_TRUE(store.save({}));
        EXPECT_EQ(entries(data()), names);
    }
}

TEST_F(PresetStore, SavesWriteThroughLinksAndKeepTheFilesOwnerAndMode) {
    const bool root = ::geteuid() == 0;  // only root may give the old file away
    const fs::path dotfiles = root_ / "dotfiles";
    presets::Store store(data());
    struct Writer {
        std::string file, old_bytes, new_bytes;
        std::function<void()> write_new;
    };
    const Writer writers[] = {
        {"presets.json", std::string(STAGE_JSON), "[]",
         [&] {
             ASSERT_EQ(store.load(), std::vector{stage()});
             ASSERT_TRUE(store.save({}));
         }},
        {"last_preset.txt", "Stage", "Live", [&] { presets::Store(data()).save_last_name("Live"); }},
    };
    // Each puts a file at data()/file, a link or not, and gives the real file.
    struct Layout {
        const char* name;
        std::function<fs::path(const std::string& file)> make;
    };
    const Layout layouts[] = {
        {"a plain file", [&](const std::string& file) { return data() / file; }},
        {"an absolute link into another folder",
         [&](const std::string& file) {
             fs::create_symlink(dotfiles / file, data() / file);
             return dotfiles / file;
         }},
        {"a relative link",
         [&](const std::string& file) {
             fs::create_symlink(fs::path("..") / "dotfiles" / file, data() / file);
             return dotfiles / file;
         }},
        {"a link to a relative link",
         [&](const std::string& file) {
             fs::create_symlink(dotfiles / ("link-" + file), data() / file);
             fs::create_symlink(fs::path("real") / file, dotfiles / ("link-" + file));
             return dotfiles / "real" / file;
         }},
    };
    for (const Writer& w : writers) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(w.file + " as " + layout.name);
            fs::remove_all(data());
            fs::remove_all(dotfiles);
            fs::create_directories(data());
            fs::create_directories(dotfiles / "real");
            const fs::path real = layout.make(w.file);
            const bool linked = real != data() / w.file;
            write_bytes(real, w.old_bytes);
            ASSERT_EQ(::chmod(real.c_str(), 0640), 0) << std::strerror(errno);
            if (root) {
                ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0) << std::strerror(errno);
            }

            w.write_new();

            EXPECT_EQ(read_bytes(real), w.new_bytes);
            EXPECT_EQ(fs::is_symlink(data() / w.file), linked);
            struct stat info {};
            ASSERT_EQ(::stat(real.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
            if (root) {
                EXPECT_EQ(info.st_uid, 4321u);
                EXPECT_EQ(info.st_gid, 4322u);
            }
            // Nothing beside: no temporary file, nothing kept aside.
            for (const auto& entry : fs::recursive_directory_iterator(root_)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(entry.is_directory() || name == w.file || name == "link-" + w.file ||
                            name == presets::LOCK_FILE)
                    << entry.path();
            }
        }
    }
    // A link into a folder that is not there (a drive not mounted): the save
    // fails and the link stays.
    fs::remove_all(data());
    fs::create_directories(data());
    fs::create_symlink(root_ / "unmounted" / "presets.json", data() / "presets.json");
    const auto saved = presets::Store(data()).save({});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "No such file or directory");
    EXPECT_TRUE(fs::is_symlink(data() / "presets.json"));
}

TEST_F(PresetStore, FilesTooLargeOrNotRegularLoadAsNothingAndAreKeptAside) {
    const fs::path file = data() / "presets.json";
    const auto sparse = [&](std::uintmax_t size) {
        return [&file, size] {
            write_bytes(file, "");
            fs::resize_file(file, size);
        };
    };
    const auto of_size = [](std::uintmax_t size) {
        return [size](const fs::path& kept) { return fs::is_regular_file(kept) && fs::file_size(kept) == size; };
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<bool(const fs::path&)> is_the_kept_file;
    };
    const Case cases[] = {
        {"a sparse file of 1 TiB", sparse(std::uintmax_t{1} << 40), of_size(std::uintmax_t{1} << 40)},
        {"one byte over the limit", sparse(presets::MAX_FILE_SIZE + 1), of_size(presets::MAX_FILE_SIZE + 1)},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); },
         [](const fs::path& p) { return fs::is_fifo(p); }},
        {"a folder", [&] { fs::create_directory(file); }, [](const fs::path& p) { return fs::is_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        c.make();
        presets::Store store(data());
        EXPECT_EQ(store.load(), std::vector<Preset>{});
        ASSERT_TRUE(store.save(std::vector{stage()}));
        EXPECT_EQ(read_bytes(file), STAGE_JSON);
        const auto names = entries(data());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(is_kept_aside_name(names[1], "unreadable")) << names[1];
        EXPECT_TRUE(c.is_the_kept_file(data() / names[1]));
    }
}

// The list the crash test's writer saves as its k-th: its size grows with k
// (and starts over), and each list differs from the one before.
std::vector<Preset> crash_list(std::uint64_t k) {
    Board board{};
    board.pads[7][7].color = Rgb{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 1};
    return std::vector(1 + k % 100 * 2, Preset("Save " + std::to_string(k), board));
}

// Loads the list, which must be crash_list(saved) (a fresh load after the
// last kill), then saves crash_list(saved + 1), (saved + 2), ... until
// killed, writing the number of each save to `report` once it has returned;
// `saved` first, once the list is loaded.
[[noreturn]] void save_until_killed(const fs::path& folder, int report, std::uint64_t saved) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    presets::Store store(folder);
    if (store.load() != crash_list(saved)) ::_exit(5);
    for (std::uint64_t k = saved; k < saved + 100'000; ++k) {
        if (k != saved && !store.save(crash_list(k))) ::_exit(2);
        if (::write(report, &k, sizeof k) != sizeof k) ::_exit(3);
    }
    ::_exit(4);
}

std::vector<std::string> temporaries(const fs::path& folder) {
    auto names = entries(folder);
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(".presets.json.tmp-"); });
    return names;
}

TEST_F(PresetStore, KilledWhileSavingTheFileHoldsTheListBeforeOrAfter) {
    using Clock = std::chrono::steady_clock;
    constexpr int KILLS = 200;
    const fs::path file = data() / "presets.json";
    const auto start = Clock::now();

    // Each kill comes at a random moment within about three saves' time
    // (timed here on sizes from the whole range), so that kills land in
    // every step of a save: the write, the flush, the rename, the folder's flush.
    std::uint64_t saved = 0;
    presets::Store first(data());
    for (saved = 10; saved <= 100; saved += 10) ASSERT_TRUE(first.save(crash_list(saved)));
    saved -= 10;
    const auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start) / 10;
    const auto seed = std::random_device{}();
    std::printf("one save takes %.2f ms on average; seed %u\n", per_save.count() / 1000.0, seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay_us(0, 3 * per_save.count());

    int lost = 0;
    int before_temporary = 0, writing = 0, written = 0, renamed = 0;  // where the kills landed
    for (int kill = 0; kill < KILLS && lost == 0; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const auto left_before = temporaries(data());
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            ::close(report[0]);
            save_until_killed(data(), report[1], saved);
        }
        ::close(report[1]);
        pollfd ready{report[0], POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 30'000), 1) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Every save that returned was reported before the next one began.
        std::uint64_t reported = 0;
        while (::read(report[0], &reported, sizeof reported) == sizeof reported) saved = reported;
        ::close(report[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended by itself (5: it did not load the list saved last): " << status;

        const std::string bytes = read_bytes(file);
        const std::string after = presets::to_json(crash_list(saved + 1));
        auto left = temporaries(data());
        std::erase_if(left,
                      [&](const std::string& n) { return std::ranges::find(left_before, n) != left_before.end(); });
        if (bytes == after) {
            ++saved;
            ++renamed;
        } else if (bytes != presets::to_json(crash_list(saved))) {
            ++lost;
            ADD_FAILURE() << "after save " << saved << " the file holds " << bytes.size() << " bytes of neither list";
            continue;
        } else if (left.empty()) {
            ++before_temporary;
        } else if (fs::file_size(data() / left.front()) < after.size()) {
            ++writing;
        } else {
            ++written;
        }
        // Only ever the file and temporary files: no save found a file that
        // was not its own to keep aside.
        for (const std::string& name : entries(data())) {
            EXPECT_TRUE(name == "presets.json" || name.starts_with(".presets.json.tmp-")) << name;
        }
    }
    // A fresh load reads what the last kill left, and the next save removes
    // the temporary files the killed writers left behind.
    presets::Store store(data());
    ASSERT_EQ(store.load(), crash_list(saved));
    ASSERT_TRUE(store.save(crash_list(saved + 1)));
    EXPECT_EQ(entries(data()), std::vector<std::string>{"presets.json"});
    EXPECT_EQ(lost, 0);
    std::printf("%d kills, %d lists lost, %.1f s; killed before the temporary file %d, while writing it %d, "
                "after writing it %d, after the rename %d\n",
                before_temporary + writing + written + renamed + lost, lost,
                std::chrono::duration<double>(Clock::now() - start).count(), before_temporary, writing, written,
                renamed);
}

// The working copy the crash test's writer saves as its k-th.
Preset crash_copy(std::uint64_t k) {
    Board board{};
    board.pads[k % 8][k / 8 % 8].color = Rgb{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 1};
    return Preset("Live " + std::to_string(k), board);
}

TEST_F(PresetStore, KilledWhileWritingTheWorkingCopyTheFileHoldsTheOldOrTheNewOne) {
    constexpr int KILLS = 100;
    presets::Store first(data());
    std::uint64_t saved = 0;
    ASSERT_TRUE(first.save_working_copy(crash_copy(saved)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(first.save_working_copy(crash_copy(0)));
    const auto per_save =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 10;
    const auto seed = std::random_device{}();
    std::printf("one working copy takes %.2f ms; seed %u\n", per_save.count() / 1000.0, seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay_us(0, 3 * per_save.count());

    for (int kill = 0; kill < KILLS; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            ::close(report[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            presets::Store store(data());
            for (std::uint64_t k = saved; k < saved + 100'000; ++k) {
                if (k != saved && !store.save_working_copy(crash_copy(k))) ::_exit(2);
                if (::write(report[1], &k, sizeof k) != sizeof k) ::_exit(3);
            }
            ::_exit(4);
        }
        ::close(report[1]);
        pollfd ready{report[0], POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 30'000), 1) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::uint64_t reported = 0;
        while (::read(report[0], &reported, sizeof reported) == sizeof reported) saved = reported;
        ::close(report[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const auto copy = presets::Store(data()).load_working_copy();
        ASSERT_TRUE(copy) << "board.json holds neither copy: " << read_bytes(data() / "board.json");
        if (*copy == crash_copy(saved + 1)) {
            ++saved;
        } else {
            ASSERT_EQ(*copy, crash_copy(saved));
        }
    }
}

// What the next start makes of board.json: a copy older than the list it
// was made against is out of date, and anything but one preset is not a copy.
TEST_F(PresetStore, TheWorkingCopyLoadsWhenItIsOneEntryNoOlderThanTheList) {
    const Preset copy = crash_copy(3);
    const std::string one = presets::to_json(std::span(&copy, 1));
    struct Case {
        const char* name;
        std::string bytes;
        bool list;        // a presets.json
        bool list_after;  // written after board.json
        std::optional<Preset> loaded;
    };
    const Case cases[] = {
        {"a copy and no list", one, false, false, copy},
        {"a copy written after the list", one, true, false, copy},
        {"a list written after the copy", one, true, true, std::nullopt},
        {"two entries", presets::to_json(std::vector{copy, copy}), true, false, std::nullopt},
        {"a copy cut short", one.substr(0, one.size() / 2), true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        presets::Store store(data());
        if (c.list) {
            ASSERT_TRUE(store.save(std::vector{copy}));
        }
        write_bytes(data() / "board.json", c.bytes);
        if (c.list_after) {
            // Past the file system's coarse clock, as any later save is.
            fs::last_write_time(data() / "board.json", fs::last_write_time(data() / "presets.json") - 1s);
        }
        EXPECT_EQ(store.load_working_copy(), c.loaded);
    }
}

// Enters a mount namespace of this process's own, so that what it mounts is
// seen by no other process and goes with it. Root needs only that; anyone
// else needs a user namespace around it, where the kernel allows one.
std::expected<void, std::string> enter_mount_namespace() {
    const auto failed = [](const char* what) { return std::unexpected(what + ": "s + std::strerror(errno)); };
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare of a user namespace");
        const std::pair<const char*, std::string> maps[] = {
            {"/proc/self/setgroups", "deny"},
            {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
            {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"},
        };
        for (const auto& [path, text] : maps) {
            std::ofstream out(path);
            if (!(out << text << std::flush)) return std::unexpected("cannot write "s + path);
        }
    }
    // Mounts made here must not spread back to the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making mounts private");
    return {};
}

// Runs `body` in a child process, for what only a process of its own may do.
// The child prints the failures of its checks as they happen and exits 1
// after any; a body that cannot run gives its reason, and the test is skipped.
void run_in_child(const std::function<std::optional<std::string>()>& body) {
    int reason[2];
    ASSERT_EQ(::pipe2(reason, O_CLOEXEC), 0) << std::strerror(errno);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        ::close(reason[0]);
        const std::optional<std::string> skip = body();
        if (skip) (void)!::write(reason[1], skip->data(), skip->size());
        std::fflush(stdout);
        ::_exit(skip ? 0 : ::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(reason[1]);
    std::string skip;
    char buffer[256];
    for (ssize_t n; (n = ::read(reason[0], buffer, sizeof buffer)) > 0;) {
        skip.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reason[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(passed) << "the child's failures are printed above (status " << status << ")";
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST_F(PresetStore, SaveIntoAFullFileSystemFailsAndKeepsTheOldFile) {
    const fs::path small = root_ / "small";
    fs::create_directories(small);
    run_in_child([&]() -> std::optional<std::string> {
        if (auto entered = enter_mount_namespace(); !entered) {
            return "cannot make a mount namespace here (" + entered.error() +
                   "); only the file size limit test covers a failing write";
        }
        // 64 KiB of its own, as sixteen pages.
        const auto remount = [&](unsigned long flags, const char* options) {
            return ::mount("tmpfs", small.c_str(), "tmpfs", flags, options) == 0;
        };
        if (!remount(0, "size=64k")) return "cannot mount a tmpfs: "s + std::strerror(errno);
        const fs::path folder = small / "Prismdeck";
        fs::create_directories(folder);
        const fs::path filler = small / "filler";
        const auto fill = [&] {
            std::ofstream out(filler, std::ios::binary);
            const std::string page(4096, 'x');
            while (out.write(page.data(), page.size())) {
            }
        };
        presets::Store store(folder);
        EXPECT_TRUE(store.save(std::vector{stage()}));

        struct Case {
            const char* name;
            std::function<void()> squeeze, release;
            std::vector<Preset> list;
            const char* error;
        };
        const Case cases[] = {
            {"a list larger than the free space", {}, {}, std::vector(64, Preset("Big", Board{})),
             "No space left on device"},
            {"every page taken", fill, [&] { fs::remove(filler); }, std::vector{stage(), stage()},
             "No space left on device"},
            {"no inode left for a temporary file",  // the two folders, presets.json and the lock file
             [&] { EXPECT_TRUE(remount(MS_REMOUNT, "nr_inodes=4")) << std::strerror(errno); },
             [&] { EXPECT_TRUE(remount(MS_REMOUNT, "nr_inodes=100")) << std::strerror(errno); }, {},
             "No space left on device"},
            {"mounted read-only",
             [&] { EXPECT_TRUE(remount(MS_REMOUNT | MS_RDONLY, nullptr)) << std::strerror(errno); },
             [&] { EXPECT_TRUE(remount(MS_REMOUNT, nullptr)) << std::strerror(errno); }, {}, "Read-only file system"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.squeeze) c.squeeze();
            const auto saved = store.save(c.list);
            if (c.release) c.release();
            EXPECT_FALSE(saved.has_value());
            if (!saved) {
                EXPECT_EQ(saved.error(), c.error);
            }
            EXPECT_EQ(read_bytes(folder / "presets.json"), STAGE_JSON);
            EXPECT_EQ(entries(folder), std::vector<std::string>{"presets.json"});
        }
        // A file changed by someone else, on a full disk: the save fails
        // before anything is kept, and the changed file stays as it is.
        const std::string theirs = R"([{"name":"Theirs","grid":[]}])";
        write_bytes(folder / "presets.json", theirs);
        fill();
        const auto saved = store.save(std::vector{stage(), stage()});
        fs::remove(filler);
        EXPECT_FALSE(saved.has_value());
        EXPECT_EQ(read_bytes(folder / "presets.json"), theirs);
        EXPECT_EQ(entries(folder), std::vector<std::string>{"presets.json"}) << "no copy kept aside";

        // With room again the store saves, keeping that file aside.
        const auto again = store.save({});
        EXPECT_TRUE(again.has_value() && again->kept);
        EXPECT_EQ(entries(folder).size(), 2u);
        return std::nullopt;
    });
}

// Where hard links are refused (here: presets.json is a file bind-mounted
// over its name, which link refuses with EXDEV, as vfat does with EPERM) the
// changed file is kept aside as a copy. A rename that then fails (a mount
// point cannot be renamed over) leaves the file as it was and removes the copy.
TEST_F(PresetStore, WithoutHardLinksACopyIsKeptAsideAndRemovedWhenTheSaveFails) {
    const std::string theirs = R"([{"name":"Theirs","grid":[]}])";
    write_bytes(root_ / "theirs.json", theirs);
    write_bytes(data() / "presets.json", "");
    run_in_child([&]() -> std::optional<std::string> {
        if (auto entered = enter_mount_namespace(); !entered) {
            return "cannot make a mount namespace here (" + entered.error() + ")";
        }
        const fs::path file = data() / "presets.json";
        if (::mount((root_ / "theirs.json").c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "cannot bind-mount a file: "s + std::strerror(errno);
        }
        const auto saved = presets::Store(data()).save(std::vector{stage()});
        EXPECT_FALSE(saved.has_value());
        if (!saved) {
            EXPECT_EQ(saved.error(), "Device or resource busy");
        }
        EXPECT_EQ(read_bytes(file), theirs);
        EXPECT_EQ(entries(data()), std::vector<std::string>{"presets.json"});
        return std::nullopt;
    });
}

TEST_F(PresetStore, TheNameIsNeverFreeWhileAChangedFileIsKeptAside) {
    // inotify reports every name that leaves the folder: presets.json may be
    // replaced (a rename onto it), never moved away or removed. A reader
    // opening it over and over meanwhile always finds it.
    const fs::path file = data() / "presets.json";
    presets::Store store(data());
    ASSERT_TRUE(store.save({}));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, data().c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
    std::atomic<bool> saving = true;
    std::atomic<int> missing = 0;
    std::thread reader([&] {
        while (saving) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ++missing;
            } else {
                ::close(fd);
            }
        }
    });
    constexpr int SAVES = 20;
    for (int i = 0; i < SAVES; ++i) {
        write_bytes(file, "[" + std::string(i % 2 ? "" : " ") + "]");  // another program's save
        const auto saved = store.save(std::vector{stage()});
        ASSERT_TRUE(saved.has_value());
        EXPECT_TRUE(saved->kept);
    }
    saving = false;
    reader.join();

    bool replaced = false;
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0 && std::string_view(event->name) == "presets.json") {
                EXPECT_FALSE(event->mask & (IN_MOVED_FROM | IN_DELETE)) << "presets.json left the folder";
                replaced |= (event->mask & IN_MOVED_TO) != 0;
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(missing, 0) << "a reader found no presets.json";
}

// Two instances of the program on one data folder, each adding presets of its
// own to the list it read and saving after every one, at the same time: with
// the lock, each save either finds the file as its store left it or keeps
// the other's file aside, so every preset saved is in presets.json or in a
// kept copy.
TEST_F(PresetStore, TwoProcessesSavingAtOnceLoseNoPreset) {
    constexpr int SAVES = 60;
    std::vector<pid_t> children;
    for (const char* who : {"a", "b"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            presets::Store store(data());
            std::vector<Preset> list = store.load();
            for (int i = 0; i < SAVES; ++i) {
                list.emplace_back(std::string(who) + std::to_string(i), Board{});
                if (!store.save(list)) ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed: " << status;
    }
    std::set<std::string> found;
    for (const std::string& name : entries(data())) {
        for (const Preset& preset : presets::from_json(read_bytes(data() / name)).value_or(std::vector<Preset>{})) {
            found.insert(preset.name);
        }
    }
    for (const char* who : {"a", "b"}) {
        for (int i = 0; i < SAVES; ++i) EXPECT_TRUE(found.contains(who + std::to_string(i))) << who << i;
    }
}

}  // namespace
}  // namespace prismdeck
