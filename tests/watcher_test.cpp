#include "core/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/pads_port.hpp"
#include "fakes.hpp"

namespace prismdeck::watcher {
namespace {

using testing::FakeMidiService;
using B = std::vector<std::uint8_t>;

// Leaves appearance at its default; the replug test adds 1 to it to get a port with the same name
// and identifier that is still a different one.
const midi::Port CONTROL{"APC mini mk2 Control", "24:0"};
// Zero durations, so that cycles called directly do not slow the tests down with waiting.
const Timing QUICK{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// GoogleTest builds a new fixture for each test, so ports, connections and pads never carry over
// from one test to another.
class WatcherTest : public ::testing::Test {
protected:
    // Runs one cycle and returns what it wrote to standard error.
    std::string cycle_output() {
        ::testing::internal::CaptureStderr();
        cycle(hub_, midi_, QUICK);
        return ::testing::internal::GetCapturedStderr();
    }

    FakeMidiService midi_;
    // Declared after midi_, so it is destroyed first, while the fake service still exists. Shared
    // ownership lets a test drop the last reference and see whether a handler kept the hub alive.
    std::shared_ptr<Shared> hub_ = std::make_shared<Shared>(std::vector<Preset>{}, std::nullopt, "/nonexistent");  // saves nothing
};

TEST_F(WatcherTest, StaysQuietWithoutController) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cycle_output(), "");
    EXPECT_FALSE(hub_->connected);
    EXPECT_EQ(midi_.created_clients(), (std::vector<std::string>{"apc_mini_watch", "Prismdeck"}))
        << "one long-lived client looks, the published one comes with it; nothing is made per cycle";
}

TEST_F(WatcherTest, ConnectsResetsThenSendsTheBoard) {
    hub_->set_pads(std::vector<std::pair<Position, Pad>>{{{0, 0}, {{255, 0, 0}, PadMode{}}}});
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});

    EXPECT_EQ(cycle_output(), "watcher: connected\n");
    EXPECT_TRUE(hub_->connected);
    const auto sent = midi_.sent();
    ASSERT_EQ(sent.size(), 82u) << "80 reset messages, then the board in two RGB messages";
    EXPECT_EQ(sent[0].bytes, (B{0x96, 0x38, 0x00}));
    EXPECT_EQ(sent[80].bytes.size(), 264u);
    // The first record follows seven header bytes. Position (0, 0) is address (7 - 0) * 8 + 0 = 56
    // = 0x38, given as both ends of a range of one pad. Red 255 is split into a high bit and seven
    // low bits, 0x01 and 0x7F; green and blue are zero.
    EXPECT_EQ(B(sent[80].bytes.begin() + 7, sent[80].bytes.begin() + 15),
              (B{0x38, 0x38, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00}));

    midi_.clear_sent();
    EXPECT_EQ(cycle_output(), "");
    EXPECT_EQ(midi_.sent().size(), 1u) << "a connected cycle only probes";
}

TEST_F(WatcherTest, LossIsReportedOnceAndFollowedByReconnect) {
    midi_.set_output_ports({CONTROL});
    // A missing input does not prevent the connection: the warning comes first, then the success
    // line.
    EXPECT_EQ(cycle_output(), "apc: no input port \u2014 pad presses will not be received\nwatcher: connected\n");

    midi_.set_output_ports({});
    EXPECT_EQ(cycle_output(), "watcher: device lost\n");
    EXPECT_FALSE(hub_->connected);
    // Loss is reported on the change from connected to lost, so a further cycle without the port
    // stays silent.
    EXPECT_EQ(cycle_output(), "");
    EXPECT_EQ(midi_.open_connections(), 0) << "the lost device's connections are closed";

    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    midi_.clear_sent();
    EXPECT_EQ(cycle_output(), "watcher: connected\n");
    EXPECT_EQ(midi_.sent().size(), 82u);
}

TEST_F(WatcherTest, FailedSendCountsAsLossButAServiceThatCannotTellDoesNot) {
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    cycle_output();

    // Presence is now unknown rather than negative, and the existing connection must survive that.
    midi_.fail_presence(true);
    EXPECT_EQ(cycle_output(), "");
    EXPECT_TRUE(hub_->connected);

    midi_.fail_presence(false);
    // A single failure hits the probe of the connected cycle. The sends of the reconnect that
    // follows must succeed again, hence 1 and not more.
    midi_.fail_sends(1);
    EXPECT_EQ(cycle_output(), "watcher: device lost\n");
    EXPECT_EQ(cycle_output(), "watcher: connected\n") << "the port is still listed, so the next cycle reconnects";
}

// Unplugged and plugged back between two cycles: the port is listed under
// the same identifier, but it is not the one that was opened.
TEST_F(WatcherTest, QuickReplugIsALossFollowedByAReconnect) {
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    EXPECT_EQ(cycle_output(), "watcher: connected\n");

    // Only the appearance differs, so comparing names and identifiers alone would miss the replug.
    const midi::Port replugged{CONTROL.name, CONTROL.id, CONTROL.appearance + 1};
    midi_.set_output_ports({replugged});
    midi_.set_input_ports({replugged});
    midi_.clear_sent();
    EXPECT_EQ(cycle_output(), "watcher: device lost\n");
    EXPECT_TRUE(midi_.sent().empty()) << "no identity request to a port that is not the one opened";
    EXPECT_EQ(cycle_output(), "watcher: connected\n");
    EXPECT_EQ(midi_.sent().size(), 82u) << "reset and board again";
}

// A bridge registers a device's ports one after the other, and may take
// the input away before the output: the connection follows its input
// without a reset, and lets go of what the input held when it goes.
TEST_F(WatcherTest, AnOutputOnlyConnectionGainsAndLosesItsInputWithoutAReset) {
    // A momentary pad is lit only while held, so its light shows below whether the press was
    // released; a toggle pad would stay lit either way.
    hub_->set_pads(std::vector<std::pair<Position, Pad>>{{{7, 0}, {{1, 1, 1}, PadMode::momentary()}}});
    midi_.set_output_ports({CONTROL});
    EXPECT_EQ(cycle_output(), "apc: no input port \u2014 pad presses will not be received\nwatcher: connected\n");
    EXPECT_EQ(cycle_output(), "") << "still output-only: quiet";

    midi_.set_input_ports({CONTROL});
    midi_.clear_sent();
    EXPECT_EQ(cycle_output(), "apc: input port found\n");
    EXPECT_EQ(midi_.sent().size(), 1u) << "the probe only: no reset, no board";
    midi_.deliver(B{0x90, 0x00, 0x7F});  // (7, 0) held
    EXPECT_TRUE(hub_->board().lit[7][0]);

    midi_.set_input_ports({});
    EXPECT_EQ(cycle_output(), "apc: no input port \u2014 pad presses will not be received\n");
    EXPECT_TRUE(hub_->connected) << "the output stays";
    EXPECT_FALSE(hub_->board().lit[7][0]) << "the press it held is let go";
    EXPECT_EQ(midi_.open_input_ports(), std::vector<std::string>{});
    EXPECT_EQ(cycle_output(), "");
}

// The service may drop a client of ours at any moment (a JACK server drops
// one whose connection to it broke), and only an explicit step makes it
// again: each look takes it, with the controller connected or not.
TEST_F(WatcherTest, EachLookRecoversTheClientsTheServiceDropped) {
    EXPECT_EQ(cycle_output(), "");
    midi_.drop_client(pads_port::NAMES.client);
    EXPECT_EQ(cycle_output(), "");
    EXPECT_TRUE(midi_.dropped_clients().empty()) << "without a controller";

    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    EXPECT_EQ(cycle_output(), "watcher: connected\n");
    midi_.drop_client(apc::OUTPUT_CLIENT);
    EXPECT_EQ(cycle_output(), "");
    EXPECT_TRUE(midi_.dropped_clients().empty()) << "with the controller connected";
    EXPECT_TRUE(hub_->connected);
}

TEST_F(WatcherTest, ConnectFailureIsReportedEveryCycle) {
    midi_.set_output_ports({CONTROL});
    // The port stays listed but cannot be opened, so each cycle makes a new attempt and reports
    // its failure.
    midi_.fail_open(true);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(cycle_output(), "watcher: connect failed: error while connecting to midi output: "
                                  "error creating MIDI output port\n");
    EXPECT_FALSE(hub_->connected);
}

TEST_F(WatcherTest, PadEventsReachTheHubOnlyWhileItExists) {
    hub_->set_pads(std::vector<std::pair<Position, Pad>>{{{7, 0}, {{1, 1, 1}, PadMode::toggle()}}});
    auto handler = prismdeck::pad_handler(hub_);
    handler(7, 0, true);
    EXPECT_TRUE(hub_->board().lit[7][0]);

    std::weak_ptr<Shared> weak = hub_;
    hub_.reset();
    // Expiry proves that the handler holds no owning reference. It is an assertion because the
    // call below tests nothing if the hub is still alive.
    ASSERT_TRUE(weak.expired());
    handler(7, 0, true);  // dropped: nothing to crash on
}

TEST_F(WatcherTest, PublishesThePadsPortAtTheFirstLookAndKeepsItAcrossReplugs) {
    EXPECT_EQ(cycle_output(), "");
    EXPECT_EQ(midi_.published_names(), pads_port::NAMES);
    EXPECT_TRUE(hub_->pads_attached()) << "without a controller";

    hub_->set_pads(std::vector<std::pair<Position, Pad>>{{{7, 0}, {{1, 1, 1}, PadMode::toggle()}}});
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    // Each round starts with the output listed but not connected and ends the same way; the input
    // stays listed throughout.
    for (int plug = 0; plug < 3; ++plug) {
        SCOPED_TRACE(plug);
        EXPECT_EQ(cycle_output(), "watcher: connected\n");
        midi_.clear_published();
        midi_.deliver(B{0x90, 0x00, 0x7F});  // (7, 0) pressed on the controller
        // The press is passed on as a note, followed by the pad's new lit state as a control
        // change. The toggle state outlives each replug, so rounds 0, 1 and 2 give 0x7F, 0x00 and
        // 0x7F.
        EXPECT_EQ(midi_.published(), (std::vector<B>{{0x90, 0x00, 0x7F}, {0xB0, 0x00, static_cast<std::uint8_t>(plug % 2 ? 0x00 : 0x7F)}}));
        midi_.set_output_ports({});
        EXPECT_EQ(cycle_output(), "watcher: device lost\n");
        midi_.set_output_ports({CONTROL});
    }
    EXPECT_EQ(std::ranges::count(midi_.created_clients(), "Prismdeck"), 1);
}

TEST_F(WatcherTest, APadsPortThatCannotBeMadeIsTriedAgainAtEveryLook) {
    // Only the published client fails; the one that looks for the controller has another name and
    // is unaffected.
    midi_.fail_client_creation("Prismdeck", true);
    EXPECT_EQ(cycle_output(), "") << "quietly";
    EXPECT_FALSE(hub_->pads_attached());
    midi_.fail_client_creation("Prismdeck", false);
    EXPECT_EQ(cycle_output(), "");
    EXPECT_TRUE(hub_->pads_attached());
}

TEST_F(WatcherTest, FeedbackReachesTheHubOnlyWhileItExistsAndOnlyAsLitStates) {
    hub_->set_pads(std::vector<std::pair<Position, Pad>>{{{7, 0}, {{1, 1, 1}, PadMode::toggle()}}});
    auto handler = prismdeck::feedback_handler(hub_);
    handler(0.0, B{0xB1, 0x00, 0x7F});  // channel 2
    handler(0.0, B{0x90, 0x00, 0x7F});  // a note
    EXPECT_FALSE(hub_->board().lit[7][0]);
    // Control change on channel 1, number 0, which is the address of (7, 0): the one form of the
    // three that changes the pad.
    handler(0.0, B{0xB0, 0x00, 0x7F});
    EXPECT_TRUE(hub_->board().lit[7][0]);

    std::weak_ptr<Shared> weak = hub_;
    hub_.reset();
    ASSERT_TRUE(weak.expired());
    handler(0.0, B{0xB0, 0x00, 0x00});  // dropped
}

TEST_F(WatcherTest, RunStopsWhenAsked) {
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    ::testing::internal::CaptureStderr();
    {
        // Leaving the scope destroys the jthread, which requests a stop and joins. The captured
        // text is therefore read only after run has returned, and the test cannot finish if run
        // ignores the request.
        std::jthread thread([&](std::stop_token stop) {
            run(hub_, midi_, {std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, stop);
        });
        while (!hub_->connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An exact match also shows that stopping is not reported as a lost device.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "watcher: connected\n");
}

}  // namespace
}  // namespace prismdeck::watcher
