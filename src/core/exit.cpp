#include "core/exit.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace prismdeck {
namespace {

std::mutex quit_request_mutex;
std::function<void()> quit_request;  // guarded by quit_request_mutex
bool signalled = false;              // guarded by quit_request_mutex: before there was a request

}  // namespace

EndDeadline::EndDeadline(std::chrono::milliseconds deadline, std::function<void()> last_resort)
    : thread_([this, deadline, last_resort = std::move(last_resort)] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, deadline, [&] { return done_; })) return;
          std::fprintf(stderr, "prismdeck: the end took longer than %lld s; ending at once\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
          lock.unlock();
          if (last_resort) last_resort();
          std::fflush(nullptr);
          // A thread is stuck inside a library call: no destructor may wait for it.
          std::_Exit(DEADLINE_STATUS);
      }) {}

EndDeadline::~EndDeadline() {
    {
        std::scoped_lock lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
}

void set_quit_request(std::function<void()> ask) {
    bool now = false;
    {
        std::scoped_lock lock(quit_request_mutex);
        quit_request = std::move(ask);
        now = std::exchange(signalled, false) && quit_request;
    }
    if (now) quit_request();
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
    // Every signal asks again: the request is idempotent, and the end that
    // follows is bounded by its deadline.
    std::thread([fd] {
        for (;;) {
            signalfd_siginfo info{};
            if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                if (errno == EINTR) continue;
                return;
            }
            std::function<void()> ask;
            {
                std::scoped_lock lock(quit_request_mutex);
                if (!quit_request) {
                    signalled = true;
                    continue;
                }
                ask = quit_request;
            }
            ask();
        }
    }).detach();
    return true;
}

}  // namespace prismdeck
