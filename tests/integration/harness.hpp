// Real parts for the integration tests: a private JACK server on the dummy
// driver, and the virtual controller running in a process of its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace prismdeck::testing {

using namespace std::chrono_literals;

// Entries in a /proc folder such as /proc/self/task or /proc/self/fd.
inline int count_entries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - (std::string_view(folder) == "/proc/self/fd" ? 1 : 0);  // the folder's own descriptor
}

// What a new JACK client meets, tried by jack_lsp (from jackd2) in a
// process of its own, so that a wedged library cannot hang the caller.
// libjack opens a database shared by every JACK program of the user
// (/dev/shm/jack_db-<uid>) while it opens a client, server or not; a process
// killed in the middle of that leaves its lock held for good, and every
// later jack_client_open of any program waits on it. A fresh program, not a
// fork: the child of a test process whose own JACK threads hold libjack's
// locks at that moment would wait on them for ever.
enum class JackOpen { opens, refused, hangs };

inline JackOpen try_jack_client(std::chrono::milliseconds limit = 5s) {
    static const std::optional<std::string> lsp = find_program("jack_lsp");
    if (!lsp) return JackOpen::refused;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = spawn_child({*lsp}, null_fd, null_fd, null_fd, SIGKILL, {{"JACK_NO_START_SERVER", "1"}});
    ::close(null_fd);
    if (pid < 0) return JackOpen::refused;
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        reap(pid, 5s);
        return JackOpen::hangs;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? JackOpen::opens : JackOpen::refused;
}

// A JACK server for this test: `jackd -n prismdeck-test -d dummy`, no sound
// card needed. JACK_DEFAULT_SERVER names it in this process's environment, so
// every client the process creates, and every child it starts, reaches it.
//
// Only one such server runs on the machine at a time: each holds a lock file
// for its life, and a test that wants a server waits for the lock. Separate
// servers do not keep their clients apart: libjack puts a client's socket at
// /dev/shm/jack_<client name>_<uid>_0, whatever the server, so two servers
// with a client of the same name each (every test has "apc_mini_probe") make
// those clients fail at random. The fixed name has a second use: jackd keeps
// a registry of eight servers and frees the entry of one that died without
// shutting down only when a server of the same name starts again.
//
// libjack's own error printing is silenced while waiting for the server to
// come up, since connection attempts before then fail by design.
class JackServer {
public:
    static constexpr int RATE = 48000;
    static constexpr auto LOCK_WAIT = std::chrono::seconds(300);

    // `wait_for_clients`: jackd's synchronous mode, in which every cycle waits
    // for every client to finish it. Tests want it: without realtime
    // scheduling, a busy machine makes clients late, and in the default mode
    // the messages a late client should have read in that cycle are lost
    // (seen as 79 of a controller's 80 reset messages gone, under ASan). The
    // benchmarks measure the default mode, which is what users run.
    explicit JackServer(int period = 256, bool wait_for_clients = true)
        : period_(period), wait_for_clients_(wait_for_clients) {
        const auto jackd = find_program("jackd");
        if (!jackd) return;
        installed_ = true;
        if (!lock()) return;
        start(*jackd);
    }

    ~JackServer() { stop(); }

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // False when jackd is not installed at all.
    bool installed() const { return installed_; }
    bool running() const { return pid_ > 0; }
    // The server's process, for a test that stops it (SIGSTOP) to play a
    // server that never answers.
    pid_t pid() const { return pid_; }
    // Why the server is not running, with the end of its log.
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    int period() const { return period_; }

    // Ends the server at once, as a user would; clients notice.
    void stop() {
        if (pid_ > 0) stop_child(pid_, 5s);
        pid_ = -1;
        if (!log_path_.empty()) std::remove(log_path_.c_str());
        log_path_.clear();
        if (lock_fd_ >= 0) {
            record_pid(0);
            remove_leftovers();
            ::close(lock_fd_);
            lock_fd_ = -1;
        }
    }

private:
    bool lock() {
        const std::string path = temp_folder() + "/prismdeck-jackd-" + std::to_string(::getuid()) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                error_ = "another test has held the JACK test server for 5 minutes (" + path + ")";
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        lock_fd_ = fd;
        end_previous_server();
        return true;
    }

    // A test process that died leaves its server to stop on its own (it gets
    // SIGTERM when its parent goes), which may take a moment, or, after a
    // SIGKILL of the server's parent before that was set up, never. The lock
    // file holds the server's pid.
    void end_previous_server() const {
        char text[32] = {};
        const ssize_t n = ::pread(lock_fd_, text, sizeof text - 1, 0);
        const pid_t previous = n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
        if (previous <= 0) return;
        const std::string command = read_text("/proc/" + std::to_string(previous) + "/cmdline");
        if (command.find("jackd") == std::string::npos || command.find(name_) == std::string::npos) return;
        ::kill(previous, SIGTERM);
        for (int i = 0; i < 500 && running(previous); ++i) std::this_thread::sleep_for(10ms);
        if (running(previous)) ::kill(previous, SIGKILL);
        for (int i = 0; i < 500 && running(previous); ++i) std::this_thread::sleep_for(10ms);
    }

    // Exists and is not a zombie that nobody reaps (as in a container whose
    // first process does not).
    static bool running(pid_t pid) {
        const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
    }

    void record_pid(pid_t pid) const {
        const std::string text = pid > 0 ? std::to_string(pid) : "";
        if (::ftruncate(lock_fd_, 0) == 0 && !text.empty()) (void)!::pwrite(lock_fd_, text.data(), text.size(), 0);
    }

    void start(const std::string& jackd, int retries = 5) {
        // Every client below, the harness's own included, would wait for ever.
        if (try_jack_client() == JackOpen::hangs) {
            error_ = "no JACK client can open: a JACK program was killed while opening one and left the lock of "
                     "/dev/shm/jack_db-" + std::to_string(::getuid()) +
                     " held; with no JACK program running, remove that folder";
            return;
        }
        std::string log_template = temp_folder() + "/prismdeck-jackd-XXXXXX";
        const int log_fd = ::mkostemp(log_template.data(), O_CLOEXEC);
        if (log_fd < 0) {
            error_ = "cannot create the server log file in " + temp_folder();
            return;
        }
        log_path_ = log_template;

        // --no-realtime: containers and CI runners rarely grant realtime
        // scheduling. --port-max: the shared memory jackd sets up grows with
        // it, past 100 MB at the default, more than a container's /dev/shm
        // holds. -t: a generous client timeout for sanitizer builds.
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::vector<std::string> args{jackd, "--no-realtime", "--port-max", "128", "-n", name_, "-t", "5000"};
        if (wait_for_clients_) args.push_back("--sync");
        for (const char* arg : {"-d", "dummy", "-r"}) args.push_back(arg);
        args.push_back(std::to_string(RATE));
        args.push_back("-p");
        args.push_back(std::to_string(period_));
        const pid_t pid = spawn_child(args, null_fd, log_fd, log_fd, SIGTERM);
        ::close(null_fd);
        ::close(log_fd);
        if (pid < 0) {
            error_ = "cannot start " + jackd + ": " + std::strerror(errno);
            return;
        }
        pid_ = pid;
        record_pid(pid_);
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);

        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "jackd exited while starting:\n" + log();
                // The server of a test process that just died may still be
                // on its way out: give it a moment, then try once more.
                if (error_.find("already active") != std::string::npos && retries > 0) {
                    end_previous_server();
                    std::remove(log_path_.c_str());
                    std::this_thread::sleep_for(1s);
                    error_.clear();
                    return start(jackd, retries - 1);
                }
                if (error_.find("Too many servers") != std::string::npos)
                    error_ += "\njackd's registry is full of servers that did not shut down; with no JACK server "
                              "running, remove /dev/shm/jack-shm-registry";
                return;
            }
            if (jack_client_t* client = jack_client_open("prismdeck_harness", JackNoStartServer, nullptr)) {
                jack_client_close(client);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        stop_child(pid_, 2s);
        pid_ = -1;
        error_ = "jackd did not accept clients within 20 s:\n" + log();
    }

    // Clients that never closed (those of a server that was stopped under
    // them) leave their semaphore files; the name is ours alone.
    void remove_leftovers() const {
        DIR* dir = ::opendir("/dev/shm");
        if (dir == nullptr) return;
        const std::string tag = "_" + name_ + "_";
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view file = entry->d_name;
            if (file.starts_with("jack") && file.find(tag) != std::string_view::npos)
                ::unlink(("/dev/shm/" + std::string(file)).c_str());
        }
        ::closedir(dir);
    }

    std::string log() const { return read_text(log_path_); }

    int period_;
    bool wait_for_clients_;
    std::string name_ = "prismdeck-test";
    int lock_fd_ = -1;  // held for as long as the server may run
    bool installed_ = false;
    pid_t pid_ = -1;
    std::string log_path_;
    std::string error_;
};

// Skips the test when jackd is not installed, except in CI (CI=true), where
// that fails it; fails it when the server is installed but did not start.
#define PRISMDECK_REQUIRE_JACK(server)                                                                   \
    do {                                                                                                 \
        if (!(server).installed()) {                                                                     \
            if (::prismdeck::testing::in_ci())                                                           \
                FAIL() << "jackd is not installed (Debian package jackd2), and CI must run this test";   \
            GTEST_SKIP() << "jackd is not installed (Debian package jackd2); this test needs a JACK server"; \
        }                                                                                                \
        ASSERT_TRUE((server).running()) << (server).error();                                             \
    } while (false)

// Whether the kernel's sequencer opens here: inside the test VM, or on a
// desktop. The build machines have none, and run the tests on JACK.
inline bool sequencer_opens() {
    const int fd = ::open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The MIDI service a test runs on, the one the program would pick: the
// kernel's sequencer where it opens, otherwise a private JACK server.
class MidiRig {
public:
    explicit MidiRig(int period = 256, bool wait_for_clients = true)
        : period_(period), wait_for_clients_(wait_for_clients) {
        if (!alsa_) jack_ = std::make_unique<JackServer>(period_, wait_for_clients_);
    }

    bool alsa() const { return alsa_; }
    // Null on ALSA.
    JackServer* jack() const { return jack_.get(); }

    // A new server after the old one was stopped.
    void restart_jack() {
        jack_.reset();
        jack_ = std::make_unique<JackServer>(period_, wait_for_clients_);
    }

    // How many of the program's MIDI clients ("apc_mini_...") the service
    // has now, counting any made twice under a suffixed name.
    int our_clients() const {
        if (alsa_) {
            std::istringstream clients(read_text("/proc/asound/seq/clients"));
            int count = 0;
            for (std::string line; std::getline(clients, line);)
                if (line.starts_with("Client") && line.find(": \"apc_mini_") != std::string::npos) ++count;
            return count;
        }
        jack_client_t* client = jack_client_open("prismdeck_count", JackNoStartServer, nullptr);
        if (client == nullptr) return -1;
        int count = 0;
        for (const char* base : {"apc_mini_watch", "apc_mini_output", "apc_mini_input"}) {
            for (const std::string suffix : {"", "-01", "-02", "-03"}) {
                char* uuid = jack_get_uuid_for_client_name(client, (base + suffix).c_str());
                if (uuid != nullptr) {
                    ++count;
                    jack_free(uuid);
                }
            }
        }
        jack_client_close(client);
        return count;
    }

private:
    int period_;
    bool wait_for_clients_;
    bool alsa_ = sequencer_opens();
    std::unique_ptr<JackServer> jack_;
};

// Fails (or, outside CI, skips) a test whose MIDI service cannot run here.
#define PRISMDECK_REQUIRE_MIDI(rig)                   \
    do {                                              \
        if (!(rig).alsa()) PRISMDECK_REQUIRE_JACK(*(rig).jack()); \
    } while (false)

// Whether this run has the virtual controller be a USB device that the
// kernel's own USB MIDI driver serves (PRISMDECK_TEST_CONTROLLER=usb, the
// test VM's USB pass) rather than a client of the MIDI service.
inline bool usb_controller() {
    const char* mode = std::getenv("PRISMDECK_TEST_CONTROLLER");
    return mode != nullptr && std::string_view(mode) == "usb";
}

// Whether a program can be a USB device here: gadgetfs, mounted in the test VM.
inline bool usb_gadget_available() { return ::access("/dev/gadget", F_OK) == 0 && sequencer_opens(); }

// tools/virtual_apc in scripted mode, as a child process. Its output lines
// are collected by a reader thread as they come.
class VirtualController {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Rx {
        double time;  // CLOCK_MONOTONIC seconds, comparable with steady_clock
        Bytes bytes;
    };
    static constexpr auto TIMEOUT = std::chrono::milliseconds(10s);

    // As the run says (usb_controller()), or always the MIDI service's client:
    // there is one USB device at a time, so a second controller is a client.
    enum class Kind { as_the_run_says, service_client };

    explicit VirtualController(std::vector<std::string> args = {}, Kind kind = Kind::as_the_run_says)
        : child_(with_program(std::move(args), kind), {}, {.err_is_ours = true}, ChildInput::pipe, SIGTERM) {
        if (!child_.started()) {
            error_ = std::string("cannot start " VIRTUAL_APC_PATH ": ") + std::strerror(errno);
            return;
        }
        reader_ = std::thread([this] { read_lines(); });
    }

    ~VirtualController() {
        if (child_.started()) {
            command("quit");
            child_.close_input();
            if (!child_.wait(3s)) child_.stop(1s);
        }
        if (reader_.joinable()) reader_.join();
    }

    VirtualController(const VirtualController&) = delete;
    VirtualController& operator=(const VirtualController&) = delete;

    const std::string& error() const { return error_; }
    pid_t pid() const { return child_.pid(); }

    // Sends one command line, for example "press 0 0".
    void command(std::string_view line) { child_.write_line(line); }

    // The first line not yet matched by an earlier wait_for that satisfies
    // `matches`, waiting up to `timeout` for it; none on timeout or when the
    // controller has exited. Lines before it are passed over for later
    // wait_for calls, the match itself is used up.
    std::optional<std::string> wait_for(const std::function<bool(std::string_view)>& matches,
                                        std::chrono::milliseconds timeout = TIMEOUT) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (; cursor_ < lines_.size(); ++cursor_) {
                if (matches(lines_[cursor_])) {
                    found = lines_[cursor_++];
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    // The next line that starts with `prefix`.
    std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds timeout = TIMEOUT) {
        return wait_for([prefix](std::string_view line) { return line.starts_with(prefix); }, timeout);
    }

    // Waits until at least `count` messages have been received since the
    // last clear(), and returns all of them.
    std::vector<Rx> wait_for_rx(std::size_t count, std::chrono::milliseconds timeout = TIMEOUT) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return ended_ || parse_rx(lines_).size() >= count; });
        return parse_rx(lines_);
    }

    // Every line since the last clear().
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<Rx> received() const {
        std::lock_guard lock(mutex_);
        return parse_rx(lines_);
    }

    // What arrived on the Notes port since the last clear(): its "rx-notes" lines.
    std::vector<Rx> received_on_notes() const {
        std::lock_guard lock(mutex_);
        return parse_rx(lines_, "rx-notes ");
    }

    // The bytes of every "rx" line since the last clear().
    std::vector<Bytes> rx_messages() const {
        std::vector<Bytes> messages;
        for (auto& rx : received()) messages.push_back(std::move(rx.bytes));
        return messages;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        cursor_ = 0;
    }

private:
    static std::vector<std::string> with_program(std::vector<std::string> args, Kind kind) {
        const bool usb_asked = std::find(args.begin(), args.end(), "--usb") != args.end();
        if (kind == Kind::as_the_run_says && usb_controller() && !usb_asked) args.insert(args.begin(), {"--usb", "device"});
        args.insert(args.begin(), {VIRTUAL_APC_PATH, "--script"});
        return args;
    }

    void read_lines() {
        while (auto line = child_.read_line(FOREVER)) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(*line));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    static std::vector<Rx> parse_rx(const std::vector<std::string>& lines, std::string_view prefix = "rx ") {
        std::vector<Rx> received;
        for (const auto& line : lines) {
            if (!line.starts_with(prefix)) continue;
            std::istringstream words(line.substr(prefix.size()));
            Rx rx{};
            words >> rx.time;
            std::string byte;
            while (words >> byte) rx.bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
            received.push_back(std::move(rx));
        }
        return received;
    }

    Child child_;
    std::string error_;
    std::thread reader_;
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;  // lines before it were looked at by wait_for
    bool ended_ = false;      // the controller closed its output
};

}  // namespace prismdeck::testing
