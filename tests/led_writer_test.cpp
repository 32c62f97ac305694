/*
 * Tests the two parts that decide which LED update goes out next and when. PendingPads queues pad
 * numbers, each at most once, and Pacer estimates how many sent bytes the wire has yet to take.
 * Times are passed in as plain values, so no test sleeps.
 */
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
    // Taking 9 left 3, 63; marking it anew gave 3, 63, 9, and mark_first(0) put 0 ahead of them.
    EXPECT_EQ(drain(pending), (std::vector<int>{0, 3, 63, 9}));

    for (int round = 0; round < 3; ++round) {  // the ring wraps round
        // 64 marks fill the ring completely, the case where full and empty are easily confused.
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
    // 2800 + 264 is 64 bytes above the allowance of 3000, so 64 ms at a byte a millisecond.
    const auto wait = pacer.wait(264, t0);
    EXPECT_GE(wait, 64ms);
    EXPECT_LE(wait, 65ms);
    EXPECT_EQ(pacer.wait(264, t0 + wait), Clock::duration::zero()) << "waiting as long as it says is enough";
    EXPECT_NEAR(pacer.in_flight(t0 + 1s), 1800, 1);
    // The estimate stops at zero instead of falling to 2800 - 10000.
    EXPECT_EQ(pacer.in_flight(t0 + 10s), 0);

    // The allowance here is 75 bytes; without this exception a 264-byte message would wait for
    // ever.
    Pacer small({.buffer_bytes = 100, .bytes_per_second = 1000});
    EXPECT_EQ(small.wait(264, t0), Clock::duration::zero()) << "larger than the allowance: goes when nothing is in flight";
    small.sent(264, t0);
    EXPECT_GT(small.wait(264, t0), Clock::duration::zero());
}

}  // namespace
}  // namespace prismdeck::led_writer
