// Child processes for the tests that run real programs: finding them,
// starting them with an environment of the test's choosing, waiting for them
// and stopping them, so that no test leaves one running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace prismdeck::testing {

using namespace std::chrono_literals;

// CI must run every test, so there a missing program fails instead of skipping.
inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// The full path of a program found on PATH, or none. A name with a slash is
// taken as a path already, as the shell does.
inline std::optional<std::string> find_program(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Skips the test, saying what goes untested, when `program` (a name on PATH
// or a full path) is not installed; fails it instead in CI (CI=true).
#define PRISMDECK_REQUIRE_PROGRAM(program, untested)                                           \
    do {                                                                                       \
        if (!::prismdeck::testing::find_program(program)) {                                    \
            if (::prismdeck::testing::in_ci())                                                 \
                FAIL() << (program) << " is missing; scripts/install-deps.sh installs it";     \
            GTEST_SKIP() << (program) << " is missing; " << (untested);                        \
        }                                                                                      \
    } while (false)

inline std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A folder of the test's own, removed with everything in it when the handle goes.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix) {
        std::string pattern = temp_folder() + "/" + std::string(prefix) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }

    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A whole file, such as a child's log; empty when there is none.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `done` until it holds or the time is up; the generous limit only
// matters when something is broken. A limit of zero looks once.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Changes to the inherited environment: a value sets a variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> environment_with(const EnvChanges& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (!changes.contains(std::string(text.substr(0, text.find('='))))) environment.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) environment.push_back(name + "=" + *value);
    return environment;
}

// Starts a program with the given standard streams (-1 keeps ours) and our
// environment with `env`'s changes. The child gets `on_orphan` when this
// thread ends, so a crashed test leaves no server or program running.
inline pid_t spawn_child(std::vector<std::string> args, int in, int out, int err, int on_orphan,
                         const EnvChanges& env = {}) {
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed in a threaded process.
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, on_orphan);
    if (::getppid() != parent) ::_exit(127);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Waits up to `timeout` for the child to end; true when it has been reaped.
inline bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    return eventually(
        [pid] {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            return done == pid || (done < 0 && errno == ECHILD);
        },
        timeout);
}

// Asks the child to end, as a user would, and kills it if it takes longer than `grace`.
inline void stop_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (reap(pid, grace)) return;
    ::kill(pid, SIGKILL);
    reap(pid, 5s);
}

// Where a child's standard output and error go: an empty path leaves a pipe
// for Child::read_line or Child::error_output. A child whose output nobody
// reads writes to a file, or it would block once a pipe is full; one that
// says little on standard error, but must be heard when it does (a
// sanitizer's report), may share the test's.
struct ChildOutput {
    std::filesystem::path out{};
    std::filesystem::path err{};
    bool err_is_ours = false;  // err is not used: the child writes to our standard error
};

// A child's standard input: /dev/null, or a pipe that Child::write_line feeds.
enum class ChildInput { none, pipe };

// No limit for Child::read_line.
inline constexpr auto FOREVER = std::chrono::milliseconds::max();

// A child process of the test. It is killed when the handle goes, and gets
// `on_orphan` when the test process dies first.
class Child {
public:
    explicit Child(std::vector<std::string> argv, const EnvChanges& env = {}, const ChildOutput& output = {},
                   ChildInput input = ChildInput::none, int on_orphan = SIGKILL) {
        int in = -1;
        if (input == ChildInput::pipe) {
            // A child that dies must fail a test, not kill the test process.
            ::signal(SIGPIPE, SIG_IGN);
            open_pipe(in, in_);
        } else {
            in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        int out = -1;
        int err = -1;
        if (output.out.empty())
            open_pipe(out_, out);
        else
            out = open_log(output.out);
        if (output.err_is_ours)
            ;  // -1: spawn_child leaves the stream as it is
        else if (output.err.empty())
            open_pipe(err_, err);
        else if (output.err == output.out)
            err = out;  // one open file, so neither stream writes over the other
        else
            err = open_log(output.err);
        pid_ = spawn_child(std::move(argv), in, out, err, on_orphan, env);
        for (const int fd : {in, out, err == out ? -1 : err})
            if (fd >= 0) ::close(fd);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Ended as a user's session ends a program, with SIGTERM, and killed only
    // if it will not go: a program killed inside libjack leaves every later
    // JACK client of the user waiting (see try_jack_client).
    ~Child() {
        stop(10s);
        for (const int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes one line to the child's standard input; false when it is closed
    // or the child has gone.
    bool write_line(std::string_view line) {
        std::string text(line);
        text += '\n';
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = in_ >= 0 ? ::write(in_, rest.data(), rest.size()) : -1;
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // The end of the child's input, as at the end of a file.
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // One line of standard output without its newline; none at the end of
    // the output, when the time is up, or when the output goes to a file.
    // One thread at a time may read.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
        if (out_ < 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + (limit == FOREVER ? 0ms : limit);
        for (;;) {
            if (const auto end = unread_.find('\n'); end != std::string::npos) {
                std::string line = unread_.substr(0, end);
                unread_.erase(0, end + 1);
                return line;
            }
            int timeout = -1;
            if (limit != FOREVER) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                timeout = static_cast<int>(left.count());
            }
            pollfd ready{out_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, timeout);
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            unread_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The raw wait status once the child has ended; none when the time is
    // up. A limit of zero only looks.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
        if (pid_ <= 0) return status_;
        eventually(
            [&] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        return status_;
    }

    // Asks the child to end, as a user would, and kills it if it takes
    // longer than `grace`.
    void stop(std::chrono::milliseconds grace) {
        if (pid_ <= 0 || status_) return;
        ::kill(pid_, SIGTERM);
        if (wait(grace)) return;
        ::kill(pid_, SIGKILL);
        wait(5s);
    }

    // All of standard error; call after the child ended. Empty when it goes to a file.
    std::string error_output() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; err_ >= 0 && (n = ::read(err_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    // Both ends close on exec; spawn_child gives the child its end as a standard stream.
    static void open_pipe(int& read_end, int& write_end) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        read_end = ends[0];
        write_end = ends[1];
    }

    static int open_log(const std::filesystem::path& path) {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;  // our ends of the pipes, if any
    std::string unread_;                 // output read past the last line given out
    std::optional<int> status_;
};

}  // namespace prismdeck::testing
