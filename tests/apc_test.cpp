#include "core/apc.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace prismdeck::apc {
namespace {

using testing::FakeMidiService;
using B = std::vector<std::uint8_t>;

const midi::Port CONTROL{"APC mini mk2 Control", "24:0"};
const midi::Port NOTES{"APC mini mk2 Notes", "24:1"};
const midi::Port SYNTH{"Midi Through Port-0", "14:0"};

// One handler call as recorded; the defaulted equality lets whole call lists be compared, so a
// missing, extra or reordered call fails too.
struct PadCall {
    int row, col;
    bool pressed;
    bool operator==(const PadCall&) const = default;
};

// The controller listed both ways, and the watch client made, as the
// watcher leaves things before it connects.
FakeMidiService with_controller() {
    FakeMidiService midi;
    midi.set_output_ports({CONTROL});
    midi.set_input_ports({CONTROL});
    EXPECT_TRUE(midi.watch(WATCH_CLIENT));
    return midi;
}

TEST(MatchesApc, AnyCaseOneSpace) {
    // The match needs "apc mini" with exactly one space, anywhere in the name. The two names with
    // underscores are the ones `connect` gives its own clients, so those can't be taken for the
    // controller.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"APC mini mk2 Control", true},
        {"apc MINI", true},
        {"My Apc Mini mk2 MIDI 1", true},
        {"APC mini mk2:APC mini mk2 Control", true},
        {"APC MIN\xC4\xB0", true},  // capital dotted I lowers to "i" + U+0307
        {"APCmini", false},
        {"apc_mini", false},
        {"apc  mini", false},
        {"apc_mini_output", false},
        {"apc_mini_input", false},
        {"", false},
    };
    for (const auto& [name, matches] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(matches_apc(name), matches);
    }
}

TEST(DeviceAvailable, LooksAtReadableOutputNames) {
    FakeMidiService midi;
    EXPECT_FALSE(device_available(midi));
    midi.set_output_ports({SYNTH, {std::nullopt, "30:0"}});
    EXPECT_FALSE(device_available(midi)) << "unreadable names are skipped";
    midi.set_output_ports({SYNTH, CONTROL});
    EXPECT_TRUE(device_available(midi));
    // Three calls have been made by now, the first with no ports listed at all, yet a single
    // client exists: later calls reuse it.
    EXPECT_EQ(midi.created_clients(), std::vector<std::string>{"apc_mini_watch"}) << "one client, kept";

    // A fresh fake is needed here: the first one already holds its watch client, so a failing
    // creation would no longer be met.
    FakeMidiService without_watch;
    without_watch.set_output_ports({CONTROL});
    without_watch.fail_client_creation(true);
    EXPECT_FALSE(device_available(without_watch));
}

// The hardware shows a "Control" and a "Notes" port; ALSA cuts the names to
// 31 characters, and bridges to JACK list the two in any order.
TEST(ChoosePort, TheControlPortWhateverTheOrderAndNeverOurOwn) {
    // After the colon, "APC mini mk2 APC mini mk2 " takes 26 characters, leaving 5 of the 31:
    // "Control" is cut to "Contr" while "Notes" just fits. Looking for the whole word "Control"
    // would therefore miss this port.
    const midi::Port alsa_control{"APC mini mk2:APC mini mk2 APC mini mk2 Contr", "24:0"};
    const midi::Port alsa_notes{"APC mini mk2:APC mini mk2 APC mini mk2 Notes", "24:1"};
    const midi::Port jack_notes{"a2j:APC mini mk2 [24] (playback): [1] APC mini mk2 APC mini mk2 Notes", "n"};
    const midi::Port jack_control{"a2j:APC mini mk2 [24] (playback): [0] APC mini mk2 APC mini mk2 Contr", "c"};
    const midi::Port mk1{"APC MINI:APC MINI MIDI 1", "28:0"};
    midi::Port own{"Prismdeck:APC mini mk2 Control", "130:0"};
    // The name matches and even says Control, so only this flag can rule the port out.
    own.own = true;
    struct Case {
        const char* name;
        std::vector<midi::Port> ports;
        std::optional<std::string> chosen;
    };
    // A Notes port is never chosen, even when it is the sole match; a matching port that is
    // neither Control nor Notes is accepted, wherever it stands in the list.
    const std::vector<Case> cases = {
        {"ALSA, Control first", {SYNTH, alsa_control, alsa_notes}, "24:0"},
        {"JACK, Notes first", {jack_notes, SYNTH, jack_control}, "c"},
        {"whole names, Notes first", {NOTES, CONTROL}, "24:0"},
        {"another matching port before Notes", {NOTES, mk1}, "28:0"},
        {"Notes alone: its Control port is still to come", {SYNTH, NOTES}, std::nullopt},
        {"unreadable names passed over", {{std::nullopt, "20:0"}, alsa_control}, "24:0"},
        {"one of our own clients", {own, alsa_control}, "24:0"},
        {"nothing that matches", {SYNTH, own}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = choose_port(c.ports);
        // Reduced to an optional identifier, so that "none chosen" and "wrong one chosen" fail in
        // the same comparison.
        EXPECT_EQ(port ? std::optional(port->id) : std::nullopt, c.chosen);
    }
}

TEST(Connect, OpensTheControlPortsAndPutsEveryLedOut) {
    FakeMidiService midi;
    midi.set_output_ports({SYNTH, {std::nullopt, "20:0"}, NOTES, CONTROL});
    midi.set_input_ports({SYNTH, NOTES, CONTROL});
    ASSERT_TRUE(device_available(midi));

    auto device = ApcDevice::connect(midi, [](int, int, bool) {});
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(device->port_id(), "24:0");
    EXPECT_EQ(midi.open_input_ports(), std::vector<std::string>{"24:0"});

    const auto sent = midi.sent();
    // 64 pads, then 8 track and 8 scene buttons, one message each.
    ASSERT_EQ(sent.size(), 80u);
    for (const auto& s : sent) {
        EXPECT_EQ(s.port_id, "24:0") << "nothing to the Notes port";
        EXPECT_EQ(s.client, "apc_mini_output");
    }
    // Pad notes count from the bottom-left, while rows count from the top: note = (7 - row) * 8 +
    // col. Row 0, column 0 gives 56, or 0x38; row 7, column 7 gives 7. The pads go out row by row
    // from the top, which puts that last one at index 63.
    EXPECT_EQ(sent.front().bytes, (B{0x96, 0x38, 0x00}));  // top-left pad off
    EXPECT_EQ(sent[63].bytes, (B{0x96, 0x07, 0x00}));      // bottom-right pad off
    EXPECT_EQ(sent[64].bytes, (B{0x90, 0x64, 0x00}));      // first track button off
    EXPECT_EQ(sent.back().bytes, (B{0x90, 0x77, 0x00}));   // last scene button off
}

TEST(Connect, Failures) {
    struct Case {
        const char* name;
        std::function<void(FakeMidiService&)> setup;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no client", [](FakeMidiService& m) { m.fail_client_creation(true); },
         "midi init error: MIDI support could not be initialized"},
        {"no port", [](FakeMidiService& m) { m.set_output_ports({SYNTH}); }, "device not found"},
        {"open fails", [](FakeMidiService& m) { m.fail_open(true); },
         "error while connecting to midi output: error creating MIDI output port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMidiService midi = with_controller();
        // Runs after the watch client was made, so a failing client creation is met inside
        // `connect` itself.
        c.setup(midi);
        auto device = ApcDevice::connect(midi, [](int, int, bool) {});
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().text(), c.text);
        // A failed attempt leaves no trace: no LED message went out and no connection stays open.
        EXPECT_TRUE(midi.sent().empty());
        EXPECT_EQ(midi.open_connections(), 0);
    }
}

TEST(Connect, WithoutInputPortGoesAheadOutputOnlyAndSaysSo) {
    FakeMidiService midi;
    midi.set_output_ports({CONTROL});
    midi.set_input_ports({SYNTH});
    ASSERT_TRUE(midi.watch(WATCH_CLIENT));
    // The device is dropped at the end of each round, so the second round is a new connection and
    // must print the message again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ::testing::internal::CaptureStderr();
        auto device = ApcDevice::connect(midi, [](int, int, bool) {});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "apc: no input port \u2014 pad presses will not be received\n");
        ASSERT_TRUE(device);
        EXPECT_FALSE(device->has_input());
    }

    FakeMidiService no_input_client;
    no_input_client.set_output_ports({CONTROL});
    no_input_client.set_input_ports({CONTROL});
    // Only the input client fails, by name; the watch and output clients can still be made, so
    // `connect` succeeds without input.
    no_input_client.fail_client_creation("apc_mini_input", true);
    ASSERT_TRUE(no_input_client.watch(WATCH_CLIENT));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ApcDevice::connect(no_input_client, [](int, int, bool) {}));
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

TEST(Connect, PadNotesReachTheHandlerAndNothingElseDoes) {
    FakeMidiService midi = with_controller();
    std::vector<PadCall> calls;
    auto device = ApcDevice::connect(midi, [&](int row, int col, bool pressed) { calls.push_back({row, col, pressed}); });
    ASSERT_TRUE(device);

    midi.deliver(B{0x90, 0x00, 0x7F});                    // press, bottom-left
    midi.deliver(B{0x90, 0x64, 0x7F});                    // track button: not an input
    midi.deliver(B{0xF0, 0x7E, 0x00, 0x06, 0x02, 0xF7});  // identity reply: filtered
    // Note 0x3F is 63, that is 7 * 8 + 7: row 7 - 7 = 0, column 7. The release counts whatever its
    // velocity, here 0x40.
    midi.deliver(B{0x80, 0x3F, 0x40});                    // release, top-right
    EXPECT_EQ(calls, (std::vector<PadCall>{{7, 0, true}, {0, 7, false}}));

    // `std::expected` has no reset, so assigning an error is what destroys the device it held;
    // which error doesn't matter.
    device = std::unexpected(ApcError{ApcError::Kind::NotFound, {}});
    EXPECT_TRUE(midi.open_input_ports().empty()) << "dropping the device closes its input";
    EXPECT_EQ(midi.open_connections(), 0);
}

TEST(Connect, SceneButtonNotesReachOnlyTheSceneHandler) {
    FakeMidiService midi = with_controller();
    std::vector<PadCall> pads;
    std::vector<std::pair<int, bool>> scenes;
    auto device = ApcDevice::connect(
        midi, [&](int row, int col, bool pressed) { pads.push_back({row, col, pressed}); }, 0,
        [&](int button, bool pressed) { scenes.emplace_back(button, pressed); });
    ASSERT_TRUE(device);

    midi.deliver(B{0x90, 0x72, 0x7F});  // press, third scene button
    midi.deliver(B{0x80, 0x72, 0x00});  // its release
    midi.deliver(B{0x90, 0x64, 0x7F});  // track button: nobody's
    midi.deliver(B{0x90, 0x38, 0x7F});  // press, top-left pad
    // Scene buttons are numbered from 0 starting at note 0x70, so 0x72 is button 2.
    EXPECT_EQ(scenes, (std::vector<std::pair<int, bool>>{{2, true}, {2, false}}));
    EXPECT_EQ(pads, (std::vector<PadCall>{{0, 0, true}}));
}

// Faders and track buttons reach the control handler as they came, scene
// buttons the scene handler and then the control handler, pads only the pad
// handler, and what is none of the controller's controls no handler.
TEST(Connect, FadersTrackAndSceneButtonsReachTheControlHandlerAsTheyCame) {
    FakeMidiService midi = with_controller();
    std::vector<B> order;  // every call, as "pad", "scene" or the control's bytes
    auto device = ApcDevice::connect(
        midi, [&](int, int, bool) { order.push_back(B{'p'}); }, 0, [&](int, bool) { order.push_back(B{'s'}); },
        [&](std::span<const std::uint8_t> message) { order.emplace_back(message.begin(), message.end()); });
    ASSERT_TRUE(device);

    const std::vector<B> delivered = {
        {0xB0, 0x30, 0x12},  // first fader
        {0x90, 0x38, 0x7F},  // top-left pad
        {0x90, 0x64, 0x7F},  // first track button, pressed
        {0x80, 0x64, 0x00},  // and released
        {0x90, 0x72, 0x7F},  // third scene button
        {0xB0, 0x38, 0x7F},  // master fader
        {0xB0, 0x07, 0x7F},  // no control of the controller's
        {0x90, 0x6C, 0x7F},  // no button of it
    };
    for (const B& message : delivered) midi.deliver(message);
    EXPECT_EQ(order, (std::vector<B>{{0xB0, 0x30, 0x12}, B{'p'}, {0x90, 0x64, 0x7F}, {0x80, 0x64, 0x00}, B{'s'},
                                     {0x90, 0x72, 0x7F}, {0xB0, 0x38, 0x7F}}));
}

// A replugged controller often comes back under the same identifier; only
// the appearance tells the new port from the one that was opened.
TEST(StillPresent, FollowsTheAppearanceOfThePortNotItsIdentifierOrName) {
    struct Case {
        const char* name;
        std::vector<midi::Port> listed;
        bool present;
    };
    // The third value of a port is its appearance. It alone changes in the last case, and that is
    // enough to count as gone.
    const std::vector<Case> cases = {
        {"unchanged", {CONTROL}, true},
        {"renamed", {{"Renamed port", "24:0", 0}}, true},
        {"gone", {SYNTH}, false},
        {"same name, other identifier", {{"APC mini mk2 Control", "28:0", 0}}, false},
        {"same identifier, new appearance", {{"APC mini mk2 Control", "24:0", 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMidiService midi = with_controller();
        auto device = ApcDevice::connect(midi, [](int, int, bool) {});
        ASSERT_TRUE(device);
        midi.set_output_ports(c.listed);
        EXPECT_EQ(device->still_present(), c.present);
        // Asked again with the same list, so even the cases just reported as gone must now answer
        // true.
        midi.fail_presence(true);
        EXPECT_TRUE(device->still_present()) << "a service that cannot tell keeps the connection";
    }
}

TEST(SendRgb, SplitsAndKeepsSendingAfterAFailure) {
    FakeMidiService midi = with_controller();
    auto device = ApcDevice::connect(midi, [](int, int, bool) {});
    ASSERT_TRUE(device);
    // Connecting has already sent its 80 LED-off messages, which would hide what `send_rgb` sends.
    midi.clear_sent();

    device->send_rgb({});
    EXPECT_TRUE(midi.sent().empty());

    std::vector<LedUpdate> updates(64, LedUpdate{0x10, 1, 2, 3});
    // Only the next send fails. The 64 updates are split into two messages of 32, each 32 * 8
    // bytes plus 8 around them, 264 in all; the one recorded is the second.
    midi.fail_sends(1);
    device->send_rgb(updates);
    const auto sent = midi.sent();
    ASSERT_EQ(sent.size(), 1u) << "the first message failed, the second still went out";
    EXPECT_EQ(sent[0].bytes.size(), 264u);
}

}  // namespace
}  // namespace prismdeck::apc
