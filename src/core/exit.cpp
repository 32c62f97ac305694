#include "core/exit.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace prismdeck {
namespace {

// Guards hook, and is held while it runs: a second way out taken meanwhile
// (Quit from the tray while the window ends the program) waits for it to
// finish before the process goes.
std::mutex hook_mutex;
std::function<void()> hook;

std::mutex quit_request_mutex;
std::function<void()> quit_request;  // guarded by quit_request_mutex

}  // namespace

void set_before_exit(std::function<void()> before_exit) {
    std::scoped_lock lock(hook_mutex);
    hook = std::move(before_exit);
}

void run_before_exit() {
    std::scoped_lock lock(hook_mutex);
    if (auto run = std::exchange(hook, nullptr)) run();
}

void exit_now(int status) {
    run_before_exit();
    std::fflush(nullptr);
    std::_Exit(status);
}

void quit_through_window(const std::function<void()>& ask_window, std::chrono::milliseconds grace) {
    if (ask_window) {
        ask_window();
        std::this_thread::sleep_for(grace);
    }
    // Nothing more goes to the controller, whose LEDs keep their colours.
    exit_now(0);
}

void set_quit_request(std::function<void()> ask_window) {
    std::scoped_lock lock(quit_request_mutex);
    quit_request = std::move(ask_window);
}

bool quit_on_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
        std::fprintf(stderr, "signals: %s\n", std::strerror(error));
        return false;
    }
    const int fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "signals: %s\n", std::strerror(errno));
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
    std::thread([fd] {
        signalfd_siginfo info{};
        while (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            if (errno != EINTR) return;
        }
        std::function<void()> ask;
        {
            std::scoped_lock lock(quit_request_mutex);
            ask = quit_request;
        }
        // Before the window runs there is no clipboard to hand over: the
        // program ends at once, through the hook all the same.
        quit_through_window(ask, QUIT_GRACE);
    }).detach();
    return true;
}

}  // namespace prismdeck
