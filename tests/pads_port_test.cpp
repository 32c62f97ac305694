// The Pads and Feedback ports' rules, through the hub on the fake MIDI
// service: what each change of the board puts out, what feedback does, and
// that a reader never holds a press up.
#include "core/pads_port.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "core/shared.hpp"
#include "fakes.hpp"

namespace prismdeck {
namespace {

namespace fs = std::filesystem;
using testing::FakeMidiService;
using B = std::vector<std::uint8_t>;
using Messages = std::vector<B>;
using pads_port::Feedback;

// connect() offers this same port as both an output and an input.
const midi::Port CONTROL{"APC mini mk2 Control", "24:0"};

// The number in each message is the pad's address: 0x2C = 44 = 5 * 8 + 4, which is row 2, column
// 4. A release is a real note-off, and the lit state travels separately as a control change.
TEST(PadsPort, MessagesAreOnChannelOneByPadAddress) {
    EXPECT_EQ(pads_port::note(0x2C, true), (pads_port::Message{0x90, 0x2C, 0x7F}));
    EXPECT_EQ(pads_port::note(0x2C, false), (pads_port::Message{0x80, 0x2C, 0x00}));
    EXPECT_EQ(pads_port::lit_state(0x00, true), (pads_port::Message{0xB0, 0x00, 0x7F}));
    EXPECT_EQ(pads_port::lit_state(0x3F, false), (pads_port::Message{0xB0, 0x3F, 0x00}));
    EXPECT_EQ(pads_port::NAMES, (midi::PublishedPorts{"Prismdeck", "Pads", "Feedback"}));
}

// Values from 0x40 up mean lit and those below mean unlit, so 0x40 and 0x3F are the two sides of
// the limit.
TEST(PadsPort, FeedbackIsAControlChangeOnChannelOneForAPad) {
    EXPECT_EQ(pads_port::decode_feedback(B{0xB0, 0x00, 0x7F}), (Feedback{7, 0, true}));
    EXPECT_EQ(pads_port::decode_feedback(B{0xB0, 0x38, 0x40}), (Feedback{0, 0, true}));
    EXPECT_EQ(pads_port::decode_feedback(B{0xB0, 0x3F, 0x3F}), (Feedback{0, 7, false}));
    EXPECT_EQ(pads_port::decode_feedback(B{0xB0, 0x07, 0x00}), (Feedback{7, 7, false}));
    // The length must be exactly three: unlike a pad note from the controller, a message with an
    // extra byte is refused.
    for (const B& other : {B{0xB0, 0x40, 0x7F}, B{0xB0, 0x64, 0x7F}, B{0xB1, 0x00, 0x7F}, B{0xBF, 0x00, 0x7F},
                           B{0x90, 0x00, 0x7F}, B{0x80, 0x00, 0x00}, B{0xB0, 0x00}, B{0xB0, 0x00, 0x7F, 0x00},
                           B{0xC0, 0x00}, B{}})
        EXPECT_EQ(pads_port::decode_feedback(other), std::nullopt) << ::testing::PrintToString(other);
}

// A hub with the Pads port published on the fake, a counting window, a
// temporary data folder for activations and, when asked, a controller.
class PadsForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side out of each other's
        // folders.
        data_home_ = fs::temp_directory_path() / ("prismdeck-pads-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_home_);
        fs::create_directories(data_home_);
        ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);

        hub_.attach_ui([this] { ++wakes_; });
        // The addresses to expect below: (2, 4) is 0x2C, (3, 3) is 0x23, and the two pads of Radio
        // group 1 are 0x38 and 0x39. A pad not set here, such as (7, 7), is Static.
        hub_.set_pads(std::vector<std::pair<Position, Pad>>{{{2, 4}, {{255, 0, 0}, PadMode::toggle()}},
                                                            {{3, 3}, {{0, 0, 255}, PadMode::momentary()}},
                                                            {{0, 0}, {{0, 0, 255}, PadMode::radio(1)}},
                                                            {{0, 1}, {{0, 255, 0}, PadMode::radio(1)}}});
        // Feedback takes the path from bytes to decode_feedback to the hub; a message that does
        // not decode ends here, before the hub sees it.
        auto pads = midi_.publish(pads_port::NAMES, [this](double, std::span<const std::uint8_t> message) {
            if (const auto feedback = pads_port::decode_feedback(message))
                hub_.feedback(feedback->row, feedback->col, feedback->lit);
        });
        ASSERT_TRUE(pads);
        hub_.attach_pads(std::move(*pads));
        // Preparing the hub may already have woken the window, and the tests count only their own
        // wakes.
        wakes_ = 0;
    }
    void TearDown() override { fs::remove_all(data_home_); }

    // The ports must be on the fake before the device looks for them. A press from the device
    // would enter through pad_input, the same call the tests make directly.
    void connect() {
        midi_.set_output_ports({CONTROL});
        midi_.set_input_ports({CONTROL});
        ASSERT_TRUE(midi_.watch(apc::WATCH_CLIENT));
        auto device = apc::ApcDevice::connect(midi_, [this](int r, int c, bool p) { hub_.pad_input(r, c, p); });
        ASSERT_TRUE(device);
        hub_.set_device(std::move(*device));
        // Drops what connecting itself sent, so that sent() starts with the test's first action.
        midi_.clear_sent();
        wakes_ = 0;
    }

    // What the Pads port sent since the last call.
    Messages taken() {
        // Tests also call this and ignore the result, to discard what their preparation put out.
        auto messages = midi_.published();
        midi_.clear_published();
        return messages;
    }

    fs::path data_home_;
    // Declared before the hub and so destroyed after it: the hub owns the port and the device that
    // were made from this service.
    FakeMidiService midi_;
    Shared hub_{{}, std::nullopt, "/nonexistent"};  // saves nothing
    std::atomic<int> wakes_{0};
};

TEST_F(PadsForwardingTest, EveryPressGivesItsNoteAndEachChangedLitState) {
    // Toggle acts on the press, so the lit state stands between the two notes and the release adds
    // only its note-off.
    hub_.pad_input(2, 4, true);
    hub_.pad_input(2, 4, false);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x2C, 0x7F}, {0xB0, 0x2C, 0x7F}, {0x80, 0x2C, 0x00}})) << "Toggle on";
    hub_.pad_input(2, 4, true);
    hub_.pad_input(2, 4, false);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x2C, 0x7F}, {0xB0, 0x2C, 0x00}, {0x80, 0x2C, 0x00}})) << "Toggle off";

    // Momentary changes on the release too, and the note-off goes out before the lit state it
    // causes.
    hub_.pad_input(3, 3, true);
    hub_.pad_input(3, 3, false);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x23, 0x7F}, {0xB0, 0x23, 0x7F}, {0x80, 0x23, 0x00}, {0xB0, 0x23, 0x00}}))
        << "Momentary: lit while held";

    hub_.pad_input(7, 7, true);
    hub_.pad_input(7, 7, false);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x07, 0x7F}, {0x80, 0x07, 0x00}})) << "Static: the notes only";

    // The first choice in the group has no other pad to put out, so only one lit state follows the
    // note.
    hub_.pad_input(0, 0, true);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x38, 0x7F}, {0xB0, 0x38, 0x7F}}));
    hub_.pad_input(0, 1, true);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x39, 0x7F}, {0xB0, 0x39, 0x7F}, {0xB0, 0x38, 0x00}}))
        << "Radio: the chosen pad lit, then the previous one unlit";
    hub_.pad_input(0, 1, true);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x39, 0x7F}})) << "the chosen pad again changes nothing";
}

TEST_F(PadsForwardingTest, EditsGiveOnlyTheLitStatesTheyChange) {
    hub_.pad_input(2, 4, true);
    hub_.pad_input(0, 0, true);
    taken();

    hub_.set_colors(std::vector<Position>{{2, 4}, {0, 0}}, {1, 2, 3});
    EXPECT_EQ(taken(), Messages{}) << "a lit pad recoloured stays lit";
    // (5, 5) was not lit and gives nothing; (2, 4) is listed twice, but is already out when its
    // second turn comes.
    hub_.set_modes(std::vector<Position>{{5, 5}, {2, 4}, {2, 4}}, PadMode::momentary());
    EXPECT_EQ(taken(), (Messages{{0xB0, 0x2C, 0x00}})) << "a new behaviour puts the lit pad out, once";
    // Both pads get a new behaviour, but only (0, 0) was lit, so only 0x38 is reported.
    hub_.set_pads(std::vector<std::pair<Position, Pad>>{{{0, 1}, {{9, 9, 9}, PadMode::toggle()}},
                                                        {{0, 0}, {{9, 9, 9}, PadMode::toggle()}}});
    EXPECT_EQ(taken(), (Messages{{0xB0, 0x38, 0x00}}));
}

TEST_F(PadsForwardingTest, ActivationGivesExactlyThePadsWhoseLitStateChanged) {
    hub_.pad_input(3, 3, true);  // held
    hub_.pad_input(2, 4, true);
    hub_.pad_input(0, 1, true);
    taken();
    hub_.activate({"Other", {}, {}}, Chooser::Window);
    EXPECT_EQ(taken(), (Messages{{0xB0, 0x39, 0x00}, {0xB0, 0x2C, 0x00}, {0xB0, 0x23, 0x00}})) << "in board order";
    hub_.activate({"Again", {}, {}}, Chooser::Window);
    EXPECT_EQ(taken(), Messages{}) << "nothing was lit";
}

TEST_F(PadsForwardingTest, FeedbackActsByBehaviourLikeAPress) {
    connect();
    const B lit_toggle{0xB0, 0x2C, 0x7F};
    midi_.send_to_published(lit_toggle);
    EXPECT_TRUE(hub_.board().lit[2][4]);
    ASSERT_EQ(midi_.sent().size(), 1u);
    // One RGB record for address 0x2C with red 255 as 0x01 0x7F: a lit pad shows its full colour.
    EXPECT_EQ(midi_.sent()[0].bytes, (B{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x00, 0x08, 0x2C, 0x2C, 0x01, 0x7F, 0x00, 0x00,
                                        0x00, 0x00, 0xF7}))
        << "the LED bytes of a press";
    EXPECT_EQ(wakes_, 1) << "the window is told";
    EXPECT_EQ(taken(), Messages{}) << "its sender knows it: nothing goes back on Pads";

    midi_.send_to_published(lit_toggle);
    EXPECT_TRUE(hub_.board().lit[2][4]) << "feedback sets the state, it does not flip it";

    // The first message lights (0, 0); the second lights (0, 1) and thereby puts (0, 0) out.
    midi_.send_to_published(B{0xB0, 0x38, 0x7F});
    midi_.send_to_published(B{0xB0, 0x39, 0x7F});
    EXPECT_FALSE(hub_.board().lit[0][0]) << "lighting a Radio pad puts out the other of its group";
    EXPECT_TRUE(hub_.board().lit[0][1]);
    EXPECT_EQ(taken(), Messages{});
    // Feedback left (0, 1) as the chosen pad without reporting it, so this press must report both
    // the pad it lights and the one it puts out.
    hub_.pad_input(0, 0, true);
    EXPECT_EQ(taken(), (Messages{{0x90, 0x38, 0x7F}, {0xB0, 0x38, 0x7F}, {0xB0, 0x39, 0x00}}))
        << "a press after feedback reports from the state feedback left";

    midi_.clear_sent();
    const Board before = hub_.board();
    // (2, 4) is lit at this point, so the messages with 0x2C and value 0 would put it out if they
    // were taken for feedback, and the comparison with the earlier board would show it.
    for (const B& ignored : {B{0xB0, 0x07, 0x7F}, B{0x90, 0x2C, 0x00}, B{0xB1, 0x2C, 0x00}, B{0xB0, 0x6C, 0x00},
                             B{0xE0, 0x00, 0x40}})
        midi_.send_to_published(ignored);
    EXPECT_EQ(hub_.board(), before) << "a Static pad, notes, other channels and numbers are ignored";
    EXPECT_TRUE(midi_.sent().empty());
    EXPECT_EQ(taken(), Messages{});
}

TEST_F(PadsForwardingTest, FeedbackWithoutControllerChangesTheBoardForTheNextConnect) {
    midi_.send_to_published(B{0xB0, 0x2C, 0x7F});
    EXPECT_TRUE(hub_.board().lit[2][4]);
    EXPECT_EQ(wakes_, 1);
    connect();
    // The whole board takes two messages, rows 0 to 3 and then rows 4 to 7.
    hub_.resend_board();
    ASSERT_EQ(midi_.sent().size(), 2u);
    const B rows_0_to_3 = midi_.sent()[0].bytes;
    // Seven bytes come before the first record and 2 * 8 + 4 = 20 records before this one, so it
    // starts at byte 167. Red is 0x01 0x7F, the full 255; unlit it would be dimmed to 51, sent as
    // 0x00 0x33.
    const std::size_t at = 7 + 8 * (2 * 8 + 4);  // the record of (2, 4)
    EXPECT_EQ(B(rows_0_to_3.begin() + at, rows_0_to_3.begin() + at + 8),
              (B{0x2C, 0x2C, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00}));
}

// "Pads" connected to "Feedback", as fast as it gets or slower than the pads:
// whatever comes back is applied but never reported again, so every loop
// stops after one pass, and a late echo only replays the board's history up
// to the state it is in.
TEST_F(PadsForwardingTest, ALoopFromPadsToFeedbackStopsAfterOnePass) {
    const auto loop_back = [&](const Messages& reports) {
        const Board after = hub_.board();
        for (const B& message : reports) midi_.send_to_published(message);
        EXPECT_EQ(taken(), Messages{});
        EXPECT_EQ(hub_.board(), after);
    };
    for (const Position p : {Position{2, 4}, Position{3, 3}, Position{0, 0}, Position{0, 1}, Position{2, 4},
                             Position{7, 7}}) {
        SCOPED_TRACE(::testing::Message() << p.row << "," << p.col);
        hub_.pad_input(p.row, p.col, true);
        loop_back(taken());
        hub_.pad_input(p.row, p.col, false);
        loop_back(taken());
    }
    hub_.activate({"Other", {}, {}}, Chooser::Window);
    loop_back(taken());

    // Late: each pad changed again before its report came round.
    hub_.set_pads(std::vector<std::pair<Position, Pad>>{{{2, 4}, {{255, 0, 0}, PadMode::toggle()}},
                                                        {{0, 0}, {{0, 0, 255}, PadMode::radio(1)}},
                                                        {{0, 1}, {{0, 255, 0}, PadMode::radio(1)}}});
    taken();
    hub_.pad_input(2, 4, true);
    hub_.pad_input(2, 4, true);
    hub_.pad_input(0, 0, true);
    hub_.pad_input(0, 1, true);
    loop_back(taken());
}

// A host that blinks a pad, or puts right a double tap, gets every state it
// sends, however quickly: nothing is taken for an echo.
TEST_F(PadsForwardingTest, FeedbackIsTakenAtItsWordHoweverQuick) {
    for (const bool lit : {true, false, true, false, true})
        midi_.send_to_published(B{0xB0, 0x2C, static_cast<std::uint8_t>(lit ? 0x7F : 0x00)});
    EXPECT_TRUE(hub_.board().lit[2][4]);
    // The pad is lit from the feedback above, so this press puts it out and the next message has
    // something to correct.
    hub_.pad_input(2, 4, true);
    hub_.pad_input(2, 4, false);
    midi_.send_to_published(B{0xB0, 0x2C, 0x7F});
    EXPECT_TRUE(hub_.board().lit[2][4]) << "a correction right after a press is not an echo";
}

TEST_F(PadsForwardingTest, NothingIsForwardedBeforeThePortIsAttached) {
    // A hub of its own, because SetUp has already attached a port to the fixture's.
    Shared hub({}, std::nullopt, "/nonexistent");  // saves nothing
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{2, 4}, {{255, 0, 0}, PadMode::toggle()}}});
    hub.pad_input(2, 4, true);
    EXPECT_FALSE(hub.pads_attached());
    EXPECT_TRUE(hub.board().lit[2][4]);
    EXPECT_EQ(taken(), Messages{});
}

TEST_F(PadsForwardingTest, AReaderThatNeverDrainsLosesMessagesNotPresses) {
    connect();
    midi_.limit_published(5);
    // Even turns press and odd ones release. The 50 presses give a note and a lit state each and
    // the 50 releases a note-off, 150 messages in all, of which the limit lets 5 through.
    for (int i = 0; i < 100; ++i) hub_.pad_input(2, 4, i % 2 == 0);
    EXPECT_EQ(midi_.sent().size(), 50u) << "every press still lights its LED";
    EXPECT_EQ(taken().size(), 5u);
    EXPECT_EQ(hub_.pads_dropped(), 150u - 5u);
}

// A port whose sends hang until released, like a service stuck in a call.
class StuckPort final : public midi::Published {
public:
    // The message is recorded only after the release. Waiting gives up the mutex, so the other
    // methods can run while a call hangs here, and once released_ is set later calls pass straight
    // through.
    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        sent_.emplace_back(message.begin(), message.end());
        return {};
    }
    // Returns at once if the call came first, because the count is kept and not just the
    // notification.
    void wait_for_first_call() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_ > 0; });
    }
    void release() {
        std::scoped_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    Messages sent() {
        std::scoped_lock lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool released_ = false;
    Messages sent_;
};

TEST_F(PadsForwardingTest, PressesGoOnWhileAnotherThreadIsStuckSending) {
    connect();
    auto port = std::make_unique<StuckPort>();
    // The hub takes ownership of the port below; this reference stays good for as long as the hub
    // keeps it.
    StuckPort& stuck = *port;
    hub_.attach_pads(std::move(port));
    std::thread first([&] { hub_.pad_input(7, 7, true); });  // sends its note, and hangs there
    // Without this wait, one of the presses below could be the first to send, and this thread
    // would hang instead.
    stuck.wait_for_first_call();

    const int presses = 600;  // two messages each: more than the queue holds
    // No releases: each press flips the Toggle pad and so queues a note and a lit state, 1200
    // messages in all.
    for (int i = 0; i < presses; ++i) hub_.pad_input(2, 4, true);
    EXPECT_EQ(midi_.sent().size(), static_cast<std::size_t>(presses)) << "every LED update went out";
    // The message the stuck thread is sending no longer takes up a slot, so the queue keeps SLOTS
    // of the 1200 and the rest are dropped.
    EXPECT_EQ(hub_.pads_dropped(), 2u * presses - pads_port::Forwarder::SLOTS);

    // The release must come before the join, which would otherwise wait for ever on the hanging
    // send.
    stuck.release();
    first.join();
    const Messages sent = stuck.sent();
    ASSERT_EQ(sent.size(), 1 + pads_port::Forwarder::SLOTS) << "the stuck thread sends what was queued";
    EXPECT_EQ(sent[0], (B{0x90, 0x07, 0x7F}));
    // A full queue turns away the newest messages, so the earliest presses are the ones that
    // survive. Index 3 is the second press's note and index 4 its lit state, now out.
    EXPECT_EQ(sent[1], (B{0x90, 0x2C, 0x7F}));
    EXPECT_EQ(sent[2], (B{0xB0, 0x2C, 0x7F}));
    EXPECT_EQ(sent[4], (B{0xB0, 0x2C, 0x00}));
}

// Presses and window edits on two threads: whatever the interleaving, a reader
// that follows the lit states it is sent ends with the board's. Each round
// queues fewer messages than the queue holds, so none can be dropped.
TEST_F(PadsForwardingTest, AReaderFollowingTheLitStatesEndsWithTheBoard) {
    std::vector<std::pair<Position, Pad>> toggles;
    for (int col = 0; col < 8; ++col) toggles.push_back({{4, col}, {{1, 1, 1}, PadMode::toggle()}});
    hub_.set_pads(toggles);
    taken();
    constexpr int PER_THREAD = 150;  // at most 2 * 150 + 150 messages a round
    // Keeps the round within the queue even if nothing were sent until both threads had finished:
    // 300 messages from the presses and at most one from each of the 150 edits.
    static_assert(3 * PER_THREAD < pads_port::Forwarder::SLOTS);
    // Kept across the rounds, since only changes are reported; a pad missing from the map reads as
    // unlit, which is how the pads start.
    std::map<int, bool> lit;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::thread presses([&] {
            // The edits step by 3, which has no common factor with 8, so they too reach the eight
            // columns, but in a different order from the presses.
            for (int i = 0; i < PER_THREAD; ++i) hub_.pad_input(4, (i + round) % 8, true);
        });
        // The window puts lit pads out meanwhile (a new behaviour unlights a pad).
        for (int i = 0; i < PER_THREAD; ++i)
            hub_.set_modes(std::vector<Position>{{4, (i * 3 + round) % 8}}, PadMode::toggle());
        presses.join();

        // The last lit state of a pad wins, so two reports sent in the wrong order would leave a
        // wrong entry here.
        for (const B& message : taken())
            if (message[0] == 0xB0) lit[message[1]] = message[2] != 0;
        const Board board = hub_.board();
        // Row 4 is the fourth from the bottom, so its addresses start at 3 * 8 = 24.
        for (int col = 0; col < 8; ++col) EXPECT_EQ(lit[3 * 8 + col], board.lit[4][col]) << col;
    }
    // A single dropped lit state could leave the reader wrong, so the comparison above is fair
    // only if nothing was lost.
    EXPECT_EQ(hub_.pads_dropped(), 0u);
}

}  // namespace
}  // namespace prismdeck
