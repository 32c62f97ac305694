// Our JACK clients on a private JACK server, in trouble: the server drops
// one of them alone (its connection to the server broke, here by shutting
// down that client's sockets under libjack) while another program is
// connected to it; the end of the program with messages still queued; and
// where in a period an incoming message was.
//
// libjack (JACK2's) takes one client's drop for the server's in the whole
// process, and the next client opened in it closes all the others: while a
// client is dropped, the other programs run in processes of their own, and
// the server is looked at with jack_lsp.
#include <dirent.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "core/apc.hpp"
#include "core/deleter.hpp"
#include "core/pads_port.hpp"
#include "integration/harness.hpp"
#include "integration/pads_reader.hpp"
#include "platform/abandon.hpp"
#include "platform/midi_service.hpp"

namespace prismdeck {
namespace {

using platform::NativeMidiService;
using testing::eventually;
using testing::MidiRig;
using testing::PadsReader;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<Bytes>;
using namespace std::chrono_literals;

// Messages handed to a callback, with their timestamps.
class Received {
public:
    midi::MessageCallback callback() {
        return [this](double timestamp, std::span<const std::uint8_t> message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message.begin(), message.end());
            times_.push_back(timestamp);
            changed_.notify_all();
        };
    }

    // Everything since the last clear(), once there are `count` or the time is up.
    Messages wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
        return messages_;
    }

    std::vector<double> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
        times_.clear();
    }

private:
    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    Messages messages_;
    std::vector<double> times_;
};

// The descriptors of the sockets this process has open.
std::set<int> open_sockets() {
    std::set<int> sockets;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return sockets;
    while (const dirent* entry = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
            sockets.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return sockets;
}

// Runs `make`, which opens one JACK client, and puts the sockets that client
// opened (to send requests to the server, and to hear from it) in `opened`.
template <class Make>
auto with_sockets(Make make, std::set<int>& opened) {
    const auto before = open_sockets();
    auto made = make();
    const auto after = open_sockets();
    std::ranges::set_difference(after, before, std::inserter(opened, opened.end()));
    return made;
}

// What a server sees when a client's process loses its connection: the
// server drops that client, and libjack tells the client it was shut down.
void break_connection(const std::set<int>& sockets) {
    for (const int fd : sockets) ::shutdown(fd, SHUT_RDWR);
}

// What jack_lsp -c says: every port, each followed by the ports it is
// connected to, indented.
std::vector<std::string> jack_lsp() {
    std::vector<std::string> lines;
    FILE* pipe = ::popen("jack_lsp -c 2>/dev/null", "r");
    if (pipe == nullptr) return lines;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(std::move(text));
    }
    ::pclose(pipe);
    return lines;
}

// Whether the server has a client of this name with a port.
bool has_client(const std::string& name) {
    return std::ranges::any_of(jack_lsp(), [&](const std::string& line) { return line.starts_with(name + ":"); });
}

bool connected(const std::string& source, const std::string& destination) {
    const auto lines = jack_lsp();
    auto it = std::ranges::find(lines, source);
    for (++it; it < lines.end() && it->starts_with("   "); ++it)
        if (it->substr(it->find_first_not_of(' ')) == destination) return true;
    return false;
}

bool jack_connect_ports(const std::string& source, const std::string& destination) {
    const std::string command = "jack_connect '" + source + "' '" + destination + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Another program that writes messages at chosen frames of one cycle.
class FrameWriter {
public:
    FrameWriter() {
        client_.reset(jack_client_open("prismdeck_frames", JackNoStartServer, nullptr));
        if (!client_) return;
        port_ = jack_port_register(client_.get(), "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_.get(), &FrameWriter::process, this);
        if (port_ == nullptr || jack_activate(client_.get()) != 0) client_.reset();
    }

    ~FrameWriter() {
        if (!client_) return;
        // libjack cancels the process thread wherever it is: let it go quiet first.
        quiet_.store(true);
        for (int i = 0; i < 500 && quiet_cycles_.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        jack_deactivate(client_.get());
    }

    bool connect(const std::string& to) {
        if (!client_ || jack_connect(client_.get(), jack_port_name(port_), to.c_str()) != 0) return false;
        return eventually([&] { return jack_port_connected_to(port_, to.c_str()) > 0; }) &&
               (std::this_thread::sleep_for(100ms), true);  // a few cycles: the graph carries it
    }

    // In the next cycle, each message at its frame.
    void write(std::vector<std::pair<jack_nframes_t, Bytes>> events) {
        events_ = std::move(events);
        armed_.store(true, std::memory_order_release);
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto& writer = *static_cast<FrameWriter*>(self);
        void* out = jack_port_get_buffer(writer.port_, frames);
        jack_midi_clear_buffer(out);
        if (writer.quiet_.load()) {
            writer.quiet_cycles_.fetch_add(1);
            return 0;
        }
        if (!writer.armed_.load(std::memory_order_acquire)) return 0;
        for (const auto& [at, bytes] : writer.events_) jack_midi_event_write(out, at, bytes.data(), bytes.size());
        writer.armed_.store(false, std::memory_order_release);
        return 0;
    }

    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> client_;
    jack_port_t* port_ = nullptr;
    std::vector<std::pair<jack_nframes_t, Bytes>> events_;  // the process thread's while armed_
    std::atomic<bool> armed_{false};
    std::atomic<bool> quiet_{false};
    std::atomic<int> quiet_cycles_{0};
};

class JackClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (rig_.alsa()) GTEST_SKIP() << "the kernel's sequencer does not drop one client of a program's; JACK only";
        PRISMDECK_REQUIRE_JACK(*rig_.jack());
        const auto watching = service_.watch("apc_mini_watch");
        ASSERT_TRUE(watching) << watching.error();
    }

    VirtualController& start_controller() {
        apc_ = std::make_unique<VirtualController>();
        EXPECT_EQ(apc_->error(), "");
        EXPECT_EQ(apc_->wait_for([](std::string_view line) { return line == "ready" || line.starts_with("error"); }),
                  "ready");
        return *apc_;
    }

    static midi::Port apc_port(const std::expected<std::vector<midi::Port>, std::string>& ports) {
        if (!ports) return {};
        return apc::choose_port(*ports).value_or(midi::Port{});  // its Control port, as the app takes it
    }

    std::unique_ptr<midi::Published> publish(Received& feedback, std::set<int>* sockets = nullptr) {
        std::set<int> opened;
        auto published = with_sockets([&] { return service_.publish(pads_port::NAMES, feedback.callback()); }, opened);
        if (!published) {
            ADD_FAILURE() << published.error();
            return nullptr;
        }
        if (sockets != nullptr) *sockets = opened;
        return std::move(*published);
    }

    // For a while after `client` was dropped, asks what `ask` asks, as
    // between two looks of the watcher: queries only answer, and the client
    // stays away until the service is told to recover.
    template <class Ask>
    static void expect_left_dropped(const std::string& client, Ask ask) {
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < until) {
            ask();
            if (has_client(client)) {
                ADD_FAILURE() << client << " was made again by a query";
                return;
            }
        }
    }

    PadsReader& connect_reader() {
        reader_ = std::make_unique<PadsReader>(false);
        EXPECT_EQ(reader_->error(), "");
        EXPECT_TRUE(reader_->connect()) << reader_->error();
        return *reader_;
    }

    MidiRig rig_;  // first: every client below must find its server
    NativeMidiService service_;
    std::unique_ptr<VirtualController> apc_;
    std::unique_ptr<PadsReader> reader_;
};

TEST_F(JackClientTest, ThePublishedClientDroppedAloneComesBackUnderItsNameWithItsConnections) {
    Received feedback;
    std::set<int> sockets;
    auto published = publish(feedback, &sockets);
    ASSERT_TRUE(published);
    ASSERT_FALSE(sockets.empty());
    // The other program: the virtual controller, its output to Feedback,
    // Pads to its input, connected as a patchbay would.
    VirtualController& other = start_controller();
    const std::string pads = "Prismdeck:Pads", feedback_port = "Prismdeck:Feedback";
    const std::string other_in = "APC mini mk2:APC mini mk2 APC mini mk2 Contr (playback)";
    const std::string other_out = "APC mini mk2:APC mini mk2 APC mini mk2 Contr (capture)";
    ASSERT_TRUE(jack_connect_ports(pads, other_in));
    ASSERT_TRUE(jack_connect_ports(other_out, feedback_port));
    std::this_thread::sleep_for(100ms);  // a few cycles: the graph carries them

    const auto both_ways = [&](std::uint8_t velocity) {
        other.clear();
        feedback.clear();
        ASSERT_TRUE(published->send(Bytes{0xB0, 0x38, velocity}));  // the top left pad's lit state
        ASSERT_EQ(other.wait_for_rx(1).size(), 1u) << "Pads reaches the other program";
        EXPECT_EQ(other.rx_messages().front(), (Bytes{0xB0, 0x38, velocity}));
        other.command("press 0 0");
        EXPECT_EQ(feedback.wait_for(1), (Messages{{0x90, 0x38, 0x7F}})) << "Feedback reaches us";
    };
    const auto own = [&](const std::string& name) -> std::optional<bool> {
        const auto ports = service_.output_ports();
        if (!ports) return std::nullopt;
        const auto found = std::ranges::find(*ports, std::optional(name), &midi::Port::name);
        return found == ports->end() ? std::nullopt : std::optional(found->own);
    };
    both_ways(0x7F);
    EXPECT_EQ(own(feedback_port), true) << "listed as a port of our own";
    EXPECT_EQ(own(other_in), false) << "another program's";

    break_connection(sockets);
    ASSERT_TRUE(eventually([&] { return !has_client("Prismdeck"); })) << "the server did not drop the client";

    expect_left_dropped("Prismdeck", [&] {
        (void)service_.watch("apc_mini_watch");
        (void)service_.output_ports();
    });
    // The watcher looks at the service once a second, and recovers first.
    ASSERT_TRUE(eventually([&] {
        service_.recover();
        return connected(pads, other_in) && connected(other_out, feedback_port);
    })) << "the client came back with the connections the other program had";
    EXPECT_TRUE(has_client("Prismdeck"));
    EXPECT_FALSE(has_client("Prismdeck-01")) << "not under another name";
    EXPECT_EQ(rig_.our_clients(), 1) << "the watch client, once";
    EXPECT_EQ(own(feedback_port), true);
    both_ways(0x00);
}

// Which of the clients that serve the controller the server drops.
class JackDeviceClientTest : public JackClientTest, public ::testing::WithParamInterface<const char*> {};

// What the watcher does while the controller is connected: it asks the
// output whether the device is still there, once a second, and sends.
TEST_P(JackDeviceClientTest, DroppedAloneItComesBackWithTheDeviceStillConnected) {
    const std::string dropped = GetParam();
    VirtualController& apc = start_controller();
    std::set<int> output_sockets, input_sockets;
    auto output = with_sockets([&] { return service_.create_output("apc_mini_output"); }, output_sockets);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE((*output)->open(apc_port(service_.output_ports())));
    Received presses;
    auto input = with_sockets([&] { return service_.create_input("apc_mini_input"); }, input_sockets);
    ASSERT_TRUE(input) << input.error();
    ASSERT_TRUE((*input)->open(apc_port(service_.input_ports()), presses.callback()));
    const std::set<int>& sockets = dropped == "apc_mini_output" ? output_sockets : input_sockets;
    ASSERT_FALSE(sockets.empty());

    const auto both_ways = [&](std::uint8_t velocity, std::size_t leds) {
        ASSERT_TRUE((*output)->send(Bytes{0x90, 0x38, velocity}));  // the top left pad's LED
        const auto rx = apc.wait_for_rx(leds);
        ASSERT_EQ(rx.size(), leds);
        EXPECT_EQ(rx.back().bytes, (Bytes{0x90, 0x38, velocity}));
        presses.clear();
        apc.command("press 0 0");
        EXPECT_EQ(presses.wait_for(1), (Messages{{0x90, 0x38, 0x7F}}));
    };
    apc.clear();
    both_ways(0x01, 1);

    break_connection(sockets);
    ASSERT_TRUE(eventually([&] { return !has_client(dropped); })) << "the server did not drop the client";
    apc.clear();
    ASSERT_TRUE((*output)->send(Bytes{0x90, 0x38, 0x03})) << "queued while the client is away";
    expect_left_dropped(dropped, [&] {
        (void)(*output)->present();
        (void)(*input)->present();
        (void)service_.input_ports();
    });
    // The server and this process's libjack each see the broken connection
    // on a thread of their own: the drop is only known here once libjack
    // has said so, which on a busy machine can come after the server's
    // list changed. So the service recovers and the output is asked, as
    // the watcher does once a second, until the client is back.
    bool taken_for_gone = false;
    ASSERT_TRUE(eventually([&] {
        service_.recover();
        taken_for_gone |= (*output)->present() != true;
        return has_client(dropped);
    })) << "the client was not made again";
    EXPECT_FALSE(taken_for_gone) << "the device is not taken for gone";
    EXPECT_EQ(rig_.our_clients(), 3) << "watch, output and input, none under another name";
    ASSERT_EQ(apc.wait_for_rx(1).size(), 1u);
    EXPECT_EQ(apc.received().front().bytes, (Bytes{0x90, 0x38, 0x03})) << "what was sent meanwhile arrives";
    both_ways(0x05, 2);
}

INSTANTIATE_TEST_SUITE_P(Clients, JackDeviceClientTest, ::testing::Values("apc_mini_output", "apc_mini_input"));

// The end of the program: the last messages it sent still reach the
// device and the programs reading Pads.
TEST_F(JackClientTest, WhatIsQueuedAtCloseIsWrittenBeforeTheClientsGo) {
    VirtualController& apc = start_controller();
    auto output = service_.create_output("apc_mini_output");
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE((*output)->open(apc_port(service_.output_ports())));
    Received feedback;
    auto published = publish(feedback);
    ASSERT_TRUE(published);
    PadsReader& reader = connect_reader();  // no client is dropped here: it may be in this process
    apc.clear();
    reader.clear();

    constexpr std::uint8_t COUNT = 16;
    for (std::uint8_t pad = 0; pad < COUNT; ++pad) {
        ASSERT_TRUE((*output)->send(Bytes{0x90, pad, 0x01}));
        ASSERT_TRUE(published->send(Bytes{0x80, pad, 0x00}));  // a release
    }
    service_.close();
    EXPECT_EQ(apc.wait_for_rx(COUNT).size(), COUNT);
    EXPECT_EQ(reader.wait_for(COUNT).size(), COUNT);
    // As at the end of the program: a connection closed after the service
    // would wait at its gate for the process to end.
    platform::abandon(*output);
}

TEST_F(JackClientTest, AnIncomingMessageIsStampedWithTheTimeOfItsFrame) {
    Received feedback;
    auto published = publish(feedback);
    ASSERT_TRUE(published);
    FrameWriter writer;
    ASSERT_TRUE(writer.connect("Prismdeck:Feedback"));
    const auto period = static_cast<jack_nframes_t>(rig_.jack()->period());
    const double rate = testing::JackServer::RATE;

    const jack_nframes_t later = period / 2;
    writer.write({{0, {0xB0, 0x38, 0x7F}}, {later, {0xB0, 0x39, 0x7F}}});
    ASSERT_EQ(feedback.wait_for(2).size(), 2u);
    const auto times = feedback.times();
    // JACK's clock follows the driver's, which drifts a little from the
    // nominal rate.
    EXPECT_NEAR(times[1] - times[0], later / rate, 0.1 * later / rate);
}

}  // namespace
}  // namespace prismdeck
