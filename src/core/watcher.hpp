// The background thread that follows the controller being plugged in and out.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/apc.hpp"
#include "core/midi.hpp"
#include "core/shared.hpp"

namespace prismdeck::watcher {

struct Timing {
    std::chrono::milliseconds cycle{1000};   // wait between cycles
    std::chrono::milliseconds settle{800};   // after a connect, before the board is sent
};

// The handler kept by the input connection: holds the hub weakly and drops
// events once it is gone.
apc::PadHandler pad_handler(std::weak_ptr<Shared> shared);

// One cycle: probe the open controller, or look for one and open it.
void cycle(const std::shared_ptr<Shared>& shared, midi::Service& service, const Timing& timing = {});

// Cycles until `stop` is requested.
void run(std::shared_ptr<Shared> shared, midi::Service& service, const Timing& timing, std::stop_token stop);

// Starts the watcher on a detached thread for the rest of the process.
void start(std::shared_ptr<Shared> shared, midi::Service& service);

}  // namespace prismdeck::watcher
