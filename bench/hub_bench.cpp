// One pad press through the hub as the controller's input thread makes it:
// decode, board, LED bytes and the send, on an output that discards them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "core/apc.hpp"
#include "core/shared.hpp"
#include "fakes.hpp"

namespace prismdeck {
namespace {

void BM_HubPadPress(benchmark::State& state) {
    testing::FakeMidiService midi;
    midi.record_sends(false);
    midi.set_output_ports({{"APC mini mk2 Control", "24:0"}});
    midi.set_input_ports({{"APC mini mk2 Control", "24:0"}});
    (void)midi.watch(apc::WATCH_CLIENT);
    Shared hub({}, std::nullopt);
    hub.attach_ui([] {});
    for (const Position& p : all_positions()) hub.set_colors(std::vector<Position>{p}, {255, 64, 0});
    hub.set_modes(all_positions(), PadMode::radio(0));
    auto device = apc::ApcDevice::connect(midi, [&](int r, int c, bool p) { hub.pad_input(r, c, p); });
    if (!device) {
        state.SkipWithError("no device");
        return;
    }
    hub.set_device(std::move(*device));

    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::uint8_t note = 0;
    for (auto _ : state) {
        const std::uint8_t message[3]{0x90, note, 0x7F};
        note = static_cast<std::uint8_t>((note + 1) % 64);
        const auto start = std::chrono::steady_clock::now();
        midi.deliver(message);
        samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(samples);
    if (!samples.empty()) {
        state.counters["p50_ns"] = samples[samples.size() / 2];
        state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
    }
}
BENCHMARK(BM_HubPadPress)->MinTime(1.0);

}  // namespace
}  // namespace prismdeck
