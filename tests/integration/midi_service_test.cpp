// The real MIDI service against the virtual controller: on a private JACK
// server, or on the kernel's sequencer inside the test VM.
#include "platform/midi_service.hpp"

#include <alsa/asoundlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "integration/harness.hpp"

namespace prismdeck {
namespace {

using platform::NativeMidiService;
using testing::MidiRig;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

bool is_apc(const midi::Port& port) {
    if (!port.name) return false;
    std::string lower = *port.name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("apc mini") != std::string::npos;
}

std::vector<midi::Port> apc_ports(const std::expected<std::vector<midi::Port>, std::string>& ports) {
    std::vector<midi::Port> found;
    if (ports) std::ranges::copy_if(*ports, std::back_inserter(found), is_apc);
    return found;
}

// The hardware's port names as the sequencer lists them, cut to 31 characters.
constexpr std::string_view CONTROL = "APC mini mk2 APC mini mk2 Contr";
constexpr std::string_view NOTES = "APC mini mk2 APC mini mk2 Notes";

// A sequencer client of the test's own, beside the program's.
class SequencerClient {
public:
    explicit SequencerClient(const char* name) {
        EXPECT_GE(snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
        if (seq_ != nullptr) {
            EXPECT_GE(snd_seq_set_client_name(seq_, name), 0);
        }
    }
    ~SequencerClient() {
        if (seq_ != nullptr) snd_seq_close(seq_);
    }
    SequencerClient(const SequencerClient&) = delete;
    SequencerClient& operator=(const SequencerClient&) = delete;

    snd_seq_t* get() const { return seq_; }
    int id() const { return snd_seq_client_id(seq_); }

    // A port others can write to (`writable`) or read from; at `number`
    // when one is given.
    int add_port(const char* name, bool writable, int number = -1) const {
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        snd_seq_port_info_set_name(info, name);
        snd_seq_port_info_set_capability(info, writable ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                                        : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        snd_seq_port_info_set_type(info, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (number >= 0) {
            snd_seq_port_info_set_port(info, number);
            snd_seq_port_info_set_port_specified(info, 1);
        }
        const int r = snd_seq_create_port(seq_, info);
        EXPECT_GE(r, 0) << snd_strerror(r);
        return snd_seq_port_info_get_port(info);
    }

private:
    snd_seq_t* seq_ = nullptr;
};

// The input queue of the sequencer client of this name, as the kernel
// reports it: its size in cells, and how many events found it full.
struct InputQueue {
    int size = 0;
    int overflows = 0;
};

InputQueue input_queue(std::string_view client) {
    std::istringstream text(testing::read_text("/proc/asound/seq/clients"));
    const std::string title = "\"" + std::string(client) + "\"";
    InputQueue queue;
    bool in_client = false, in_queue = false;
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with("Client")) in_client = line.find(title) != std::string::npos;
        if (line.find(" pool :") != std::string::npos) in_queue = in_client && line.find("Input pool") != std::string::npos;
        if (!in_queue) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (line.find("Pool size") != std::string::npos) queue.size = std::atoi(line.c_str() + colon + 1);
        if (line.find("Alloc failures") != std::string::npos) queue.overflows = std::atoi(line.c_str() + colon + 1);
    }
    return queue;
}

// Messages handed to an input's callback, with the thread that delivered them.
class Received {
public:
    midi::MessageCallback callback() {
        return [this](double, std::span<const std::uint8_t> message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message.begin(), message.end());
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    std::vector<Bytes> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
        return messages_;
    }

    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::vector<Bytes> messages_;
    std::vector<std::thread::id> threads_;
};

class MidiServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_MIDI(rig_);
        const auto watching = service_.watch("apc_mini_watch");
        ASSERT_TRUE(watching) << watching.error();
    }

    // Starts the virtual controller and waits until its ports are registered.
    VirtualController& start_controller(std::vector<std::string> args = {}) {
        apc_ = std::make_unique<VirtualController>(std::move(args));
        EXPECT_EQ(apc_->error(), "");
        const auto ready = apc_->wait_for([](std::string_view line) { return line == "ready" || line.starts_with("error"); });
        EXPECT_EQ(ready, "ready");
        return *apc_;
    }

    // The controller's Control port that the app sends to, and the one it
    // reads from.
    midi::Port controller_output_port() { return port_named(service_.output_ports(), CONTROL); }
    midi::Port controller_input_port() { return port_named(service_.input_ports(), CONTROL); }

    // The first listed port whose name contains `name`.
    static midi::Port port_named(const std::expected<std::vector<midi::Port>, std::string>& ports,
                                 std::string_view name) {
        if (!ports) {
            ADD_FAILURE() << ports.error();
            return {};
        }
        const auto it = std::ranges::find_if(*ports, [&](const midi::Port& port) {
            return port.name && port.name->find(name) != std::string::npos;
        });
        EXPECT_NE(it, ports->end()) << "no port named " << name;
        return it == ports->end() ? midi::Port{} : *it;
    }

    std::unique_ptr<midi::Output> open_output() {
        auto output = service_.create_output("apc_mini_output");
        if (!output) {
            ADD_FAILURE() << output.error();
            return nullptr;
        }
        const auto opened = (*output)->open(controller_output_port());
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*output);
    }

    std::unique_ptr<midi::Input> open_input(midi::MessageCallback callback) {
        auto input = service_.create_input("apc_mini_input");
        if (!input) {
            ADD_FAILURE() << input.error();
            return nullptr;
        }
        const auto opened = (*input)->open(controller_input_port(), std::move(callback));
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*input);
    }

    MidiRig rig_;
    NativeMidiService service_;
    std::unique_ptr<VirtualController> apc_;
};

// The hardware shows two ports, Control and Notes; the app talks to Control
// only. A bridge to JACK may list them in either order: the virtual
// controller's come Notes first there.
TEST_F(MidiServiceTest, ListsTheControllersTwoPortsUnderTheHardwaresNames) {
    VirtualController& apc = start_controller();
    const auto names = [](const std::vector<midi::Port>& ports) {
        std::vector<std::string> found;
        for (const auto& port : ports) found.push_back(port.name.value_or("(none)"));
        return found;
    };
    const auto outputs = apc_ports(service_.output_ports());
    const auto inputs = apc_ports(service_.input_ports());
    if (rig_.alsa()) {
        // One client, its ports numbered as a USB device's; "client:port" is
        // the identifier, people see the client's and the port's names.
        const std::vector<std::string> expected{"APC mini mk2:" + std::string(CONTROL),
                                                "APC mini mk2:" + std::string(NOTES)};
        EXPECT_EQ(names(outputs), expected);
        EXPECT_EQ(names(inputs), expected);
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_THAT(outputs[0].id, ::testing::MatchesRegex("[0-9]+:0"));
        EXPECT_EQ(outputs[1].id, outputs[0].id.substr(0, outputs[0].id.find(':')) + ":1");
        EXPECT_EQ(inputs[0].id, outputs[0].id) << "each port goes both ways";
    } else {
        // The full JACK port name is both.
        EXPECT_EQ(names(outputs), (std::vector<std::string>{"APC mini mk2:" + std::string(NOTES) + " (playback)",
                                                            "APC mini mk2:" + std::string(CONTROL) + " (playback)"}));
        EXPECT_EQ(names(inputs), (std::vector<std::string>{"APC mini mk2:" + std::string(NOTES) + " (capture)",
                                                           "APC mini mk2:" + std::string(CONTROL) + " (capture)"}));
        for (const auto& port : outputs) EXPECT_EQ(port.id, *port.name);
    }
    for (const auto& port : outputs) EXPECT_FALSE(port.own) << *port.name;
    EXPECT_EQ(service_.backend_name(), rig_.alsa() ? "ALSA" : "JACK");

    // What reaches each port is told apart, so that a test can see that the
    // Notes port was left alone.
    auto output = service_.create_output("apc_mini_output");
    ASSERT_TRUE(output);
    ASSERT_TRUE((*output)->open(port_named(service_.output_ports(), NOTES)));
    ASSERT_TRUE((*output)->send(Bytes{0x90, 0x01, 0x05}));
    ASSERT_TRUE(apc.wait_for("rx-notes"));
    EXPECT_EQ(apc.received_on_notes().at(0).bytes, (Bytes{0x90, 0x01, 0x05}));
    EXPECT_THAT(apc.received(), ::testing::IsEmpty()) << "\"rx\" is what reached the Control port";
}

// The ports of the program's own clients are marked, so that it never takes
// one of them for the device.
TEST_F(MidiServiceTest, MarksThePortsOfItsOwnClients) {
    if (!rig_.alsa()) GTEST_SKIP() << "this test covers the ALSA sequencer's listing";
    start_controller();
    auto output = service_.create_output("apc_mini_output");
    auto input = service_.create_input("apc_mini_input");
    auto published = service_.publish({"apc_mini_published", "apc_mini_out", "apc_mini_in"}, [](double, auto) {});
    ASSERT_TRUE(output && input && published);
    for (const bool outputs : {true, false}) {
        const auto ports = outputs ? service_.output_ports() : service_.input_ports();
        ASSERT_TRUE(ports) << ports.error();
        std::size_t own = 0;
        for (const auto& port : *ports) {
            SCOPED_TRACE(port.name.value_or(port.id));
            const bool ours = port.name && port.name->starts_with("apc_mini_");
            EXPECT_EQ(port.own, ours);
            own += port.own;
        }
        // Ours that can be written to: the input client's and the published
        // input; read from: the output client's and the published output.
        EXPECT_EQ(own, 2u);
    }
}

TEST_F(MidiServiceTest, SendsEveryByteInOrder) {
    VirtualController& apc = start_controller();
    auto output = open_output();
    ASSERT_TRUE(output);

    // What a connect and a full board look like on the wire: 80 LED-off
    // messages, then RGB messages of 32 records (264 bytes) each.
    std::vector<Bytes> messages;
    for (std::uint8_t address = 0; address < 64; ++address) messages.push_back({0x96, address, 0x00});
    for (std::uint8_t address = 0x64; address <= 0x6B; ++address) messages.push_back({0x90, address, 0x00});
    for (std::uint8_t address = 0x70; address <= 0x77; ++address) messages.push_back({0x90, address, 0x00});
    for (int half = 0; half < 2; ++half) {
        Bytes rgb{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x02, 0x00};  // 32 records, length 256
        for (int i = 0; i < 32; ++i) {
            const auto address = static_cast<std::uint8_t>(half * 32 + i);
            rgb.insert(rgb.end(), {address, address, 0x01, 0x7F, 0x00, address, 0x01, 0x00});  // (255, i, 128)
        }
        rgb.push_back(0xF7);
        ASSERT_EQ(rgb.size(), 264u);
        messages.push_back(rgb);
    }
    for (const Bytes& message : messages) {
        const auto sent = output->send(message);
        ASSERT_TRUE(sent) << sent.error();
    }

    EXPECT_EQ(apc.wait_for_rx(messages.size()).size(), messages.size());
    EXPECT_EQ(apc.rx_messages(), messages);
    EXPECT_FALSE(apc.wait_for("undecoded", 0ms)) << "every message is one the controller understands";
    EXPECT_THAT(apc.received_on_notes(), ::testing::IsEmpty());
}

TEST_F(MidiServiceTest, DeliversEachPressOnceOffTheCallersThreadAndFiltersTheRest) {
    VirtualController& apc = start_controller();
    Received received;
    auto input = open_input(received.callback());
    ASSERT_TRUE(input);

    apc.command("press 0 0");
    apc.command("send F0 7E 00 06 02 47 4F 00 19 00 00 00 00 00 F7");  // identity reply: dropped
    apc.command("send F1 12");                                           // time code quarter frame: dropped
    apc.command("send F8");                                              // clock: dropped
    apc.command("send FE");                                              // active sensing: dropped
    apc.command("release 7 7");
    apc.command("send B0 07 64");  // control change: passes
    apc.command("press 3 4 01");
    const std::vector<Bytes> expected{
        {0x90, 0x38, 0x7F},  // press, top-left pad
        {0x80, 0x07, 0x00},  // release, bottom-right pad
        {0xB0, 0x07, 0x64},
        {0x90, 0x24, 0x01},  // press with velocity 1, row 3 column 4
    };
    EXPECT_EQ(received.wait_for(expected.size()), expected);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.wait_for(expected.size() + 1, 0ms), expected) << "each message arrives exactly once";
    for (const auto& thread : received.threads()) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(MidiServiceTest, KeepsMessagesThatArriveWhileTheHandlerIsBusy) {
    // A handler waits for locks and sends MIDI. Were it called on JACK's
    // process thread, a slow call would stall the client and lose the
    // messages of the cycles it missed.
    VirtualController& apc = start_controller();
    std::mutex gate;
    std::unique_lock held(gate);
    Received received;
    auto forward = received.callback();
    auto input = open_input([&](double t, std::span<const std::uint8_t> message) {
        std::lock_guard wait(gate);
        forward(t, message);
    });
    ASSERT_TRUE(input);
    for (int i = 0; i < 40; ++i) apc.command(i % 2 ? "release 1 1" : "press 1 1");
    std::this_thread::sleep_for(200ms);  // many process cycles go by meanwhile
    held.unlock();
    EXPECT_EQ(received.wait_for(40).size(), 40u);
}

// A replugged device often comes back under the same identifier (JACK: the
// same port name; ALSA: the same client number). The connection that was
// opened must count as gone all the same.
TEST_F(MidiServiceTest, AReplugIsANewAppearanceEvenUnderTheSameIdentifier) {
    VirtualController& apc = start_controller();
    auto output = open_output();
    ASSERT_TRUE(output);
    const midi::Port before = controller_output_port();
    EXPECT_EQ(output->present(), true);

    apc.command("unplug");
    ASSERT_TRUE(apc.wait_for("unplugged"));
    apc.command("replug");
    ASSERT_TRUE(apc.wait_for("ready"));
    const midi::Port after = controller_output_port();
    EXPECT_EQ(after.id, before.id) << "the case this is about: the identifier came back";
    EXPECT_NE(after.appearance, before.appearance);
    EXPECT_EQ(output->present(), false);
    EXPECT_EQ(controller_output_port().appearance, after.appearance) << "a port keeps its appearance while it stays";

    // The old connection is not the new device's: a new one must be opened.
    output.reset();
    apc.clear();
    auto reopened = open_output();
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->send(Bytes{0x90, 0x64, 0x01}));
    EXPECT_EQ(apc.wait_for_rx(1).size(), 1u);
}

// A kernel client, as a USB device has: unbinding snd-virmidi's card takes
// its clients away even while we are subscribed, as an unplug does, and
// binding it again brings back the same client number.
TEST_F(MidiServiceTest, AKernelDeviceThatComesBackUnderItsNumberIsANewAppearance) {
    if (!rig_.alsa()) GTEST_SKIP() << "kernel sequencer clients exist on ALSA only";
    const auto driver = [](const char* action) {
        std::ofstream(std::string("/sys/bus/platform/drivers/snd_virmidi/") + action) << "snd_virmidi.0";
    };
    const auto virmidi = [&] {
        const auto ports = service_.output_ports();
        if (ports)
            for (const auto& port : *ports)
                if (port.name && port.name->starts_with("Virtual Raw MIDI 0-0:")) return std::optional(port);
        return std::optional<midi::Port>();
    };
    const auto before = virmidi();
    ASSERT_TRUE(before) << "snd-virmidi is not loaded";
    auto output = service_.create_output("apc_mini_output");
    ASSERT_TRUE(output);
    ASSERT_TRUE((*output)->open(*before));
    ASSERT_TRUE((*output)->send(Bytes{0x90, 0x64, 0x01}));

    driver("unbind");
    ASSERT_TRUE(testing::eventually([&] { return !virmidi(); }));
    EXPECT_EQ((*output)->present(), false);
    driver("bind");
    ASSERT_TRUE(testing::eventually([&] { return virmidi().has_value(); }));
    const auto after = virmidi();
    EXPECT_EQ(after->id, before->id) << "the case this is about: the client number came back";
    EXPECT_NE(after->appearance, before->appearance);
    EXPECT_EQ((*output)->present(), false);

    output->reset();
    auto reopened = service_.create_output("apc_mini_output");
    ASSERT_TRUE(reopened);
    ASSERT_TRUE((*reopened)->open(*after));
    EXPECT_TRUE((*reopened)->send(Bytes{0x90, 0x64, 0x01}));
}

TEST_F(MidiServiceTest, OutputOnlyControllerHasNoInputPort) {
    start_controller({"--output-only"});
    EXPECT_EQ(apc_ports(service_.output_ports()).size(), 2u) << "Control and Notes";
    EXPECT_THAT(apc_ports(service_.input_ports()), ::testing::IsEmpty());
}

// The sequencer takes whatever is sent to a hardware port and its driver
// drops what finds no room, so the output says how fast to send: as to a
// full-speed USB device, whose driver holds a page.
TEST_F(MidiServiceTest, AnOutputTellsThePaceOfAUsbDevice) {
    if (!rig_.alsa()) GTEST_SKIP() << "this test covers the ALSA sequencer's figures";
    start_controller();
    auto output = service_.create_output("apc_mini_output");
    ASSERT_TRUE(output);
    EXPECT_EQ((*output)->pace(), std::nullopt) << "not open, nowhere to send";
    ASSERT_TRUE((*output)->open(controller_output_port()));
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ((*output)->pace(), (midi::Pace{page, 48'000}));
}

// A session manager that connects many programs at once, or programs that
// come and go by the hundred, overflow the watch client's queue of
// announcements, and the kernel empties it. The device that is still there
// must not be taken for gone, and a port that went meanwhile must be.
TEST_F(MidiServiceTest, AnOverrunOfAnnouncementsKeepsWhatIsThereAndForgetsWhatWent) {
    if (!rig_.alsa()) GTEST_SKIP() << "a sequencer client's queue of announcements exists on ALSA only";
    start_controller();
    auto output = open_output();
    ASSERT_TRUE(output);
    const midi::Port controller = controller_output_port();

    SequencerClient sender("apc_burst_sender"), receiver("apc_burst_receiver");
    const int from = sender.add_port("from", false);
    const int to = receiver.add_port("to", true);
    constexpr int LEAVING = 9;
    receiver.add_port("leaving", true, LEAVING);
    const midi::Port leaving = port_named(service_.output_ports(), "apc_burst_receiver:leaving");
    auto to_leaving = service_.create_output("apc_mini_output");
    ASSERT_TRUE(to_leaving);
    ASSERT_TRUE((*to_leaving)->open(leaving));

    // Each round overflows the queue: a port made and deleted on the sender
    // is two announcements, and there are more than the queue holds.
    const InputQueue queue = input_queue("apc_mini_watch");
    ASSERT_GT(queue.size, 0);
    constexpr int PAIRS = 1000, ROUNDS = 10;
    for (int i = 0; i < PAIRS; ++i) {
        ASSERT_GE(snd_seq_connect_to(sender.get(), from, receiver.id(), to), 0);
        ASSERT_GE(snd_seq_disconnect_to(sender.get(), from, receiver.id(), to), 0);
        if ((i + 1) % (PAIRS / ROUNDS) != 0) continue;
        // Its exit is among the announcements the kernel throws away.
        if (i + 1 == PAIRS / 2) {
            ASSERT_GE(snd_seq_delete_simple_port(receiver.get(), LEAVING), 0);
        }
        for (int made = 0; made <= queue.size / 2; ++made)
            ASSERT_GE(snd_seq_delete_simple_port(sender.get(), sender.add_port("churn", false)), 0);
        SCOPED_TRACE(i);
        EXPECT_EQ(output->present(), true);
    }
    EXPECT_GE(input_queue("apc_mini_watch").overflows, queue.overflows + ROUNDS) << "every round overflowed the queue";

    EXPECT_EQ(output->present(), true);
    EXPECT_EQ(controller_output_port().appearance, controller.appearance);
    EXPECT_EQ((*to_leaving)->present(), false);
    const auto listed = [&] {
        const auto ports = service_.output_ports();
        return ports && std::ranges::any_of(*ports, [&](const midi::Port& port) { return port.id == leaving.id; });
    };
    EXPECT_FALSE(listed());
    // Back under the same address, it is a new appearance.
    receiver.add_port("leaving", true, LEAVING);
    const midi::Port back = port_named(service_.output_ports(), "apc_burst_receiver:leaving");
    EXPECT_EQ(back.id, leaving.id);
    EXPECT_NE(back.appearance, leaving.appearance);
    EXPECT_EQ((*to_leaving)->present(), false);

    // The controller still takes what is sent.
    ASSERT_TRUE(output->send(Bytes{0x90, 0x64, 0x01}));
    EXPECT_EQ(apc_->wait_for_rx(1).size(), 1u);
}

TEST_F(MidiServiceTest, NoCallbackRunsOnceTheInputIsDestroyed) {
    VirtualController& apc = start_controller();
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0}, late{0};
    auto input = open_input([&](double, std::span<const std::uint8_t>) {
        ++calls;
        // Long enough that the destructor meets a call in flight.
        std::this_thread::sleep_for(1ms);
        if (destroyed) ++late;
    });
    ASSERT_TRUE(input);
    for (int i = 0; i < 300; ++i) apc.command(i % 2 ? "release 2 2" : "press 2 2");
    ASSERT_TRUE(testing::eventually([&] { return calls >= 20; }));

    input.reset();
    destroyed = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late, 0);
    EXPECT_LT(calls, 300) << "the input went while messages were still coming";
}

// Clients are made once; a device change only connects and disconnects.
TEST_F(MidiServiceTest, ConnectionsComeAndGoWithoutClientsThreadsOrDescriptors) {
    VirtualController& apc = start_controller();
    std::size_t connections = 0;
    const auto connect = [&] {
        Received received;
        auto output = open_output();
        auto input = open_input(received.callback());
        ASSERT_TRUE(output && input);
        ASSERT_TRUE(output->send(Bytes{0x90, 0x64, 0x01}));
        apc.command("press 0 0");
        ASSERT_EQ(received.wait_for(1).size(), 1u);
        ASSERT_EQ(apc.wait_for_rx(++connections).size(), connections) << "each connection's message arrives";
    };
    connect();
    const int threads = testing::count_entries("/proc/self/task");
    const int descriptors = testing::count_entries("/proc/self/fd");
    const int clients = rig_.our_clients();
    EXPECT_EQ(clients, 3) << "watch, output and input";
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        connect();
    }
    EXPECT_EQ(testing::count_entries("/proc/self/task"), threads);
    EXPECT_EQ(testing::count_entries("/proc/self/fd"), descriptors);
    EXPECT_EQ(rig_.our_clients(), clients);
}

TEST_F(MidiServiceTest, AServerThatGoesIsNoticedAndANewOneGetsNewClients) {
    if (rig_.alsa()) GTEST_SKIP() << "the kernel's sequencer does not go away";
    start_controller();
    auto output = open_output();
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->send(Bytes{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));

    rig_.jack()->stop();
    apc_.reset();
    ASSERT_TRUE(testing::eventually([&] { return output->present() == false; }));
    EXPECT_FALSE(output->send(Bytes{0x90, 0x64, 0x01})) << "nothing queues for a server that has gone";
    EXPECT_FALSE(service_.output_ports());

    rig_.restart_jack();
    ASSERT_TRUE(rig_.jack()->running()) << rig_.jack()->error();
    const auto watching = service_.watch("apc_mini_watch");
    ASSERT_TRUE(watching) << watching.error();
    VirtualController& apc = start_controller();
    auto reopened = open_output();
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->send(Bytes{0x90, 0x64, 0x01}));
    EXPECT_EQ(apc.wait_for_rx(1).size(), 1u);
}

// The watcher looks for a service once a second: on a machine with neither a
// sequencer nor a JACK server, that must not print a line.
TEST(MidiServiceQuiet, PrintsNothingWhenNoServiceAnswers) {
    if (testing::sequencer_opens()) GTEST_SKIP() << "this machine has a sequencer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto look = [] {
        ::setenv("JACK_DEFAULT_SERVER", ("prismdeck-absent-" + std::to_string(::getpid())).c_str(), 1);
        NativeMidiService service;
        bool failed = true;
        for (int i = 0; i < 5; ++i) {
            failed = failed && !service.watch("apc_mini_watch") && !service.output_ports() &&
                     !service.create_output("apc_mini_output") && !service.create_input("apc_mini_input");
        }
        std::exit(failed ? 0 : 1);
    };
    EXPECT_EXIT(look(), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

}  // namespace
}  // namespace prismdeck
