// End to end over a real MIDI service (a private JACK server, or the kernel's
// sequencer where it opens): the virtual controller sends a note-on, the hub
// in this process lights the pad, and the controller receives the RGB message
// back. Prints the median and 99th percentile of that round trip.
//
//   link_latency [period] [presses]     defaults: 256 frames, 500 presses
//   (the period is JACK's; the sequencer has none)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bench_link.hpp"

using namespace prismdeck;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const int period = argc > 1 ? std::atoi(argv[1]) : 256;
    const int presses = argc > 2 ? std::atoi(argv[2]) : 500;

    bench::Link link(period);
    if (!link.start()) return 1;
    auto& rig = link.rig;
    auto& controller = *link.controller;

    std::vector<double> round_trips;
    std::pair<double, int> slowest{0.0, -1};  // which press, when one stands out
    for (int i = 0; i < presses; ++i) {
        controller.clear();
        const int pad = i % 64;
        controller.command("press " + std::to_string(pad / 8) + " " + std::to_string(pad % 8));
        // The controller logs what it sent and what it received from two
        // threads, so the answer may be logged before the press; and the
        // watcher's identity requests come between. Wait for both lines.
        std::optional<std::string> tx, rx;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((!tx || !rx) && std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : controller.lines()) {
                if (line.starts_with("tx ")) tx = line;
                if (line.starts_with("rx ") && line.find(" F0 47 7F") != std::string::npos) rx = line;
            }
            if (!tx || !rx) std::this_thread::sleep_for(100us);
        }
        if (!tx || !rx) {
            std::fprintf(stderr, "press %d got no answer\n", i);
            return 1;
        }
        round_trips.push_back((*bench::time_of(*rx) - *bench::time_of(*tx)) * 1000.0);
        slowest = std::max(slowest, std::pair{round_trips.back(), i});
        std::this_thread::sleep_for(2ms);
    }
    std::ranges::sort(round_trips);
    const auto at = [&](int percent) { return round_trips[round_trips.size() * percent / 100]; };
    if (rig.alsa()) {
        std::printf("ALSA sequencer, %d presses\n", presses);
        std::printf("round trip: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (press %d)\n", at(50), at(90),
                    at(99), round_trips.back(), slowest.second);
        return 0;
    }
    const double period_ms = 1000.0 * period / prismdeck::testing::JackServer::RATE;
    std::printf("JACK period %d frames (%.3f ms at %d Hz), %d presses\n", period, period_ms,
                prismdeck::testing::JackServer::RATE, presses);
    std::printf("round trip: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (press %d; goal: within %.3f ms)\n",
                at(50), at(90), at(99), round_trips.back(), slowest.second, 2 * period_ms + 0.5);
    return 0;
}
