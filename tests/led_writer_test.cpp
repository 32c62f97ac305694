#include "core/led_writer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/led_button.hpp"
#include "fakes.hpp"

namespace prismdeck::led_writer {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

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

// A writer over the fake service, reading a board of the test's own.
class LedWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const midi::Port control{"APC mini mk2 Control", "24:0"};
        midi_.set_output_ports({control});
        midi_.set_input_ports({control});
        ASSERT_TRUE(midi_.watch(apc::WATCH_CLIENT));
        auto device = apc::ApcDevice::connect(midi_, [](int, int, bool) {});
        ASSERT_TRUE(device);
        (void)writer_.set_device(std::move(*device));
        midi_.clear_sent();
    }

    std::vector<B> sent() const {
        std::vector<B> bytes;
        for (const auto& s : midi_.sent()) bytes.push_back(s.bytes);
        return bytes;
    }

    testing::FakeMidiService midi_;
    std::mutex board_mutex_;
    Board board_;
    LedWriter writer_{board_mutex_, [this](std::span<const int> pads, std::span<apc::LedUpdate> records) {
        for (std::size_t i = 0; i < pads.size(); ++i)
            records[i] = led_button::led_update(board_, pads[i] / GRID_SIZE, pads[i] % GRID_SIZE);
    }};
};

// Two threads change what decides the lit button at once: the one that
// read last takes its turn last, but may hand its answer in first.
TEST_F(LedWriterTest, TheSceneAnswerOfTheLaterTurnStandsWhicheverArrivesFirst) {
    const std::uint64_t earlier = writer_.scene_turn();  // read: the first preset is active
    const std::uint64_t later = writer_.scene_turn();    // read after a change: the second is
    writer_.show_scene(later, 1);
    writer_.show_scene(earlier, 0);
    EXPECT_EQ(sent(), (std::vector<B>{{0x90, 0x71, 0x01}})) << "the second button lit, and left lit";

    midi_.clear_sent();
    writer_.show_scene(writer_.scene_turn(), std::nullopt);
    EXPECT_EQ(sent(), (std::vector<B>{{0x90, 0x71, 0x00}})) << "a later turn still counts";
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
