// One pad press through the hub as the controller's input thread makes it:
// decode, board, LED bytes and the send, on an output that discards them;
// then the same with the Pads port forwarding the press and its changes, to
// a reader that keeps up and to one that never drains.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/apc.hpp"
#include "core/pads_port.hpp"
#include "core/shared.hpp"
#include "fakes.hpp"

namespace prismdeck {
namespace {

enum class Pads { None, Forwarded, StuckReader };

// Times each delivery of `next()`'s message to the input, as the input
// thread pays for it, into the p50_ns and p99_ns counters.
template <typename Next>
void time_deliveries(benchmark::State& state, testing::FakeMidiService& midi, Next next) {
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const std::array<std::uint8_t, 3> message = next();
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

void press_through_the_hub(benchmark::State& state, Pads pads) {
    testing::FakeMidiService midi;
    midi.record_sends(false);
    midi.set_output_ports({{"APC mini mk2 Control", "24:0"}});
    midi.set_input_ports({{"APC mini mk2 Control", "24:0"}});
    (void)midi.watch(apc::WATCH_CLIENT);
    Shared hub({}, std::nullopt, "/nonexistent");  // saves nothing
    hub.attach_ui([] {});
    for (const Position& p : all_positions()) hub.set_colors(std::vector<Position>{p}, {255, 64, 0});
    hub.set_modes(all_positions(), PadMode::radio(0));
    auto device = apc::ApcDevice::connect(midi, [&](int r, int c, bool p) { hub.pad_input(r, c, p); });
    if (!device) {
        state.SkipWithError("no device");
        return;
    }
    hub.set_device(std::move(*device));
    if (pads != Pads::None) {
        auto port = midi.publish(pads_port::NAMES, [](double, std::span<const std::uint8_t>) {});
        if (!port) {
            state.SkipWithError("no Pads port");
            return;
        }
        hub.attach_pads(std::move(*port));
        // Full after a few presses: from then on every message is dropped.
        if (pads == Pads::StuckReader) midi.limit_published(16);
    }

    std::uint8_t note = 0;
    time_deliveries(state, midi, [&] {
        const std::array<std::uint8_t, 3> message{0x90, note, 0x7F};
        note = static_cast<std::uint8_t>((note + 1) % 64);
        return message;
    });
    state.counters["pads_dropped"] = static_cast<double>(hub.pads_dropped());
}

void BM_HubPadPress(benchmark::State& state) { press_through_the_hub(state, Pads::None); }
BENCHMARK(BM_HubPadPress)->MinTime(1.0);

// Each press also puts out a note and two lit states on the Pads port.
void BM_HubPadPressForwarded(benchmark::State& state) { press_through_the_hub(state, Pads::Forwarded); }
BENCHMARK(BM_HubPadPressForwarded)->MinTime(1.0);

void BM_HubPadPressStuckReader(benchmark::State& state) { press_through_the_hub(state, Pads::StuckReader); }
BENCHMARK(BM_HubPadPressStuckReader)->MinTime(1.0);

// A scene button pressed while they choose presets: what the input thread
// pays before it goes on. The activation itself (board, 64 LEDs, the
// last-preset file) runs on the hub's own thread meanwhile, into a data
// folder of the benchmark's own.
void BM_HubScenePress(benchmark::State& state) {
    char folder[] = "/tmp/prismdeck-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no data folder");
        return;
    }
    testing::FakeMidiService midi;
    midi.record_sends(false);
    midi.set_output_ports({{"APC mini mk2 Control", "24:0"}});
    midi.set_input_ports({{"APC mini mk2 Control", "24:0"}});
    (void)midi.watch(apc::WATCH_CLIENT);
    std::vector<Preset> presets;
    for (const char* name : {"One", "Two"})
        presets.push_back({name, std::vector<std::vector<Rgb>>(8, std::vector<Rgb>(8, Rgb{255, 64, 0})),
                           std::vector<std::vector<PadMode>>(8, std::vector<PadMode>(8))});
    {
        Shared hub(std::move(presets), std::nullopt, folder);
        hub.attach_ui([] {});
        hub.set_scene_buttons(true);
        auto device = apc::ApcDevice::connect(
            midi, [&](int r, int c, bool p) { hub.pad_input(r, c, p); }, 0,
            [&](int button, bool pressed) { hub.scene_input(button, pressed); });
        if (!device) {
            state.SkipWithError("no device");
            return;
        }
        hub.set_device(std::move(*device));

        std::uint8_t button = 0;
        time_deliveries(state, midi, [&] {
            const std::array<std::uint8_t, 3> message{0x90, static_cast<std::uint8_t>(0x70 + button), 0x7F};
            button ^= 1;
            return message;
        });
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_HubScenePress)->MinTime(1.0);

}  // namespace
}  // namespace prismdeck
