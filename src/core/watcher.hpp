// The background thread that follows the controller being plugged in and out.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/apc.hpp"
#include "core/midi.hpp"
#include "core/shared.hpp"

namespace prismdeck::watcher {

struct Timing {
    std::chrono::milliseconds cycle{1000};   // wait between cycles
    std::chrono::milliseconds settle{800};   // after a connect, before the board is sent
};

// Publishes the "Prismdeck" client (pads_port.hpp) on the service and hands
// it to the hub. The watcher does it at its first look, and at every later
// look until it has succeeded; then it stays for the run.
void publish_pads(const std::shared_ptr<Shared>& shared, midi::Service& service);

// One cycle: probe the open controller and follow its input (closed when
// it has gone, opened when the controller has none and one is listed), or
// look for a controller and open it; and publish the Prismdeck client if it
// is not there yet.
void cycle(const std::shared_ptr<Shared>& shared, midi::Service& service, const Timing& timing = {});

// Cycles until `stop` is requested.
void run(std::shared_ptr<Shared> shared, midi::Service& service, const Timing& timing, std::stop_token stop);

// Starts the watcher on a thread of its own; it ends, at the end of a cycle
// or of a wait, once the thread is asked to stop (and joins when destroyed).
// `service` must outlive it.
std::jthread start(std::shared_ptr<Shared> shared, midi::Service& service);

}  // namespace prismdeck::watcher
