// The controller as the kernel's USB MIDI driver shows it: the virtual
// controller as a USB device in the test VM, served by snd-usb-audio and the
// sequencer's rawmidi bridge, under each of the port namings kernels give
// it. The hub and the watcher in this process take its first port, and
// never its second, whatever the names. Runs in the VM's USB pass
// (PRISMDECK_TEST_CONTROLLER=usb).
#include <sys/klog.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/led_button.hpp"
#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "integration/harness.hpp"
#include "integration/link.hpp"
#include "integration/pads_reader.hpp"
#include "platform/midi_service.hpp"

namespace prismdeck {
namespace {

using testing::eventually;
using testing::MidiRig;
using testing::rgb;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Naming {
    const char* jacks;    // --usb's argument
    const char* control;  // the names the sequencer lists, on Debian 12's kernel
    const char* notes;
};

void PrintTo(const Naming& naming, std::ostream* out) { *out << naming.jacks; }

// The hardware's jack names as Debian 12's 6.1 shows them, as kernels from
// 6.15 show them, and a device that names no jacks.
const Naming NAMINGS[] = {
    {"device", "APC mini mk2 APC mini mk2 Contr", "APC mini mk2 APC mini mk2 Notes"},
    {"short", "APC mini mk2 Control", "APC mini mk2 Notes"},
    {"none", "APC mini mk2 MIDI 1", "APC mini mk2 MIDI 2"},
};

// The ports of the kernel's client named "APC mini mk2", in its order.
std::vector<std::string> kernel_ports() {
    std::istringstream clients(testing::read_text("/proc/asound/seq/clients"));
    std::vector<std::string> ports;
    bool ours = false;
    for (std::string line; std::getline(clients, line);) {
        if (line.starts_with("Client")) ours = line.find(": \"APC mini mk2\" [Kernel") != std::string::npos;
        const auto open = line.find('"'), close = line.rfind('"');
        if (ours && line.starts_with("  Port") && open < close) ports.push_back(line.substr(open + 1, close - open - 1));
    }
    return ports;
}

class UsbControllerTest : public ::testing::TestWithParam<Naming> {
protected:
    void SetUp() override {
        if (!testing::usb_controller()) GTEST_SKIP() << "runs in the test VM's USB pass (PRISMDECK_TEST_CONTROLLER=usb)";
        ASSERT_TRUE(testing::usb_gadget_available()) << "the USB pass needs gadgetfs at /dev/gadget and a sequencer";
        PRISMDECK_REQUIRE_MIDI(rig_);
        hub_->set_modes(HELD, PadMode::momentary());
    }

    VirtualController& plug() { return testing::plug(controller_, {"--usb", GetParam().jacks}); }
    void start_watcher() { watcher_ = testing::start_watcher(hub_, *service_); }

    static constexpr Position HELD_PAD{3, 3};
    static inline const std::vector<Position> HELD{HELD_PAD};

    MidiRig rig_;
    std::unique_ptr<platform::NativeMidiService> service_ = std::make_unique<platform::NativeMidiService>();
    std::shared_ptr<Shared> hub_ = std::make_shared<Shared>(std::vector<Preset>{testing::layout()}, "Layout",
                                                                 "/nonexistent");  // saves nothing
    std::unique_ptr<VirtualController> controller_;
    std::jthread watcher_;  // last: stopped and joined before anything it uses goes
};

TEST_P(UsbControllerTest, TheFirstPortGetsTheResetAndTheBoardAndTheSecondNothing) {
    VirtualController& controller = plug();
    EXPECT_EQ(kernel_ports(), (std::vector<std::string>{GetParam().control, GetParam().notes}));
    start_watcher();
    testing::wait_until_shown(*hub_, controller);

    const auto rx = controller.received();
    const auto reset = led_button::led_reset_sequence();
    ASSERT_GE(rx.size(), reset.size() + 2);
    for (std::size_t i = 0; i < reset.size(); ++i)
        EXPECT_EQ(rx[i].bytes, Bytes(reset[i].begin(), reset[i].end())) << "reset message " << i;
    const auto board = led_button::encode_rgb(led_button::led_updates(hub_->board(), all_positions()));
    EXPECT_EQ(rx[80].bytes, board[0]);
    EXPECT_EQ(rx[81].bytes, board[1]);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(controller.received_on_notes().empty()) << "nothing for the second port";
}

TEST_P(UsbControllerTest, PressesOnTheFirstPortLightPadsAndOnTheSecondNothing) {
    VirtualController& controller = plug();
    start_watcher();
    testing::wait_until_shown(*hub_, controller);
    controller.clear();

    controller.command("send-notes 90 2C 7F");  // pad (2,4) on the second port
    controller.command("send-notes 80 2C 00");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(controller.received().empty());
    EXPECT_FALSE(hub_->board().lit[2][4]) << "a press on the second port is no press";

    controller.command("press 2 4");
    ASSERT_EQ(testing::leds(controller, 1).size(), 1u);
    EXPECT_EQ(testing::leds(controller), (std::vector<Bytes>{rgb({{0x2C, 255, 0, 0}})})) << "Toggle on, lit red";
    EXPECT_TRUE(hub_->board().lit[2][4]);
    EXPECT_TRUE(controller.received_on_notes().empty());
}

// A USB disconnect and a new enumeration: the board is what it was, the LEDs
// are shown it again, and a pad held at the unplug is let go.
TEST_P(UsbControllerTest, UnplugLetsGoOfAHeldPadAndReplugShowsTheBoardKept) {
    VirtualController& controller = plug();
    start_watcher();
    testing::wait_until_shown(*hub_, controller);
    controller.command("press 2 4");  // Toggle on
    controller.command("release 2 4");
    controller.command("press 3 3");  // held
    ASSERT_TRUE(eventually([&] { return hub_->board().lit[2][4] && hub_->board().lit[3][3]; }));

    controller.command("unplug");
    ASSERT_TRUE(controller.wait_for("unplugged"));
    ASSERT_TRUE(eventually([&] { return !hub_->connected.load(); }));
    EXPECT_TRUE(eventually([&] { return !hub_->board().lit[3][3]; })) << "the held pad is let go";
    EXPECT_TRUE(kernel_ports().empty()) << "the kernel's client has gone";

    controller.clear();
    controller.command("replug");
    ASSERT_TRUE(controller.wait_for("ready"));
    testing::wait_until_shown(*hub_, controller);
    EXPECT_TRUE(hub_->board().lit[2][4]) << "the Toggle pad stays on";
    EXPECT_EQ(testing::leds_settle_on_board(controller, *hub_), std::vector<std::string>{});
    EXPECT_EQ(testing::led_colors(controller)[2 * 8 + 4], "FF0000");

    controller.clear();
    controller.command("press 0 1");
    EXPECT_EQ(testing::leds(controller, 1).size(), 1u) << "presses are received again";
}

// How many times the kernel has logged that the rawmidi bridge dropped a
// message that did not fit the driver's buffer.
int overruns_logged() {
    std::vector<char> log(1 << 20);
    const int n = ::klogctl(3, log.data(), static_cast<int>(log.size()));  // SYSLOG_ACTION_READ_ALL
    if (n <= 0) return -1;
    const std::string text(log.data(), static_cast<std::size_t>(n));
    int count = 0;
    for (auto at = text.find("MIDI output buffer overrun"); at != std::string::npos;
         at = text.find("MIDI output buffer overrun", at + 1))
        ++count;
    return count;
}

// A lighting program's burst on Feedback, 600 changes in half a second,
// against a device that drains its USB endpoint at 3,000 bytes a second and
// against one that takes everything at once: every LED ends in its board
// colour, and the driver never had to drop a message.
class UsbBurstTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!testing::usb_controller()) GTEST_SKIP() << "runs in the test VM's USB pass (PRISMDECK_TEST_CONTROLLER=usb)";
        ASSERT_TRUE(testing::usb_gadget_available()) << "the USB pass needs gadgetfs at /dev/gadget and a sequencer";
        PRISMDECK_REQUIRE_MIDI(rig_);
    }

    // Every pad Toggle, each its own colour.
    static Preset toggles() {
        Preset preset = testing::layout();
        for (int row = 0; row < GRID_SIZE; ++row)
            for (int col = 0; col < GRID_SIZE; ++col) {
                preset.grid[row][col] = {static_cast<std::uint8_t>(row * 32), static_cast<std::uint8_t>(col * 32), 200};
                preset.modes[row][col] = PadMode::toggle();
            }
        return preset;
    }

    MidiRig rig_;
    std::unique_ptr<platform::NativeMidiService> service_ = std::make_unique<platform::NativeMidiService>();
    std::shared_ptr<Shared> hub_ = std::make_shared<Shared>(std::vector<Preset>{toggles()}, "Layout", "/nonexistent");
    std::unique_ptr<testing::PadsReader> reader_;
    std::unique_ptr<VirtualController> controller_;
    std::jthread watcher_;  // last: stopped and joined before anything it uses goes
};

TEST_P(UsbBurstTest, ABurstOfFeedbackEndsWithEveryLedOnTheBoardAndNothingDropped) {
    std::vector<std::string> args{"--usb", "device"};
    if (GetParam() > 0) args.insert(args.end(), {"--drain", std::to_string(GetParam())});
    VirtualController& controller = testing::plug(controller_, args);
    watcher_ = testing::start_watcher(hub_, *service_);
    testing::wait_until_shown(*hub_, controller);
    reader_ = std::make_unique<testing::PadsReader>(true, "prismdeck_lights", testing::PadsReader::Reads::Never);
    ASSERT_TRUE(reader_->connect()) << reader_->error();
    const int overruns_before = overruns_logged();
    ASSERT_GE(overruns_before, 0) << "the kernel log cannot be read";
    controller.clear();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 600; ++i) {
        const auto pad = static_cast<std::uint8_t>(i * 37 % 64);
        const auto value = static_cast<std::uint8_t>(i / 64 % 2 == 0 ? 0x7F : 0x00);
        ASSERT_TRUE(reader_->send({0xB0, pad, value}));
        std::this_thread::sleep_until(start + (i + 1) * 500ms / 600);
    }
    EXPECT_EQ(testing::leds_settle_on_board(controller, *hub_), std::vector<std::string>{});
    const auto rx = testing::leds(controller);
    std::size_t bytes = 0;
    for (const Bytes& message : rx) bytes += message.size();
    const double start_seconds = std::chrono::duration<double>(start.time_since_epoch()).count();
    const auto received = controller.received();
    const double last = received.empty() ? start_seconds : received.back().time;
    std::printf("drain %zu B/s: %zu LED messages, %zu bytes, the last %.3f s after the burst began\n", GetParam(),
                rx.size(), bytes, last - start_seconds);
    EXPECT_EQ(overruns_logged() - overruns_before, 0) << "the kernel log has overrun lines";
}

INSTANTIATE_TEST_SUITE_P(Drains, UsbBurstTest, ::testing::Values(3000, 0),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param > 0 ? "Slow" + std::to_string(info.param) : std::string("FullSpeed");
                         });

INSTANTIATE_TEST_SUITE_P(Namings, UsbControllerTest, ::testing::ValuesIn(NAMINGS),
                         [](const ::testing::TestParamInfo<Naming>& info) { return std::string(info.param.jacks); });

}  // namespace
}  // namespace prismdeck
