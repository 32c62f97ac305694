// What the MIDI back ends share, on its own: the gate every library call
// passes, the slot an input's callback is called through, the ring between
// a realtime thread and ours, and where a sent message lands in a period.
#include "platform/midi_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/jack_midi.hpp"
#include "platform/message_ring.hpp"
#include "platform/rawmidi_room.hpp"

namespace prismdeck::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A thread's turn to go on, given by another.
class Signal {
public:
    void give() { promise_.set_value(); }
    void wait() { future_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

TEST(Gate, CloseWaitsForTheCallInFlight) {
    Gate gate;
    Signal inside, leave;
    std::atomic<bool> left{false};
    std::thread caller([&] {
        auto pass = gate.enter();
        inside.give();
        leave.wait();
        left = true;
    });
    inside.wait();
    auto closed = std::async(std::launch::async, [&] {
        const bool quiet = gate.close(10s);
        return quiet && left.load();
    });
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout) << "close returned with a call inside";
    leave.give();
    EXPECT_TRUE(closed.get()) << "close returns once the call has left, not before";
    caller.join();
}

TEST(Gate, CloseGivesUpOnACallThatStaysInside) {
    Gate gate;
    Signal inside, leave;
    std::thread caller([&] {
        auto pass = gate.enter();
        inside.give();
        leave.wait();
    });
    inside.wait();
    EXPECT_FALSE(gate.close(20ms));
    leave.give();
    caller.join();
}

TEST(Gate, AThreadInsideEntersAgainWhileTheGateCloses) {
    Gate gate;
    Signal inside, closing, leave;
    std::thread caller([&] {
        auto pass = gate.enter();
        inside.give();
        closing.wait();
        // The gate is closing and waits for this thread: entering again
        // must not wait for the gate in turn.
        auto again = gate.enter();
        auto once_more = gate.try_enter();
        EXPECT_TRUE(once_more.has_value());
        leave.wait();
    });
    inside.wait();
    auto closed = std::async(std::launch::async, [&] { return gate.close(10s); });
    std::this_thread::sleep_for(20ms);  // for close() to be waiting
    closing.give();
    leave.give();
    caller.join();
    EXPECT_TRUE(closed.get());
}

TEST(Gate, TryEnterRefusesOnceClosedButTheClosersOwnPassesDoNotCount) {
    Gate gate;
    {
        auto pass = gate.enter();
        EXPECT_TRUE(gate.close(10s)) << "the closing thread's own pass";
        EXPECT_TRUE(gate.try_enter().has_value()) << "a thread inside may enter again";
    }
    EXPECT_FALSE(gate.try_enter().has_value());
    std::thread other([&] { EXPECT_FALSE(gate.try_enter().has_value()); });
    other.join();
}

TEST(CallbackSlot, NoCallOfTheOldCallbackAfterClearReturns) {
    CallbackSlot slot;
    std::atomic<bool> cleared{false};
    std::atomic<int> calls{0}, late{0};
    const std::uint64_t tag = slot.set([&](double, std::span<const std::uint8_t>) {
        ++calls;
        std::this_thread::sleep_for(200us);  // so that clear() meets a call in flight
        if (cleared) ++late;
    });
    std::atomic<bool> stop{false};
    std::thread delivery([&] {
        const Bytes message{0x90, 0x3C, 0x7F};  // note-on, note 60, velocity 127
        while (!stop) slot.deliver(tag, 0, message);
    });
    slot.set_delivery_thread(delivery.get_id());
    while (calls < 20) std::this_thread::yield();
    slot.clear(tag);
    cleared = true;
    const int at_clear = calls;
    std::this_thread::sleep_for(20ms);
    stop = true;
    delivery.join();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(calls, at_clear);
    EXPECT_EQ(slot.current(), 0u);
}

TEST(CallbackSlot, ClearFromInsideTheCallbackDoesNotWaitForItself) {
    CallbackSlot slot;
    std::uint64_t tag = 0;
    int calls = 0;
    tag = slot.set([&](double, std::span<const std::uint8_t>) {
        ++calls;
        slot.clear(tag);
    });
    slot.set_delivery_thread(std::this_thread::get_id());
    const Bytes message{0x80, 0x3C, 0x00};  // note-off, note 60
    slot.deliver(tag, 0, message);
    slot.deliver(tag, 0, message);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slot.current(), 0u);
}

TEST(CallbackSlot, AStaleTagIsNotDelivered) {
    CallbackSlot slot;
    std::vector<std::pair<int, double>> calls;  // which callback, with the timestamp
    const std::uint64_t first = slot.set([&](double t, std::span<const std::uint8_t>) { calls.emplace_back(1, t); });
    slot.clear(first);
    const std::uint64_t second = slot.set([&](double t, std::span<const std::uint8_t>) { calls.emplace_back(2, t); });
    ASSERT_NE(first, second);
    const Bytes message{0xB0, 0x2C, 0x7F};  // control change 44, value 127
    slot.deliver(first, 1.0, message);  // queued for the old connection, delivered after the new one opened
    slot.deliver(0, 2.0, message);      // from a cycle with no connection open
    slot.deliver(second, 3.0, message);
    EXPECT_EQ(calls, (std::vector<std::pair<int, double>>{{2, 3.0}}));
}

TEST(CallbackSlot, AThrowingCallbackLosesItsMessageNotTheConnection) {
    CallbackSlot slot;
    int calls = 0;
    const std::uint64_t tag = slot.set([&](double, std::span<const std::uint8_t>) {
        if (++calls == 1) throw std::runtime_error("handler failed");
    });
    const Bytes message{0x90, 0x00, 0x7F};
    slot.deliver(tag, 0, message);
    slot.deliver(tag, 0, message);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(slot.current(), tag);
}

TEST(MessageRing, AFullRingDropsWhatComesAndTakesAgainOnceRead) {
    MessageRing<4, 3> ring;
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(i, Bytes{0x90, i, 0x7F}));
    EXPECT_FALSE(ring.push(4, Bytes{0x90, 4, 0x7F})) << "full";
    ring.pop();
    EXPECT_FALSE(ring.push(5, Bytes{0xF0, 0x7E, 0x00, 0xF7})) << "longer than a slot, with room for it";
    EXPECT_TRUE(ring.push(6, Bytes{0x90, 6, 0x7F}));
    std::vector<double> order;
    while (const auto* message = ring.front()) {
        order.push_back(message->timestamp);
        ring.pop();
    }
    EXPECT_EQ(order, (std::vector<double>{1, 2, 3, 6})) << "the dropped ones leave no gap and no copy";
    EXPECT_TRUE(ring.empty());
}

TEST(MessageRing, KeepsOrderStampsTagsAndBytes) {
    MessageRing<8, 4, std::uint32_t> ring;
    const std::vector<Bytes> sent{{0x90, 0x3C, 0x7F}, {0xC0, 0x05}, {0xF8}, {0x80, 0x3C, 0x00}};
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_TRUE(ring.push(static_cast<std::uint32_t>(1000 + i), sent[i], 7 + i));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto* message = ring.front();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->timestamp, 1000 + i);
        EXPECT_EQ(message->tag, 7 + i);
        EXPECT_EQ(Bytes(message->view().begin(), message->view().end()), sent[i]);
        ring.pop();
    }
    EXPECT_EQ(ring.front(), nullptr);
}

// One producer, one consumer, each on its own thread, across many wraps of
// the ring: every message arrives once, whole, in the order it was sent.
TEST(MessageRing, OneProducerAndOneConsumerOnTwoThreads) {
    constexpr std::uint32_t COUNT = 200000;
    MessageRing<16, 8, std::uint32_t> ring;
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < COUNT;) {
            const Bytes bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
            // Each message as long as its number says, up to a slot.
            const std::size_t size = 1 + i % 8;
            Bytes message(size, static_cast<std::uint8_t>(i * 31));
            std::copy_n(bytes.begin(), std::min<std::size_t>(4, size), message.begin());
            if (ring.push(i, message, i))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::uint32_t next = 0, wrong = 0;
    while (next < COUNT) {
        const auto* message = ring.front();
        if (message == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const std::size_t size = 1 + next % 8;
        bool whole = message->timestamp == next && message->tag == next && message->size == size;
        for (std::size_t b = 0; whole && b < size; ++b)
            whole = message->bytes[b] ==
                    (b < 4 ? static_cast<std::uint8_t>(next >> (8 * b)) : static_cast<std::uint8_t>(next * 31));
        if (!whole) ++wrong;
        ring.pop();
        ++next;
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(ring.empty());
}

// Where a message our thread stamped at frame `stamp` lands in a period of
// 256 frames that starts at frame 10000.
TEST(FrameOffset, OnePeriodLaterInsideThePeriodAndInOrder) {
    struct Case {
        const char* name;
        std::uint32_t stamp, cycle_start, earliest, offset;
    };
    const Case cases[] = {
        {"sent at the start of the period before", 9744, 10000, 0, 0},
        {"sent in the middle of the period before", 9872, 10000, 0, 128},
        {"sent at its last frame", 9999, 10000, 0, 255},
        {"sent earlier, held back: at once", 9000, 10000, 0, 0},
        {"stamped after this period began: its end", 10010, 10000, 0, 255},
        {"not before the message ahead of it", 9800, 10000, 100, 100},
        {"the message ahead at the end", 9744, 10000, 255, 255},
        {"the frame counter wrapped since", 0xFFFFFF80u, 0x80u, 0, 0},
        {"the frame counter wraps inside", 0xFFFFFFC0u, 0x40u, 0, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_offset(c.stamp, c.cycle_start, 256, c.earliest), c.offset);
    }
    // Messages sent 10 frames apart keep those 10 frames.
    EXPECT_EQ(frame_offset(9810, 10000, 256, 0) - frame_offset(9800, 10000, 256, 0), 10u);
}

// /proc/asound/cardC/midiD as Linux 6.1 writes it for a USB MIDI device
// whose first output substream the sequencer's bridge holds open.
TEST(RawmidiRoom, ReadsTheOpenOutputsBufferAndNothingElse) {
    const std::string_view text =
        "APC mini mk2\n\n"
        "Output 0\n  Tx bytes     : 5216\n  Owner PID    : 151\n  Mode         : native\n"
        "  Buffer size  : 4096\n  Avail        : 3960\n"
        "Output 1\n  Tx bytes     : 0\n"
        "Input 0\n  Rx bytes     : 12\n  Owner PID    : 151\n  Mode         : native\n"
        "  Buffer size  : 4096\n  Avail        : 0\n  Overruns     : 0\n";
    EXPECT_EQ(parse_rawmidi_room(text, 0), (midi::Room{4096, 3960}));
    EXPECT_EQ(parse_rawmidi_room(text, 1), std::nullopt) << "not open";
    EXPECT_EQ(parse_rawmidi_room(text, 2), std::nullopt) << "not there; the input's figures are not an output's";
    EXPECT_EQ(parse_rawmidi_room("", 0), std::nullopt);
    EXPECT_EQ(RawmidiRoom(99, 0).read(), std::nullopt) << "no such card";
}

}  // namespace
}  // namespace prismdeck::platform
