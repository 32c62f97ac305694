// The hub and the device watcher in this process against the virtual
// controller in its own, over a private JACK server or the kernel's
// sequencer in the test VM: what the controller's LEDs receive, byte for
// byte, as it is plugged, pressed and unplugged.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "core/deleter.hpp"
#include "core/led_button.hpp"
#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "integration/harness.hpp"
#include "integration/link.hpp"
#include "platform/midi_service.hpp"
#include "virtual_apc/led_state.hpp"

namespace prismdeck {
namespace {

using testing::eventually;
using testing::leds;
using testing::MidiRig;
using testing::rgb;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Standard error of this process, sent to a file while the test runs.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        char path[] = "/tmp/prismdeck-stderr-XXXXXX";
        const int fd = ::mkstemp(path);
        path_ = path;
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::remove(path_.c_str());
    }
    std::string text() const {
        std::fflush(stderr);
        return testing::read_text(path_);
    }

private:
    int saved_ = -1;
    std::string path_;
};

int count_of(const std::string& text, const std::string& line) {
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

// Counts the MIDI clients that the service announces as started, on the
// sequencer through its System Announce port, on JACK through a client's
// registration callback.
class ClientStarts {
public:
    explicit ClientStarts(bool alsa) {
        if (alsa) {
            snd_seq_t* seq = nullptr;
            if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return;
            seq_.reset(seq);
            const int port = snd_seq_create_simple_port(seq, "starts", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                        SND_SEQ_PORT_TYPE_APPLICATION);
            if (port < 0 || snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
                seq_.reset();
        } else {
            jack_.reset(jack_client_open("prismdeck_starts", JackNoStartServer, nullptr));
            if (!jack_) return;
            jack_set_client_registration_callback(
                jack_.get(),
                [](const char*, int registered, void* self) {
                    if (registered) static_cast<ClientStarts*>(self)->jack_starts_.fetch_add(1);
                },
                this);
            if (jack_activate(jack_.get()) != 0) jack_.reset();
        }
    }

    bool ok() const { return seq_ || jack_; }

    int count() {
        if (jack_) return jack_starts_.load();
        snd_seq_event_t* event = nullptr;
        while (snd_seq_event_input(seq_.get(), &event) >= 0 && event != nullptr)
            if (event->type == SND_SEQ_EVENT_CLIENT_START) ++alsa_starts_;
        return alsa_starts_;
    }

private:
    std::unique_ptr<snd_seq_t, Deleter<snd_seq_close>> seq_;
    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> jack_;
    std::atomic<int> jack_starts_{0};
    int alsa_starts_ = 0;
};

class ControllerLinkTest : public ::testing::Test {
protected:
    void SetUp() override { PRISMDECK_REQUIRE_MIDI(rig_); }

    // What the watcher and the MIDI layer wrote is the first thing to read
    // when a test here fails, and it was captured away from the terminal.
    void TearDown() override {
        if (HasFailure()) std::printf("standard error of the test:\n%s\n", stderr_.text().c_str());
    }

    VirtualController& plug(std::vector<std::string> args = {}) { return testing::plug(controller_, std::move(args)); }
    void start_watcher(watcher::Timing timing = {}) { watcher_ = testing::start_watcher(hub_, *service_, timing); }
    void wait_until_shown(VirtualController& controller) { testing::wait_until_shown(*hub_, controller); }

    MidiRig rig_;  // first: every MIDI client below must find its service
    StderrCapture stderr_;
    std::unique_ptr<platform::NativeMidiService> service_ = std::make_unique<platform::NativeMidiService>();
    std::shared_ptr<Shared> hub_ = std::make_shared<Shared>(std::vector<Preset>{testing::layout()}, "Layout",
                                                                 "/nonexistent");  // saves nothing
    std::unique_ptr<VirtualController> controller_;
    std::jthread watcher_;  // last: stopped and joined before anything it uses goes
};

TEST_F(ControllerLinkTest, PresentAtStartIsResetThenShownTheBoard) {
    VirtualController& controller = plug();
    start_watcher();
    const auto rx = controller.wait_for_rx(82);
    ASSERT_EQ(rx.size(), 82u);

    const auto reset = led_button::led_reset_sequence();
    for (std::size_t i = 0; i < reset.size(); ++i)
        EXPECT_EQ(rx[i].bytes, Bytes(reset[i].begin(), reset[i].end())) << "reset message " << i;
    const auto board = led_button::encode_rgb(led_button::led_updates(hub_->board(), all_positions()));
    EXPECT_EQ(rx[80].bytes, board[0]) << "rows 0 to 3";
    EXPECT_EQ(rx[81].bytes, board[1]) << "rows 4 to 7";
    EXPECT_GT(rx[80].time - rx[79].time, 0.7) << "the board follows the reset after a pause";
    EXPECT_EQ(stderr_.text(), "watcher: connected\n");
}

TEST_F(ControllerLinkTest, PressesComeBackAsExactlyTheChangedPads) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    controller.clear();

    controller.command("press 7 7");  // a static pad: nothing to send
    controller.command("release 7 7");
    controller.command("press 2 4");
    auto rx = controller.wait_for_rx(1);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].bytes, (Bytes{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x00, 0x08,  // one record
                                  0x2C, 0x2C, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00, 0xF7}));  // pad (2,4) lit red

    controller.clear();
    controller.command("press 0 0");
    ASSERT_EQ(controller.wait_for_rx(1).size(), 1u);
    controller.command("press 0 1");
    rx = controller.wait_for_rx(2);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].bytes, rgb({{0x39, 0, 255, 0}, {0x38, 0, 0, 51}})) << "pressed pad first, then the one put out";

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(controller.received().size(), 2u) << "nothing else was sent";
}

// A colour slider dragged with every pad selected: the whole board at 60
// frames a second for two seconds, some 32 KB/s, about what the USB link of
// the hardware takes. However much of it the writer has to hold back, the
// LEDs end with the last colours, and nothing goes to the Notes port.
TEST_F(ControllerLinkTest, ABurstOfWholeBoardColoursEndsWithTheLastColoursOnTheLeds) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);
    const auto leds = [&] {
        virtual_apc::LedState state;
        for (const auto& rx : controller.received()) virtual_apc::apply_message(state, rx.bytes);
        return state;
    };
    const std::vector<Position> all = all_positions();
    auto frame_time = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 120; ++frame) {
        const auto step = static_cast<std::uint8_t>(frame * 2);
        hub_->set_colors(all, {step, static_cast<std::uint8_t>(255 - step), 7});
        frame_time += 16667us;
        std::this_thread::sleep_until(frame_time);
    }
    const Board board = hub_->board();
    const auto expected = [&] {
        std::array<std::uint32_t, 64> pads{};
        for (const Position& p : all) {
            const Rgb c = board.shown_color(p.row, p.col);
            pads[virtual_apc::pad_address(p.row, p.col)] = std::uint32_t{c.r} << 16 | std::uint32_t{c.g} << 8 | c.b;
        }
        return pads;
    }();
    EXPECT_TRUE(eventually([&] { return leds().pads == expected; }))
        << "pads whose LED is not the board's last colour: " << [&] {
               std::string wrong;
               const auto shown = leds().pads;
               for (std::size_t i = 0; i < 64; ++i)
                   if (shown[i] != expected[i]) wrong += " " + std::to_string(i);
               return wrong;
           }();
    EXPECT_TRUE(controller.received_on_notes().empty());
}

TEST_F(ControllerLinkTest, UnplugIsNoticedOnceAndReplugShowsTheBoardAgain) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);

    controller.command("unplug");
    ASSERT_TRUE(controller.wait_for("unplugged"));
    ASSERT_TRUE(eventually([&] { return !hub_->connected.load(); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_of(stderr_.text(), "watcher: device lost\n"), 1);

    controller.clear();
    controller.command("replug");
    ASSERT_TRUE(controller.wait_for("ready"));
    wait_until_shown(controller);
    EXPECT_EQ(stderr_.text(), "watcher: connected\nwatcher: device lost\nwatcher: connected\n");
    const auto rx = controller.received();
    ASSERT_FALSE(rx.empty()) << "nothing shown after the replug";
    EXPECT_EQ(rx.back().bytes, led_button::encode_rgb(led_button::led_updates(hub_->board(), all_positions()))[1]);
}

// Gone and back within one watcher cycle, under the same identifier: the
// watcher must still see a loss, then connect the new device.
TEST_F(ControllerLinkTest, QuickReplugIsFollowedWithoutHelp) {
    VirtualController& controller = plug();
    start_watcher();
    wait_until_shown(controller);

    for (const auto gone : {100ms, 200ms}) {
        SCOPED_TRACE(gone.count());
        controller.clear();
        controller.command("unplug");
        ASSERT_TRUE(controller.wait_for("unplugged"));
        std::this_thread::sleep_for(gone);
        controller.command("replug");
        ASSERT_TRUE(controller.wait_for("ready"));
        wait_until_shown(controller);
        controller.clear();
        controller.command("press 2 4");
        EXPECT_EQ(controller.wait_for_rx(1).size(), 1u) << "presses are received again";
    }
    EXPECT_EQ(stderr_.text(), "watcher: connected\nwatcher: device lost\nwatcher: connected\n"
                              "watcher: device lost\nwatcher: connected\n");
}

TEST_F(ControllerLinkTest, OutputOnlyControllerWarnsOnEveryConnectAndSendsNoPresses) {
    VirtualController& controller = plug({"--output-only"});
    start_watcher();
    wait_until_shown(controller);
    const std::string warning = "apc: no input port \u2014 pad presses will not be received\n";
    EXPECT_EQ(stderr_.text(), warning + "watcher: connected\n");

    controller.clear();
    controller.command("press 2 4");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(controller.received().empty());
    EXPECT_FALSE(hub_->board().lit[2][4]);

    controller.command("unplug");
    ASSERT_TRUE(eventually([&] { return !hub_->connected.load(); }));
    controller.command("replug");
    wait_until_shown(controller);
    EXPECT_EQ(count_of(stderr_.text(), warning), 2);
}

// A bridge may list the controller's output before its input. The input
// that appears later (here another controller's) is taken as it is, without
// a reset or a blackout: the LEDs get only what its presses change. When it
// goes, the output stays, and a pad held through it is let go.
TEST_F(ControllerLinkTest, AnInputThatAppearsLaterIsTakenWithoutAReset) {
    const std::vector<Position> held{{3, 3}};
    hub_->set_modes(held, PadMode::momentary());
    VirtualController& controller = plug({"--output-only"});
    start_watcher();
    wait_until_shown(controller);
    controller.clear();

    std::unique_ptr<VirtualController> input_slot;
    VirtualController& input =
        testing::plug(input_slot, {"--client", "APC mini mk2 input"}, VirtualController::Kind::service_client);
    ASSERT_TRUE(eventually([&] { return count_of(stderr_.text(), "apc: input port found\n") == 1; }));
    input.command("press 2 4");
    input.command("release 2 4");
    input.command("press 3 3");
    ASSERT_EQ(leds(controller, 2).size(), 2u);
    EXPECT_EQ(leds(controller), (std::vector<Bytes>{rgb({{0x2C, 255, 0, 0}}), rgb({{0x23, 10, 20, 30}})}))
        << "the presses' own LEDs, nothing else";
    for (const Bytes& message : controller.rx_messages()) EXPECT_NE(message.size(), 3u) << "no reset message";
    EXPECT_TRUE(input.received().empty()) << "the other controller's output is not ours";

    const std::string warning = "apc: no input port \u2014 pad presses will not be received\n";
    input.command("unplug");
    ASSERT_TRUE(eventually([&] { return count_of(stderr_.text(), warning) == 2; }));
    ASSERT_TRUE(eventually([&] { return !hub_->board().lit[3][3]; })) << "the held pad is let go";
    EXPECT_TRUE(hub_->connected.load()) << "the output stays";
    EXPECT_EQ(leds(controller, 3).back(), rgb({{0x23, 2, 4, 6}})) << "dimmed again";
    EXPECT_EQ(count_of(stderr_.text(), "watcher: device lost\n"), 0);
}

// A press while the controller settles, between its reset and the whole
// board: its LED is sent at once, and the board that follows carries it
// rather than the colour from before.
TEST_F(ControllerLinkTest, APressWhileTheControllerSettlesIsNotPaintedOver) {
    VirtualController& controller = plug();
    start_watcher({.cycle = 1000ms, .settle = 3000ms});
    ASSERT_TRUE(eventually([&] { return hub_->connected.load(); }));
    ASSERT_GE(controller.wait_for_rx(80).size(), 80u) << "the reset";
    controller.command("press 2 4");
    ASSERT_TRUE(eventually([&] { return hub_->board().lit[2][4]; }));

    const auto shown = leds(controller, 3);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], rgb({{0x2C, 255, 0, 0}})) << "the press, before the board";
    const auto board = led_button::encode_rgb(led_button::led_updates(hub_->board(), all_positions()));
    EXPECT_EQ(shown[1], board[0]) << "rows 0 to 3, the pressed pad lit";
    EXPECT_EQ(shown[2], board[1]);
    EXPECT_EQ(testing::led_colors(controller)[2 * 8 + 4], "FF0000");
}

TEST_F(ControllerLinkTest, WithoutControllerNothingIsWritten) {
    start_watcher();
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(stderr_.text(), "");
    EXPECT_FALSE(hub_->connected);
}

// Looking for the controller, and probing it, go through the one watch
// client: no client is made per cycle, which every patchbay and bridge
// listening to the service would hear of.
TEST_F(ControllerLinkTest, NoClientIsMadePerCycle) {
    start_watcher();
    std::this_thread::sleep_for(1500ms);  // the watch client is made at the start
    {
        ClientStarts absent(rig_.alsa());
        ASSERT_TRUE(absent.ok());
        std::this_thread::sleep_for(5s);
        EXPECT_EQ(absent.count(), 0) << "while the controller is absent";
    }
    VirtualController& controller = plug();
    wait_until_shown(controller);
    ClientStarts connected(rig_.alsa());
    ASSERT_TRUE(connected.ok());
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(connected.count(), 0) << "while the controller is connected";
}

TEST_F(ControllerLinkTest, HundredReplugsLeaveNoThreadsDescriptorsOrClientsBehind) {
    VirtualController& controller = plug();
    start_watcher({200ms, 200ms});
    wait_until_shown(controller);
    const int threads = testing::count_entries("/proc/self/task");
    const int descriptors = testing::count_entries("/proc/self/fd");
    EXPECT_EQ(rig_.our_clients(), 3);

    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_NO_FATAL_FAILURE(testing::replug(*hub_, controller));
    }
    EXPECT_EQ(count_of(stderr_.text(), "watcher: connected\n"), 101);
    EXPECT_EQ(count_of(stderr_.text(), "watcher: device lost\n"), 100);
    EXPECT_EQ(rig_.our_clients(), 3) << "clients are made once; a replug only connects";
    EXPECT_EQ(testing::count_entries("/proc/self/task"), threads);
    EXPECT_EQ(testing::count_entries("/proc/self/fd"), descriptors);
}

}  // namespace
}  // namespace prismdeck
