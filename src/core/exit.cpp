#include "core/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace prismdeck {
namespace {

// Guards hook, and is held while it runs: a second way out taken meanwhile
// (Quit from the tray while the window ends the program) waits for it to
// finish before the process goes.
std::mutex hook_mutex;
std::function<void()> hook;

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

}  // namespace prismdeck
