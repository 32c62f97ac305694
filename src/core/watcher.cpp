#include "core/watcher.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace prismdeck::watcher {
namespace {

// Sleeps for `duration` unless a stop is requested first.
void wait(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
}

void cycle(const std::shared_ptr<Shared>& shared, midi::Service& service, const Timing& timing,
           std::stop_token stop) {
    if (shared->connected.load()) {
        if (!shared->probe_device()) {
            std::fputs("watcher: device lost\n", stderr);
            shared->set_device(std::nullopt);
        }
        return;
    }
    if (!apc::device_available(service)) return;
    auto device = apc::ApcDevice::connect(service, pad_handler(shared));
    if (!device) {
        std::fprintf(stderr, "watcher: connect failed: %s\n", device.error().text().c_str());
        return;
    }
    std::fputs("watcher: connected\n", stderr);
    shared->set_device(std::move(*device));
    // Give the controller time to settle after the reset before it gets colours.
    wait(timing.settle, stop);
    shared->resend_board();
}

}  // namespace

apc::PadHandler pad_handler(std::weak_ptr<Shared> shared) {
    return [weak = std::move(shared)](int row, int col, bool pressed) {
        if (auto hub = weak.lock()) hub->pad_input(row, col, pressed);
    };
}

void cycle(const std::shared_ptr<Shared>& shared, midi::Service& service, const Timing& timing) {
    cycle(shared, service, timing, std::stop_token{});
}

void run(std::shared_ptr<Shared> shared, midi::Service& service, const Timing& timing, std::stop_token stop) {
    // The first MIDI client of the process, kept for its whole life; without
    // it the first look for the controller tries again.
    (void)service.watch(apc::WATCH_CLIENT);
    while (!stop.stop_requested()) {
        cycle(shared, service, timing, stop);
        wait(timing.cycle, stop);
    }
}

void start(std::shared_ptr<Shared> shared, midi::Service& service) {
    // Runs for the rest of the process; a thread that cannot start throws,
    // which ends the program as it should.
    std::thread([shared = std::move(shared), &service] { run(shared, service, Timing{}, std::stop_token{}); })
        .detach();
}

}  // namespace prismdeck::watcher
