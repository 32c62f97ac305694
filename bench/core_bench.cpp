// The pad board and wire protocol on their own: what one press costs before
// any locking or I/O.
#include <benchmark/benchmark.h>

#include "core/grid.hpp"
#include "core/led_button.hpp"

namespace prismdeck {
namespace {

// Every pad in one radio group, one of them lit: each press scans the whole
// board and puts the previous pad out.
void BM_RadioPressFullGroup(benchmark::State& state) {
    Board board;
    for (const Position& p : all_positions()) board.set_pad(p.row, p.col, {{200, 100, 50}, PadMode::radio(0)});
    int i = 0;
    for (auto _ : state) {
        const int pad = i++ % 64;
        auto changed = board.press(pad / 8, pad % 8);
        benchmark::DoNotOptimize(changed);
    }
}
BENCHMARK(BM_RadioPressFullGroup);

void BM_EncodeWholeBoard(benchmark::State& state) {
    Board board;
    for (const Position& p : all_positions())
        board.set_pad(p.row, p.col, {{static_cast<std::uint8_t>(p.row * 32), 128, 255}, PadMode::toggle()});
    const std::vector<Position> positions = all_positions();
    for (auto _ : state) {
        const auto updates = led_button::led_updates(board, positions);
        led_button::for_each_rgb_message(updates, [&](std::span<const std::uint8_t> m) { benchmark::DoNotOptimize(m); });
    }
}
BENCHMARK(BM_EncodeWholeBoard);

}  // namespace
}  // namespace prismdeck
