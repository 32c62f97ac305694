#include "core/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace prismdeck {
namespace {

std::mutex hook_mutex;  // guards hook
std::function<void()> hook;

}  // namespace

void set_before_exit(std::function<void()> before_exit) {
    std::scoped_lock lock(hook_mutex);
    hook = std::move(before_exit);
}

void run_before_exit() {
    std::function<void()> run;
    {
        std::scoped_lock lock(hook_mutex);
        run = std::exchange(hook, nullptr);
    }
    if (run) run();
}

void exit_now(int status) {
    run_before_exit();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace prismdeck
