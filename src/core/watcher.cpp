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

// A bridge may list a device's output before its input, and take the input
// away before the output: the connection gains the input when it appears,
// without a reset, and loses it (with what it held) when it goes.
void follow_input(const std::shared_ptr<Shared>& shared, midi::Service& service) {
    switch (shared->device_input()) {
    case Shared::DeviceInput::Present: return;
    case Shared::DeviceInput::Gone:
        std::fputs("apc: no input port \u2014 pad presses will not be received\n", stderr);
        shared->drop_input();
        break;
    case Shared::DeviceInput::Missing: break;
    }
    const auto source = shared->device_source();
    if (!source) return;
    if (auto input = apc::connect_input(service, pad_handler(shared, *source), scene_handler(shared),
                                        control_handler(shared))) {
        if (shared->attach_input(std::move(input), *source)) std::fputs("apc: input port found\n", stderr);
    }
}

void cycle(const std::shared_ptr<Shared>& shared, midi::Service& service, const Timing& timing,
           std::stop_token stop) {
    service.recover();
    if (!shared->pads_attached()) publish_pads(shared, service);
    if (shared->connected.load()) {
        if (!shared->probe_device()) {
            std::fputs("watcher: device lost\n", stderr);
            shared->set_device(std::nullopt);
            return;
        }
        follow_input(shared, service);
        return;
    }
    if (!apc::device_available(service)) return;
    const std::uint64_t source = shared->new_source();
    auto device = apc::ApcDevice::connect(service, pad_handler(shared, source), source, scene_handler(shared),
                                          control_handler(shared));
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

void publish_pads(const std::shared_ptr<Shared>& shared, midi::Service& service) {
    // On the service the watcher looks at. Fails only while there is no MIDI
    // service at all; the next look tries again.
    if (!service.watch(apc::WATCH_CLIENT)) return;
    if (auto pads = service.publish(pads_port::NAMES, feedback_handler(shared))) shared->attach_pads(std::move(*pads));
}

void cycle(const std::shared_ptr<Shared>& shared, midi::Service& service, const Timing& timing) {
    cycle(shared, service, timing, std::stop_token{});
}

void run(std::shared_ptr<Shared> shared, midi::Service& service, const Timing& timing, std::stop_token stop) {
    // The first MIDI client of the process, kept for its whole life; without
    // it the first look for the controller tries again. The Prismdeck client
    // comes right after, on the same service.
    publish_pads(shared, service);
    while (!stop.stop_requested()) {
        cycle(shared, service, timing, stop);
        wait(timing.cycle, stop);
    }
}

std::jthread start(std::shared_ptr<Shared> shared, midi::Service& service) {
    // A thread that cannot start throws, which ends the program as it should.
    return std::jthread([shared = std::move(shared), &service](std::stop_token stop) {
        run(shared, service, Timing{}, stop);
    });
}

}  // namespace prismdeck::watcher
