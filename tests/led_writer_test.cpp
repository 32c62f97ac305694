#include "core/led_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace prismdeck::led_writer {
namespace {

using namespace std::chrono_literals;

std::vector<int> drain(PendingPads& pending) {
    std::vector<int> order;
    while (!pending.empty()) order.push_back(pending.take());
    return order;
}

TEST(PendingPads, EachPadOnceInTheOrderOfItsFirstChange) {
    PendingPads pending;
    EXPECT_TRUE(pending.mark(9));
    EXPECT_TRUE(pending.mark(3));
    EXPECT_FALSE(pending.mark(9)) << "changed again before it went out: keeps its place";
    EXPECT_TRUE(pending.mark(63));
    EXPECT_EQ(pending.take(), 9);
    EXPECT_TRUE(pending.mark(9)) << "sent, so marked anew at the end";
    pending.mark_first(0);  // a failed send puts its pads back in front
    pending.mark_first(3);  // already marked: stays where it is
    EXPECT_EQ(drain(pending), (std::vector<int>{0, 3, 63, 9}));

    for (int round = 0; round < 3; ++round) {  // the ring wraps round
        for (int pad = 63; pad >= 0; --pad) pending.mark(pad);
        EXPECT_EQ(pending.size(), 64);
        const auto order = drain(pending);
        ASSERT_EQ(order.size(), 64u);
        EXPECT_EQ(order.front(), 63);
        EXPECT_EQ(order.back(), 0);
    }
    pending.mark(5);
    pending.clear();
    EXPECT_TRUE(pending.empty());
    EXPECT_FALSE(pending.marked(5));
}

TEST(Pacer, HoldsBackWhatWouldPassThreeQuartersOfTheBufferUntilTheWireTookIt) {
    Pacer pacer({.buffer_bytes = 4000, .bytes_per_second = 1000});  // a byte a millisecond
    const Clock::time_point t0{};
    EXPECT_EQ(pacer.allowance(), 3000u);
    EXPECT_EQ(pacer.wait(3000, t0), Clock::duration::zero());
    pacer.sent(2800, t0);
    EXPECT_EQ(pacer.wait(200, t0), Clock::duration::zero());
    const auto wait = pacer.wait(264, t0);
    EXPECT_GE(wait, 64ms);
    EXPECT_LE(wait, 65ms);
    EXPECT_EQ(pacer.wait(264, t0 + wait), Clock::duration::zero()) << "waiting as long as it says is enough";
    EXPECT_NEAR(pacer.in_flight(t0 + 1s), 1800, 1);
    EXPECT_EQ(pacer.in_flight(t0 + 10s), 0);

    Pacer small({.buffer_bytes = 100, .bytes_per_second = 1000});
    EXPECT_EQ(small.wait(264, t0), Clock::duration::zero()) << "larger than the allowance: goes when nothing is in flight";
    small.sent(264, t0);
    EXPECT_GT(small.wait(264, t0), Clock::duration::zero());
}

// Readings of the driver's buffer take over from the assumed pace: what was
// sent stays counted until a reading says it went, however long ago, and the
// next wait is reckoned at the pace the readings showed.
TEST(Pacer, MeasuredTheLevelFallsOnlyAtAReadingAndWaitsFollowTheDevicesPace) {
    Pacer pacer(midi::Pace{4096, 48'000});
    const Clock::time_point t0{};
    pacer.measured({4096, 4096}, t0);  // empty
    EXPECT_TRUE(pacer.measuring());
    EXPECT_EQ(pacer.allowance(), 3072u);
    pacer.sent(3000, t0);
    EXPECT_EQ(pacer.in_flight(t0 + 10s), 3000.0) << "the model no longer drains by itself";
    EXPECT_GT(pacer.wait(136, t0 + 10s), Clock::duration::zero());

    // A device taking 3,000 bytes a second: 300 of them gone in 0.1 s.
    pacer.measured({4096, 4096 - 2700}, t0 + 100ms);
    EXPECT_EQ(pacer.in_flight(t0 + 100ms), 2700.0);
    const auto wait = pacer.wait(500, t0 + 100ms);  // 128 bytes too many: 43 ms at 3,000 bytes a second
    EXPECT_GT(wait, 40ms);
    EXPECT_LT(wait, 46ms);
    EXPECT_EQ(pacer.wait(300, t0 + 100ms), Clock::duration::zero()) << "what fits goes at once";

    pacer.measured({8192, 8192}, t0 + 1s);  // the buffer made larger meanwhile
    EXPECT_EQ(pacer.allowance(), 6144u);
    EXPECT_EQ(pacer.wait(6000, t0 + 1s), Clock::duration::zero());
}

}  // namespace
}  // namespace prismdeck::led_writer
