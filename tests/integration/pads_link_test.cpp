// The "Prismdeck" client on a real MIDI service (a private JACK server, or
// the kernel's sequencer in the test VM): the hub and the watcher in this
// process, the virtual controller in its own, and another program reading
// "Pads" and writing "Feedback".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/apc.hpp"
#include "core/led_button.hpp"
#include "core/pads_port.hpp"
#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "integration/harness.hpp"
#include "integration/link.hpp"
#include "integration/pads_reader.hpp"
#include "platform/midi_service.hpp"

namespace prismdeck {
namespace {

using testing::eventually;
using testing::leds;
using testing::MidiRig;
using testing::PadsReader;
using testing::rgb;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<Bytes>;
using namespace std::chrono_literals;

// A pad of every behaviour: the controller tests' Toggle and Radio pads, and
// a Momentary one; the rest Static.
Preset layout() {
    Preset preset = testing::layout();
    preset.grid[3][3] = {255, 255, 0};
    preset.modes[3][3] = PadMode::momentary();
    return preset;
}

// How many clients named exactly `name` the service has.
int clients_named(const MidiRig& rig, const std::string& name) {
    if (rig.alsa()) {
        std::istringstream clients(testing::read_text("/proc/asound/seq/clients"));
        int count = 0;
        for (std::string line; std::getline(clients, line);)
            if (line.starts_with("Client") && line.find(": \"" + name + "\"") != std::string::npos) ++count;
        return count;
    }
    jack_client_t* client = jack_client_open("prismdeck_count", JackNoStartServer, nullptr);
    if (client == nullptr) return -1;
    int count = 0;
    for (const std::string suffix : {"", "-01", "-02"}) {
        if (char* uuid = jack_get_uuid_for_client_name(client, (name + suffix).c_str())) {
            ++count;
            jack_free(uuid);
        }
    }
    jack_client_close(client);
    return count;
}

class PadsLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_MIDI(rig_);
        hub_->attach_ui([this] { ++wakes_; });
    }

    VirtualController& plug() { return testing::plug(controller_); }
    void start_watcher(watcher::Timing timing = {}) { watcher_ = testing::start_watcher(hub_, *service_, timing); }
    void wait_until_shown(VirtualController& controller) { testing::wait_until_shown(*hub_, controller); }

    // Another program, connected to Prismdeck's two ports.
    PadsReader& connect_reader(std::string name = "prismdeck_reader",
                               PadsReader::Reads reads = PadsReader::Reads::All) {
        readers_.push_back(std::make_unique<PadsReader>(rig_.alsa(), std::move(name), reads));
        PadsReader& reader = *readers_.back();
        EXPECT_EQ(reader.error(), "");
        EXPECT_TRUE(reader.connect()) << reader.error();
        return reader;
    }

    // Waits until the LEDs, the board and what `reader` got stay as they are
    // for half a second.
    bool goes_quiet(PadsReader& reader) {
        const auto snapshot = [&] {
            return std::tuple(controller_->received().size(), reader.received().size(), hub_->board());
        };
        auto last = snapshot();
        return eventually(
            [&] {
                std::this_thread::sleep_for(500ms);
                auto now = snapshot();
                const bool same = now == last;
                last = std::move(now);
                return same;
            },
            30s);
    }

    static void tap(VirtualController& controller, int row, int col) {
        const std::string pad = std::to_string(row) + " " + std::to_string(col);
        controller.command("press " + pad);
        controller.command("release " + pad);
    }

    MidiRig rig_;  // first: every MIDI client below must find its service
    std::unique_ptr<platform::NativeMidiService> service_ = std::make_unique<platform::NativeMidiService>();
    std::atomic<int> wakes_{0};
    std::shared_ptr<Shared> hub_ = std::make_shared<Shared>(std::vector<Preset>{layout()}, "Layout",
                                                                 "/nonexistent");  // saves nothing
    std::vector<std::unique_ptr<PadsReader>> readers_;
    std::unique_ptr<VirtualController> controller_;
    std::jthread watcher_;  // last: stopped and joined before anything it uses goes
};

TEST_F(PadsLinkTest, PressesAndLitStatesReachAReaderInBoardOrder) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();

    const auto after_tap = [&](int row, int col, std::size_t count) {
        reader.clear();
        tap(controller, row, col);
        return reader.wait_for(count).size() >= count ? reader.messages() : Messages{};
    };
    EXPECT_EQ(after_tap(2, 4, 3), (Messages{{0x90, 0x2C, 0x7F}, {0xB0, 0x2C, 0x7F}, {0x80, 0x2C, 0x00}})) << "Toggle on";
    EXPECT_EQ(after_tap(2, 4, 3), (Messages{{0x90, 0x2C, 0x7F}, {0xB0, 0x2C, 0x00}, {0x80, 0x2C, 0x00}})) << "Toggle off";
    EXPECT_EQ(after_tap(3, 3, 4),
              (Messages{{0x90, 0x23, 0x7F}, {0xB0, 0x23, 0x7F}, {0x80, 0x23, 0x00}, {0xB0, 0x23, 0x00}}))
        << "Momentary";
    EXPECT_EQ(after_tap(0, 0, 3), (Messages{{0x90, 0x38, 0x7F}, {0xB0, 0x38, 0x7F}, {0x80, 0x38, 0x00}}));
    EXPECT_EQ(after_tap(0, 1, 4),
              (Messages{{0x90, 0x39, 0x7F}, {0xB0, 0x39, 0x7F}, {0xB0, 0x38, 0x00}, {0x80, 0x39, 0x00}}))
        << "Radio: the chosen pad lit, then the previous one unlit";
    EXPECT_EQ(after_tap(7, 7, 2), (Messages{{0x90, 0x07, 0x7F}, {0x80, 0x07, 0x00}})) << "Static: notes only";

    reader.clear();
    hub_->activate({"Other", {}, {}}, Chooser::Window);
    EXPECT_EQ(reader.wait_for(1).size(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.messages(), (Messages{{0xB0, 0x39, 0x00}})) << "exactly the pads whose lit state changed";
}

// The whole controller through Pads: fader moves, track buttons and (while
// they choose no preset) scene buttons as the controller sent them, in the
// order it sent them among the pads' messages; their LEDs get nothing.
TEST_F(PadsLinkTest, FadersAndButtonsReachAReaderInOrderWithThePads) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();
    controller.clear();

    const Messages played = {
        {0xB0, 0x30, 0x12},  // first fader
        {0x90, 0x07, 0x7F},  // top-right pad, Static
        {0xB0, 0x30, 0x13},  // the fader again
        {0x90, 0x64, 0x7F},  // first track button
        {0x80, 0x07, 0x00},  // the pad let go
        {0x80, 0x64, 0x00},  // the track button let go
        {0x90, 0x77, 0x7F},  // bottom scene button
        {0x80, 0x77, 0x00},
        {0xB0, 0x38, 0x7F},  // master fader, at the top
    };
    for (const Bytes& message : played) {
        char line[16];
        std::snprintf(line, sizeof line, "send %02X %02X %02X", message[0], message[1], message[2]);
        controller.command(line);
    }
    ASSERT_EQ(reader.wait_for(played.size()).size(), played.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.messages(), played);
    EXPECT_EQ(leds(controller), Messages{}) << "no LED changes";
}

TEST_F(PadsLinkTest, FeedbackLightsPadsAsAPressWould) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();
    controller.clear();
    wakes_ = 0;

    ASSERT_TRUE(reader.send({0xB0, 0x2C, 0x7F}));
    auto rx = leds(controller, 1);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0], rgb({{0x2C, 255, 0, 0}})) << "the LED bytes of a press";
    EXPECT_TRUE(hub_->board().lit[2][4]);
    EXPECT_GE(wakes_, 1) << "the window is told to copy the board";

    controller.clear();
    reader.clear();
    ASSERT_TRUE(reader.send({0xB0, 0x38, 0x7F}));
    ASSERT_EQ(leds(controller, 1).size(), 1u);
    ASSERT_TRUE(reader.send({0xB0, 0x39, 0x7F}));
    rx = leds(controller, 2);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1], rgb({{0x39, 0, 255, 0}, {0x38, 0, 0, 51}})) << "the group's other pad is put out";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(reader.received().empty()) << "what comes in on Feedback is not reported on Pads, not even "
                                              "the pad it put out: its sender knows, and a loop ends there";

    controller.clear();
    reader.clear();
    const Board before = hub_->board();
    for (const Bytes& ignored : {Bytes{0xB0, 0x07, 0x7F},    // a Static pad
                                 Bytes{0x90, 0x2C, 0x00},    // a note
                                 Bytes{0xB1, 0x2C, 0x00},    // channel 2
                                 Bytes{0xB0, 0x40, 0x00},    // no pad
                                 Bytes{0xB0, 0x2C, 0x7F}})   // lit already
        ASSERT_TRUE(reader.send(ignored));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hub_->board(), before);
    EXPECT_EQ(leds(controller), Messages{});
    EXPECT_TRUE(reader.received().empty());
}

TEST_F(PadsLinkTest, FeedbackWithoutControllerIsShownAtTheNextConnect) {
    start_watcher();
    PadsReader& reader = connect_reader();
    ASSERT_TRUE(reader.send({0xB0, 0x2C, 0x7F}));
    ASSERT_TRUE(eventually([&] { return hub_->board().lit[2][4]; }));

    VirtualController& controller = plug();
    wait_until_shown(controller);
    const auto rx = controller.received();
    const auto board = led_button::encode_rgb(led_button::led_updates(hub_->board(), all_positions()));
    ASSERT_GE(rx.size(), 82u);
    EXPECT_EQ(rx[80].bytes, board[0]);
    const std::size_t at = 7 + 8 * (2 * 8 + 4);  // the record of (2, 4)
    EXPECT_EQ(Bytes(rx[80].bytes.begin() + at, rx[80].bytes.begin() + at + 8),
              (Bytes{0x2C, 0x2C, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00}))
        << "lit red";
}

// The client is made once and stays: a reader connected at the start keeps
// getting presses across every unplug and replug of the controller.
TEST_F(PadsLinkTest, ThePortSurvivesTwentyReplugs) {
    VirtualController& controller = plug();
    start_watcher({200ms, 200ms});
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();

    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_NO_FATAL_FAILURE(testing::replug(*hub_, controller));
        reader.clear();
        tap(controller, 7, 7);
        ASSERT_EQ(reader.wait_for(2).size(), 2u);
        EXPECT_EQ(reader.messages(), (Messages{{0x90, 0x07, 0x7F}, {0x80, 0x07, 0x00}}));
    }
    EXPECT_EQ(clients_named(rig_, "Prismdeck"), 1);
}

TEST_F(PadsLinkTest, AReaderThatNeverDrainsHoldsNoPressUp) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    connect_reader("prismdeck_stuck", PadsReader::Reads::Never);
    PadsReader& reader = connect_reader();

    // A thousand notes, more than the stuck reader's queue holds, paced so
    // that no queue on the way in overflows, even in the slow VM.
    for (int i = 0; i < 500; ++i) {
        tap(controller, 7, 7);
        if (i % 8 == 7) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return reader.received().size() >= 1000; }));
    if (rig_.alsa()) {
        EXPECT_GT(hub_->pads_dropped(), 0u) << "the stuck reader's messages are dropped and counted";
    }
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        controller.clear();
        reader.clear();
        tap(controller, 2, 4);
        ASSERT_EQ(leds(controller, 1, 1s).size(), 1u) << "the LED answer came";
        ASSERT_EQ(reader.wait_for(3, 1s).size(), 3u) << "and the reader that keeps up got the press";
    }
}

// Pads connected straight to Feedback: every change comes back as it is; the
// hub applies it, which changes nothing, and reports nothing, so the loop
// ends after one pass.
TEST_F(PadsLinkTest, ALoopFromPadsToFeedbackChangesNothing) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();
    ASSERT_TRUE(reader.loop_pads_to_feedback());

    struct Case {
        const char* name;
        int row, col;
        Messages pads;  // what the press alone sends
    };
    const Case cases[] = {
        {"Toggle on", 2, 4, {{0x90, 0x2C, 0x7F}, {0xB0, 0x2C, 0x7F}}},
        {"Radio, none lit", 0, 0, {{0x90, 0x38, 0x7F}, {0xB0, 0x38, 0x7F}}},
        {"Radio, the other lit", 0, 1, {{0x90, 0x39, 0x7F}, {0xB0, 0x39, 0x7F}, {0xB0, 0x38, 0x00}}},
        {"Toggle off", 2, 4, {{0x90, 0x2C, 0x7F}, {0xB0, 0x2C, 0x00}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.clear();
        reader.clear();
        const std::string pad = std::to_string(c.row) + " " + std::to_string(c.col);
        controller.command("press " + pad);
        ASSERT_EQ(leds(controller, 1).size(), 1u);
        ASSERT_EQ(reader.wait_for(c.pads.size()).size(), c.pads.size());
        const Board after = hub_->board();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(leds(controller).size(), 1u) << "the echo sent nothing to the LEDs";
        EXPECT_EQ(hub_->board(), after);
        EXPECT_EQ(reader.messages(), c.pads) << "the press and its changes, once";
        controller.command("release " + pad);
        ASSERT_EQ(reader.wait_for(c.pads.size() + 1).size(), c.pads.size() + 1);
    }
}

// Two pads of a Radio group pressed at once, and a loop that brings the
// first pad's report back after the second press has put it out again: the
// stale state is applied for a moment and the rest of the echo takes it
// back, nothing of it is reported on Pads, and then all is quiet, with the
// board as the last press left it. The loop is a patch from Pads to
// Feedback, then a host that answers 300 ms late.
TEST_F(PadsLinkTest, ALoopSlowerThanThePadsStillEnds) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> host_delay;  // none: a patch
    };
    // The host first: the patch stays once made.
    for (const Case& c : {Case{"a host 300 ms late", 300ms}, Case{"a patch", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        readers_.clear();
        PadsReader& reader = connect_reader();
        if (c.host_delay)
            reader.echo_to_feedback(*c.host_delay);
        else
            ASSERT_TRUE(reader.loop_pads_to_feedback());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto [first, second] = round % 2 ? std::pair{1, 0} : std::pair{0, 1};
            const auto address = [](int col) { return static_cast<std::uint8_t>(led_button::grid_address(0, col)); };
            // The group all out, which the loop does not hear of.
            ASSERT_TRUE(reader.send({0xB0, address(0), 0x00}));
            ASSERT_TRUE(reader.send({0xB0, address(1), 0x00}));
            ASSERT_TRUE(eventually([&] { return !hub_->board().lit[0][0] && !hub_->board().lit[0][1]; }));
            ASSERT_TRUE(goes_quiet(reader));
            controller.clear();
            reader.clear();
            const std::size_t echoed = reader.echoed();

            for (const char* verb : {"press", "release"})
                for (const int col : {first, second}) controller.command(std::string(verb) + " 0 " + std::to_string(col));
            const Messages pads{{0x90, address(first), 0x7F},  {0xB0, address(first), 0x7F},
                                {0x90, address(second), 0x7F}, {0xB0, address(second), 0x7F},
                                {0xB0, address(first), 0x00},  {0x80, address(first), 0x00},
                                {0x80, address(second), 0x00}};
            ASSERT_EQ(reader.wait_for(pads.size()).size(), pads.size());
            if (c.host_delay) {
                ASSERT_TRUE(eventually([&] { return reader.echoed() - echoed >= pads.size(); }))
                    << "the host sent everything back";
            }
            ASSERT_TRUE(goes_quiet(reader)) << "the loop ends";
            EXPECT_EQ(reader.messages(), pads) << "only the presses' own changes, once";
            EXPECT_TRUE(hub_->board().lit[0][second]) << "the pad pressed last stays chosen";
            EXPECT_FALSE(hub_->board().lit[0][first]);
            const auto wrong = testing::leds_settle_on_board(controller, *hub_);
            EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
        }
    }
}

// A host blinking a pad: on, off, on, a tenth of a second apart. Every state
// reaches the LEDs, in order, the pad ends lit, and none is reported back.
TEST_F(PadsLinkTest, AHostBlinkingAPadIsShownEveryStateAndEndsLit) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();
    controller.clear();

    for (const std::uint8_t value : {0x7F, 0x00, 0x7F}) {
        ASSERT_TRUE(reader.send({0xB0, 0x2C, value}));
        std::this_thread::sleep_for(100ms);
    }
    const Messages on_off_on{rgb({{0x2C, 255, 0, 0}}), rgb({{0x2C, 51, 0, 0}}), rgb({{0x2C, 255, 0, 0}})};
    EXPECT_EQ(leds(controller, 3), on_off_on);
    EXPECT_TRUE(hub_->board().lit[2][4]);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(leds(controller), on_off_on) << "nothing after";
    EXPECT_TRUE(reader.received().empty());
}

// Presses from the controller on a Radio group, lit states from another
// program and colour edits from the window, all at once, a few hundred of
// each: whichever thread changed a pad last, its LED ends in the colour the
// board shows, and the group never has two pads lit.
TEST_F(PadsLinkTest, PressesFeedbackAndEditsAtOnceLeaveEveryLedAsTheBoardShowsIt) {
    const std::vector<Position> group{{0, 0}, {0, 1}, {0, 2}, {0, 3}};
    hub_->set_modes(group, PadMode::radio(1));
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int ROUNDS = 300;
    // Paced a little, so that no queue on the way in overflows, even in the VM.
    const auto pace = [](int i) {
        if (i % 4 == 3) std::this_thread::sleep_for(5ms);
    };
    {
        std::jthread presses([&] {
            std::mt19937 random(seed);
            for (int i = 0; i < ROUNDS; ++i) {
                const Position p = group[random() % group.size()];
                tap(controller, p.row, p.col);
                pace(i);
            }
        });
        std::jthread feedback([&] {
            std::mt19937 random(seed + 1);
            for (int i = 0; i < ROUNDS; ++i) {
                const Position p = group[random() % group.size()];
                const auto address = static_cast<std::uint8_t>(led_button::grid_address(p.row, p.col));
                reader.send({0xB0, address, static_cast<std::uint8_t>(random() % 2 ? 0x7F : 0x00)});
                pace(i);
            }
        });
        std::jthread edits([&] {
            std::mt19937 random(seed + 2);
            for (int i = 0; i < ROUNDS; ++i) {
                const Position p = group[random() % group.size()];
                const auto value = [&] { return static_cast<std::uint8_t>(random()); };
                hub_->set_colors(std::span(&p, 1), Rgb{value(), value(), value()});
                pace(i);
            }
        });
    }
    ASSERT_TRUE(goes_quiet(reader));
    const Board board = hub_->board();
    EXPECT_LE(std::ranges::count_if(group, [&](const Position& p) { return board.lit[p.row][p.col]; }), 1);
    const auto wrong = testing::leds_settle_on_board(controller, *hub_);
    EXPECT_EQ(wrong.size(), 0u) << "pads whose LED is not the board's colour: " << ::testing::PrintToString(wrong);
}

// A Momentary pad held down when the controller is unplugged: its release
// will never come, so the hub lets go of it as if it had, and a reader of
// Pads hears the release; the controller plugged in again shows it unlit.
TEST_F(PadsLinkTest, APadHeldWhenTheControllerGoesIsLetGo) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    PadsReader& reader = connect_reader();

    controller.command("press 3 3");
    ASSERT_EQ(reader.wait_for(2).size(), 2u);
    EXPECT_EQ(reader.messages(), (Messages{{0x90, 0x23, 0x7F}, {0xB0, 0x23, 0x7F}}));
    reader.clear();
    controller.command("unplug");
    ASSERT_TRUE(eventually([&] { return !hub_->connected.load() && !hub_->board().lit[3][3]; }));
    ASSERT_EQ(reader.wait_for(2).size(), 2u);
    EXPECT_EQ(reader.messages(), (Messages{{0x80, 0x23, 0x00}, {0xB0, 0x23, 0x00}}));

    controller.clear();
    controller.command("replug");
    wait_until_shown(controller);
    EXPECT_EQ(testing::led_colors(controller)[3 * 8 + 3], "333300") << "yellow, dimmed";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.messages().size(), 2u) << "nothing more";
}

// The published client on the service itself, without the hub.
class PublishedPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_MIDI(rig_);
        ASSERT_TRUE(service_.watch(apc::WATCH_CLIENT));
    }

    std::unique_ptr<midi::Published> publish() {
        auto published = service_.publish(pads_port::NAMES, [this](double, std::span<const std::uint8_t> message) {
            std::scoped_lock lock(mutex_);
            fed_back_.emplace_back(message.begin(), message.end());
        });
        EXPECT_TRUE(published) << (published ? "" : published.error());
        return published ? std::move(*published) : nullptr;
    }

    Messages fed_back() {
        std::scoped_lock lock(mutex_);
        return fed_back_;
    }

    MidiRig rig_;
    platform::NativeMidiService service_;
    std::mutex mutex_;
    Messages fed_back_;
};

TEST_F(PublishedPortTest, SendsToReadersAndHandsOnWhatTheyWrite) {
    auto published = publish();
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->send(Bytes{0x90, 0x00, 0x7F})) << "with nobody connected it goes nowhere";

    PadsReader reader(rig_.alsa());
    ASSERT_TRUE(reader.connect()) << reader.error();
    const Messages sent{{0x90, 0x00, 0x7F}, {0xB0, 0x00, 0x7F}, {0x80, 0x00, 0x00}};
    for (const Bytes& message : sent) ASSERT_TRUE(published->send(message));
    reader.wait_for(sent.size());
    EXPECT_EQ(reader.messages(), sent);

    ASSERT_TRUE(reader.send({0xB0, 0x10, 0x7F}));
    ASSERT_TRUE(eventually([&] { return !fed_back().empty(); }));
    EXPECT_EQ(fed_back(), (Messages{{0xB0, 0x10, 0x7F}}));

    EXPECT_FALSE(service_.publish(pads_port::NAMES, [](double, std::span<const std::uint8_t>) {}))
        << "one publication at a time";
    published.reset();
    ASSERT_TRUE(reader.send({0xB0, 0x11, 0x7F}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fed_back().size(), 1u) << "no callback once the publication is gone";

    auto again = publish();
    ASSERT_TRUE(again);
    ASSERT_TRUE(reader.send({0xB0, 0x12, 0x7F}));
    ASSERT_TRUE(eventually([&] { return fed_back().size() == 2; }));
    EXPECT_EQ(clients_named(rig_, "Prismdeck"), 1) << "the client is kept and used again";
}

TEST_F(PublishedPortTest, FollowsTheServiceToARestartedJackServer) {
    if (rig_.alsa()) GTEST_SKIP() << "the kernel's sequencer does not go away";
    auto published = publish();
    ASSERT_TRUE(published);

    rig_.jack()->stop();
    ASSERT_TRUE(eventually([&] { return !published->send(Bytes{0x90, 0x00, 0x7F}); }))
        << "nothing queues for a server that has gone";
    rig_.restart_jack();
    ASSERT_TRUE(rig_.jack()->running()) << rig_.jack()->error();
    ASSERT_TRUE(service_.watch(apc::WATCH_CLIENT)) << "the watcher's next look";

    PadsReader reader(false);
    ASSERT_TRUE(reader.connect()) << reader.error();
    ASSERT_TRUE(published->send(Bytes{0x90, 0x01, 0x7F}));
    EXPECT_EQ(reader.wait_for(1).size(), 1u);
    EXPECT_EQ(reader.messages(), (Messages{{0x90, 0x01, 0x7F}}));
    ASSERT_TRUE(reader.send({0xB0, 0x01, 0x7F}));
    ASSERT_TRUE(eventually([&] { return !fed_back().empty(); }));
    EXPECT_EQ(fed_back().back(), (Bytes{0xB0, 0x01, 0x7F}));
}

}  // namespace
}  // namespace prismdeck
