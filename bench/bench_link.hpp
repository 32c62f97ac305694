// What the round-trip benchmarks share: a controller that has been shown a
// board of orange Toggle pads by the hub and watcher of this process, over
// the MIDI service a user would get (a private JACK server in its default
// mode, or the kernel's sequencer where it opens).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "integration/harness.hpp"
#include "platform/midi_service.hpp"

namespace prismdeck::bench {

// The time at the start of a virtual controller's "rx"/"tx" line.
inline std::optional<double> time_of(const std::string& line) {
    std::istringstream words(line.substr(3));
    double time = 0;
    if (!(words >> time)) return std::nullopt;
    return time;
}

struct Link {
    explicit Link(int period) : rig(period, /*wait_for_clients=*/false) {}

    // Starts the controller and the watcher and waits for the board to be
    // shown; false, after a line on standard error, when that fails.
    bool start() {
        if (!rig.alsa() && !rig.jack()->running()) {
            std::fprintf(stderr, "no JACK server: %s\n",
                         rig.jack()->installed() ? rig.jack()->error().c_str() : "jackd missing");
            return false;
        }
        controller = std::make_unique<testing::VirtualController>();
        if (!controller->wait_for("ready")) return false;
        watcher = std::jthread([this](std::stop_token stop) { watcher::run(hub, service, {}, stop); });
        if (controller->wait_for_rx(82).size() < 82) {
            std::fprintf(stderr, "the controller was not shown the board\n");
            return false;
        }
        return true;
    }

    testing::MidiRig rig;  // first: everything below needs its service
    platform::NativeMidiService service;
    std::shared_ptr<Shared> hub = std::make_shared<Shared>(
        std::vector<Preset>{{"Bench", std::vector<std::vector<Rgb>>(8, std::vector<Rgb>(8, Rgb{255, 80, 0})),
                             std::vector<std::vector<PadMode>>(8, std::vector<PadMode>(8, PadMode::toggle()))}},
        "Bench", "/nonexistent");  // saves nothing
    std::unique_ptr<testing::VirtualController> controller;
    std::jthread watcher;  // last: stopped before anything it uses goes
};

}  // namespace prismdeck::bench
