// Loading and writing a presets.json as large as anyone will keep: 1,000
// presets of 8 x 8.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <stdlib.h>

#include <filesystem>

#include "core/presets.hpp"
#include "core/shared.hpp"

namespace {

using namespace prismdeck;

// Every colour value and every behaviour appears, so the numbers have one to
// three digits as in a real file.
std::vector<Preset> thousand_presets() {
    std::vector<Preset> list;
    list.reserve(1000);
    for (int p = 0; p < 1000; ++p) {
        Board board{};
        for (int r = 0; r < GRID_SIZE; ++r) {
            for (int c = 0; c < GRID_SIZE; ++c) {
                const int i = p * 64 + r * 8 + c;
                const auto channel = [&](int k) { return static_cast<std::uint8_t>((i * k) % 256); };
                const PadMode modes[] = {PadMode{}, PadMode::momentary(), PadMode::toggle(),
                                         PadMode::radio(static_cast<std::uint8_t>(i % 8))};
                board.pads[r][c] = Pad{Rgb{channel(7), channel(31), channel(101)}, modes[i % 4]};
            }
        }
        list.emplace_back("Preset " + std::to_string(p), board);
    }
    return list;
}

std::string thousand_presets_json() { return presets::to_json(thousand_presets()); }

void BM_LoadThousandPresets(benchmark::State& state) {
    const std::string text = thousand_presets_json();
    for (auto _ : state) {
        auto loaded = presets::from_json(text);
        if (!loaded || loaded->size() != 1000) {
            state.SkipWithError("the generated presets.json did not load");
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LoadThousandPresets)->Unit(benchmark::kMillisecond);

// The serialisation alone, which a save does on the saver's thread.
void BM_WriteThousandPresets(benchmark::State& state) {
    const std::vector<Preset> list = thousand_presets();
    for (auto _ : state) {
        std::string text = presets::to_json(list);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteThousandPresets)->Unit(benchmark::kMillisecond);

// A whole save on disk: serialise, write, flush and rename, into a data
// folder in the temporary folder.
void BM_SaveThousandPresets(benchmark::State& state) {
    const std::vector<Preset> list = thousand_presets();
    std::string folder = (std::filesystem::temp_directory_path() / "prismdeck-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    presets::Store store{std::filesystem::path(folder)};
    for (auto _ : state) {
        if (!store.save(list)) {
            state.SkipWithError("the save failed");
            break;
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveThousandPresets)->Unit(benchmark::kMillisecond);

// What a save costs the thread that asks for it (the window's): the list
// changed and handed to the saver's queue; the write itself runs on the
// saver's thread, and is waited for outside the timing.
void BM_SavePresetOnTheWindowsThread(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "prismdeck-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::vector<Preset> list = thousand_presets();
    const Preset last = list.back();
    list.pop_back();
    Shared hub(std::move(list), std::nullopt, folder);
    for (auto _ : state) {
        const std::uint64_t id = hub.save_preset(last);
        state.PauseTiming();
        hub.finish_saves();
        for (const Event& e : hub.events().take())
            if (const auto* failed = std::get_if<event::WriteFailed>(&e); failed && failed->id == id)
                state.SkipWithError("the save failed");
        state.ResumeTiming();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SavePresetOnTheWindowsThread)->Unit(benchmark::kMillisecond);

}  // namespace
