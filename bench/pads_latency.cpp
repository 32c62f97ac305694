// The "Prismdeck" client over a real MIDI service (a private JACK server, or
// the kernel's sequencer where it opens):
//  1. end to end: the virtual controller sends a note-on, the hub in this
//     process takes the press, and another program reading "Pads" receives
//     the note; median and 99th percentile of that time;
//  2. what the Pads port adds to a press in the hub on the real service:
//     Shared::pad_input timed without the port, with it and a reader that
//     keeps up, and with one more reader that never drains.
//
//   pads_latency [period] [presses]     defaults: 64 frames, 1000 presses
//   (the period is JACK's; the sequencer has none, and on it the virtual
//   controller stamps a send only once the sequencer has delivered it, so
//   the end-to-end times there are not a measurement)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bench_link.hpp"
#include "integration/pads_reader.hpp"

using namespace prismdeck;
using namespace std::chrono_literals;

namespace {


struct Spread {
    double median, p90, p99, max;
};

Spread spread(std::vector<double> samples) {
    std::ranges::sort(samples);
    const auto at = [&](int percent) { return samples[samples.size() * percent / 100]; };
    return {at(50), at(90), at(99), samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int period = argc > 1 ? std::atoi(argv[1]) : 64;
    const int presses = argc > 2 ? std::atoi(argv[2]) : 1000;

    bench::Link link(period);
    if (!link.start()) return 1;
    auto& rig = link.rig;
    auto& service = link.service;
    auto& hub = link.hub;
    auto& controller = *link.controller;
    // It reads only: connected both ways it would make a cycle in JACK's graph.
    prismdeck::testing::PadsReader reader(rig.alsa());
    if (!reader.connect(10s, false)) {
        std::fprintf(stderr, "reader: %s\n", reader.error().c_str());
        return 1;
    }

    // 1. Press on the controller to note on "Pads". Without realtime
    // scheduling a late cycle may lose a message now and then: counted, and
    // left out of the times.
    std::vector<double> trips;
    int lost = 0;
    for (int i = 0; i < presses; ++i) {
        controller.clear();
        reader.clear();
        const int pad = i % 64;
        const auto address = static_cast<std::uint8_t>((7 - pad / 8) * 8 + pad % 8);
        controller.command("press " + std::to_string(pad / 8) + " " + std::to_string(pad % 8));
        std::optional<double> tx, rx;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while ((!tx || !rx) && std::chrono::steady_clock::now() < deadline) {
            if (!tx)
                for (const auto& line : controller.lines())
                    if (line.starts_with("tx ")) tx = bench::time_of(line);
            if (!rx)
                for (const auto& message : reader.received())
                    if (message.bytes == std::vector<std::uint8_t>{0x90, address, 0x7F}) rx = message.time;
            if (!tx || !rx) std::this_thread::sleep_for(100us);
        }
        if (tx && rx)
            trips.push_back((*rx - *tx) * 1000.0);
        else
            ++lost;
        std::this_thread::sleep_for(2ms);
    }
    if (trips.empty()) {
        std::fprintf(stderr, "no press reached the reader\n");
        return 1;
    }

    // 2. The hub's own cost of a press, timed on this thread with the
    // controller connected: one LED update, and on the Pads port a note and
    // a lit state. Paced, so that no queue on the way fills, by a busy wait:
    // a thread that slept pays for waking a core that has dozed off, which
    // is the machine's cost, not the hub's.
    const auto hub_cost = [&](std::vector<double>& samples, int count) {
        for (int i = 0; i < count; ++i) {
            const int pad = i % 64;
            const auto start = std::chrono::steady_clock::now();
            hub->pad_input(pad / 8, pad % 8, true);
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            for (const auto until = std::chrono::steady_clock::now() + 1ms; std::chrono::steady_clock::now() < until;) {
            }
        }
    };
    // Without the port and with it in turns, so that a change in the
    // machine's load falls on both alike.
    std::vector<double> without_samples, forwarded_samples;
    for (int round = 0; round < 5; ++round) {
        hub->attach_pads(nullptr);
        hub_cost(without_samples, presses / 5);
        watcher::publish_pads(hub, service);
        if (!hub->pads_attached()) {
            std::fprintf(stderr, "the Pads port could not be published again\n");
            return 1;
        }
        hub_cost(forwarded_samples, presses / 5);
    }
    const Spread without = spread(without_samples);
    const Spread forwarded = spread(forwarded_samples);
    prismdeck::testing::PadsReader stuck(rig.alsa(), "prismdeck_stuck", prismdeck::testing::PadsReader::Reads::Never);
    if (!stuck.connect(10s, false)) {
        std::fprintf(stderr, "stuck reader: %s\n", stuck.error().c_str());
        return 1;
    }
    const std::uint64_t dropped_before = hub->pads_dropped();
    std::vector<double> stuck_samples;
    hub_cost(stuck_samples, presses);
    const Spread stuck_cost = spread(stuck_samples);
    const std::uint64_t dropped = hub->pads_dropped() - dropped_before;

    const Spread trip = spread(trips);
    if (lost > 0) std::printf("%d of %d presses were lost on the way\n", lost, presses);
    if (rig.alsa()) {
        // The sequencer delivers a message within the controller's send, so
        // the note often reaches the reader before the controller has
        // stamped its "tx" line: these times are no more than a bound.
        std::printf("ALSA sequencer, %d presses\n", presses);
        std::printf("press -> Pads note (tx stamped after delivery): median %.3f ms, p90 %.3f ms, p99 %.3f ms, "
                    "max %.3f ms\n",
                    trip.median, trip.p90, trip.p99, trip.max);
    } else {
        const double period_ms = 1000.0 * period / prismdeck::testing::JackServer::RATE;
        std::printf("JACK period %d frames (%.3f ms at %d Hz), %d presses\n", period, period_ms,
                    prismdeck::testing::JackServer::RATE, presses);
        std::printf("press -> Pads note: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (goal: within %.3f ms)\n",
                    trip.median, trip.p90, trip.p99, trip.max, 2 * period_ms + 0.5);
    }
    std::printf("hub cost of a press, real service (median / p99 / max, us):\n");
    std::printf("  without the Pads port:              %7.2f / %7.2f / %7.2f\n", without.median, without.p99,
                without.max);
    std::printf("  forwarding to a reader:             %7.2f / %7.2f / %7.2f\n", forwarded.median, forwarded.p99,
                forwarded.max);
    std::printf("  and a reader that never drains:     %7.2f / %7.2f / %7.2f  (%llu messages dropped)\n",
                stuck_cost.median, stuck_cost.p99, stuck_cost.max, static_cast<unsigned long long>(dropped));
    return 0;
}
