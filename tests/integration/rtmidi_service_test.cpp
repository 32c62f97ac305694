// The real MIDI service against the virtual controller, on a private JACK
// server (or on the ALSA sequencer, on machines that have one).
#include "platform/rtmidi_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "integration/harness.hpp"

namespace prismdeck {
namespace {

using platform::MidiBackend;
using platform::RtMidiService;
using testing::JackServer;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The search runs on a lower-cased copy, so "APC mini mk2" matches whatever its capitals, and a
// port without a name never matches. The lambda takes an unsigned char because std::tolower is
// undefined for negative values, which bytes above 0x7F would be where char is signed.
bool is_apc(const midi::Port& port) {
    if (!port.name) return false;
    std::string lower = *port.name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("apc mini") != std::string::npos;
}

// A listing may hold other ports as well, so the tests count and compare this filtered list, which
// keeps the listing's order, and not the raw one.
std::vector<midi::Port> apc_ports(const std::vector<midi::Port>& ports) {
    std::vector<midi::Port> found;
    std::ranges::copy_if(ports, std::back_inserter(found), is_apc);
    return found;
}

// Messages handed to an input's callback, with the thread that delivered them.
class Received {
public:
    // The returned callback holds a plain pointer to this object. A Received must therefore
    // outlive the input it is given to, which is why the tests declare it before the input.
    midi::MessageCallback callback() {
        return [this](double, std::span<const std::uint8_t> message) {
            std::lock_guard lock(mutex_);
            // The span is only a view of the caller's bytes, so they are copied before the
            // callback returns.
            messages_.emplace_back(message.begin(), message.end());
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    // Returns everything received so far, not just `count` messages, and on a timeout whatever has
    // come by then, so the caller must compare the result. Asking for one more than expected with
    // a timeout of 0ms gives a snapshot in which a surplus message would show: with 3 expected,
    // wait_for(4, 0ms) still returns just those 3.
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
    // One entry per message, in the order of messages_, so the same thread normally appears many
    // times.
    std::vector<std::thread::id> threads_;
};

// Members are destroyed in reverse order: the controller first, then the service, and the JACK
// server last, so nothing here outlives the server it talks to. The clients a test opens are its
// local variables and go before all three.
class RtMidiServiceTest : public ::testing::Test {
protected:
    void SetUp() override { PRISMDECK_REQUIRE_JACK(server_); }

    // Starts the virtual controller and waits until its ports are registered.
    VirtualController& start_controller(std::vector<std::string> args = {}) {
        // The fixture owns the controller. The reference returned is good until the fixture ends
        // or this is called again.
        apc_ = std::make_unique<VirtualController>(std::move(args));
        EXPECT_EQ(apc_->error(), "");
        // An "error" line ends the wait too, so a controller that cannot start shows its own
        // message in the failure below and does not use up the whole timeout.
        const auto ready = apc_->wait_for([](std::string_view line) { return line == "ready" || line.starts_with("error"); });
        EXPECT_EQ(ready, "ready");
        return *apc_;
    }

    // The controller's port that the app sends to, found the way the app finds it.
    midi::Port controller_output_port() {
        // The probe is a short-lived client used only for its listing. It goes when this method
        // returns, which frees its name for the next probe.
        auto probe = service_.create_output("apc_mini_probe");
        EXPECT_TRUE(probe) << probe.error();
        if (!probe) return {};
        const auto found = apc_ports((*probe)->ports());
        // GoogleTest's ASSERT macros work only in functions returning void, so the helpers here
        // record a failure and return a fallback value. A test can thus go on with an empty Port.
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? midi::Port{} : found.front();
    }

    // The same search from the other side: an input client lists the ports the controller sends
    // from.
    midi::Port controller_input_port() {
        auto probe = service_.create_input("apc_mini_probe");
        EXPECT_TRUE(probe) << probe.error();
        if (!probe) return {};
        const auto found = apc_ports((*probe)->ports());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? midi::Port{} : found.front();
    }

    // Null means that the client could not be created. If only open() fails, the failure is
    // recorded but the unopened client is still returned, so a caller's ASSERT_TRUE(output) does
    // not prove that the port is open.
    std::unique_ptr<midi::Output> open_output() {
        auto output = service_.create_output("apc_mini_output");
        if (!output) {
            ADD_FAILURE() << output.error();
            return nullptr;
        }
        // Finding the port creates a second client while this one exists, hence the probe's
        // different name.
        const auto opened = (*output)->open(controller_output_port(), "apc_mini_output");
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*output);
    }

    // Whatever the callback refers to must outlive the returned input, since calls may come until
    // the input is destroyed. Null and a failed open() are handled as in open_output().
    std::unique_ptr<midi::Input> open_input(midi::MessageCallback callback) {
        auto input = service_.create_input("apc_mini_input");
        if (!input) {
            ADD_FAILURE() << input.error();
            return nullptr;
        }
        const auto opened = (*input)->open(controller_input_port(), "apc_mini_input", std::move(callback));
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*input);
    }

    static bool on_jack() { return RtMidiService::chosen_backend() == MidiBackend::Jack; }

    JackServer server_;
    RtMidiService service_;
    std::unique_ptr<VirtualController> apc_;
};

TEST_F(RtMidiServiceTest, ListsTheControllerUnderItsNameAndIdentifier) {
    start_controller();
    const midi::Port output = controller_output_port();
    const midi::Port input = controller_input_port();
    if (on_jack()) {
        // The full JACK port name is both.
        EXPECT_EQ(output, (midi::Port{"APC mini mk2:APC mini mk2 Control (playback)",
                                      "APC mini mk2:APC mini mk2 Control (playback)"}));
        EXPECT_EQ(input, (midi::Port{"APC mini mk2:APC mini mk2 Control (capture)",
                                     "APC mini mk2:APC mini mk2 Control (capture)"}));
    } else {
        // The sequencer address is cut off the name and becomes the identifier.
        EXPECT_EQ(output.name, "APC mini mk2:APC mini mk2 Control");
        EXPECT_EQ(input.name, "APC mini mk2:APC mini mk2 Control");
        // The sequencer hands out these numbers at run time, so only their form, such as "128:0",
        // can be checked.
        EXPECT_THAT(output.id, ::testing::MatchesRegex("[0-9]+:[0-9]+"));
        EXPECT_THAT(input.id, ::testing::MatchesRegex("[0-9]+:[0-9]+"));
    }
}

TEST_F(RtMidiServiceTest, SendsEveryByteInOrder) {
    VirtualController& apc = start_controller();
    auto output = open_output();
    ASSERT_TRUE(output);

    // What a connect and a full board look like on the wire: 80 LED-off
    // messages, then RGB messages of 32 records (264 bytes) each.
    std::vector<Bytes> messages;
    // The three loops give 64 + 8 + 8 = 80 messages, each a note-on with velocity 0.
    for (std::uint8_t address = 0; address < 64; ++address) messages.push_back({0x96, address, 0x00});
    for (std::uint8_t address = 0x64; address <= 0x6B; ++address) messages.push_back({0x90, address, 0x00});
    for (std::uint8_t address = 0x70; address <= 0x77; ++address) messages.push_back({0x90, address, 0x00});
    for (int half = 0; half < 2; ++half) {
        // MIDI data bytes carry 7 bits, so the length is split in two: 0x02, 0x00 is 2 * 128 + 0 =
        // 256, or 32 records of 8 bytes. With these 7 bytes in front and the closing 0xF7 the
        // message has 264.
        Bytes rgb{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x02, 0x00};  // 32 records, length 256
        for (int i = 0; i < 32; ++i) {
            const auto address = static_cast<std::uint8_t>(half * 32 + i);
            // A record is the address twice, then three colour values of two 7-bit bytes each:
            // 0x01 0x7F is 128 + 127 = 255 and 0x01 0x00 is 128. The middle value is the address,
            // so every record differs and a swapped or lost one would show; the second half starts
            // at address 32.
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

    // The count is checked first, so that a lost message is reported as a number before the full
    // comparison of contents and order.
    EXPECT_EQ(apc.wait_for_rx(messages.size()).size(), messages.size());
    EXPECT_EQ(apc.rx_messages(), messages);
    EXPECT_FALSE(apc.wait_for("undecoded", 0ms)) << "every message is one the controller understands";
}

TEST_F(RtMidiServiceTest, DeliversEachPressOnceOnTheConnectionsOwnThread) {
    VirtualController& apc = start_controller();
    Received received;
    auto input = open_input(received.callback());
    ASSERT_TRUE(input);

    // Commands name a row from the top and a column, while notes count from the bottom row: (7 -
    // row) * 8 + column. So 0 0 is 56 (0x38), 7 7 is 7, and 3 4 is 36 (0x24).
    apc.command("press 0 0");
    apc.command("release 7 7");
    apc.command("press 3 4 01");
    const std::vector<Bytes> expected{
        {0x90, 0x38, 0x7F},  // press, top-left pad
        {0x80, 0x07, 0x00},  // release, bottom-right pad
        {0x90, 0x24, 0x01},  // press with velocity 1, row 3 column 4
    };
    EXPECT_EQ(received.wait_for(expected.size()), expected);
    // Gives a duplicate time to arrive before the snapshot below is taken.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.wait_for(expected.size() + 1, 0ms), expected) << "each message arrives exactly once";

    const auto threads = received.threads();
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_TRUE(std::ranges::all_of(threads, [&](auto id) { return id == threads.front(); }))
        << "one thread delivers, so calls never overlap";
}

TEST_F(RtMidiServiceTest, KeepsMessagesThatArriveWhileTheHandlerIsBusy) {
    // A handler waits for locks and sends MIDI. Were it called on JACK's
    // process thread, a slow call would stall the client and lose the
    // messages of the cycles it missed.
    VirtualController& apc = start_controller();
    // `entered` tells the test that the handler is running, and `release` lets it go on.
    // Everything the handler refers to is declared before the input, so it is still there while
    // the input is being destroyed.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Received received;
    auto record = received.callback();
    std::atomic<bool> first{true};
    auto input = open_input([&](double time, std::span<const std::uint8_t> message) {
        // exchange() returns true only for the first call, so one message blocks and the rest pass
        // straight through. A second entered.set_value() would throw.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        // Recording comes after the wait, so the blocked message must still be first in the list
        // and the later ones must have queued behind it.
        record(time, message);
    });
    ASSERT_TRUE(input);
    // Lets the handler go however the test ends, before the input is destroyed.
    const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> let_go(&release, [](std::promise<void>* p) {
        // On the normal path the promise is already set by the time this runs, and setting it
        // again throws. The exception must stop here, as one leaving a destructor would end the
        // program.
        try {
            p->set_value();
        } catch (const std::future_error&) {
        }
    });

    apc.command("press 0 0");
    // The other presses are sent only once the handler is known to be blocked; otherwise they
    // might be delivered before it is busy and prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::vector<Bytes> expected{{0x90, 0x38, 0x7F}};
    for (int col = 1; col < 8; ++col) {
        apc.command("press 0 " + std::to_string(col));
        // Columns 1 to 7 of the top row are notes 0x39 to 0x3F.
        expected.push_back({0x90, static_cast<std::uint8_t>(0x38 + col), 0x7F});
    }
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(apc.wait_for("tx"));
    // Many process cycles go by while the handler is still busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * server_.period() * 1000 / JackServer::RATE));
    release.set_value();

    EXPECT_EQ(received.wait_for(expected.size()), expected);
}

// The messages to be dropped go first, then two that must pass. The whole list is compared, so any
// message that slipped through would show as an extra entry.
TEST_F(RtMidiServiceTest, FilterDropsSystemExclusiveTimingAndSensing) {
    VirtualController& apc = start_controller();
    Received received;
    auto input = open_input(received.callback());
    ASSERT_TRUE(input);

    apc.command("send F0 7E 00 06 02 47 4F 00 19 00 00 00 00 00 F7");  // identity reply
    apc.command("send F1 12");                                           // time code quarter frame
    apc.command("send F8");                                              // clock
    apc.command("send FE");                                              // active sensing
    apc.command("send B0 07 64");                                        // control change: passes
    apc.command("press 1 1");
    // The press went out last, so everything before it has been through the filter.
    const std::vector<Bytes> expected{{0xB0, 0x07, 0x64}, {0x90, 0x31, 0x7F}};
    EXPECT_EQ(received.wait_for(expected.size()), expected);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.wait_for(expected.size() + 1, 0ms), expected);
}

TEST_F(RtMidiServiceTest, UnpluggedControllerLeavesTheListingAndComesBack) {
    VirtualController& apc = start_controller();
    const midi::Port before = controller_output_port();
    // This client is created before the unplugging and kept throughout: its open() must first fail
    // with the stale port and then work with the new one, so a refused open must leave it usable.
    auto output = service_.create_output("apc_mini_output");
    ASSERT_TRUE(output);

    apc.command("unplug");
    ASSERT_TRUE(apc.wait_for("unplugged"));
    auto probe = service_.create_output("apc_mini_probe");
    ASSERT_TRUE(probe);
    EXPECT_THAT(apc_ports((*probe)->ports()), ::testing::IsEmpty());
    auto input_probe = service_.create_input("apc_mini_probe");
    ASSERT_TRUE(input_probe);
    EXPECT_THAT(apc_ports((*input_probe)->ports()), ::testing::IsEmpty());
    // A port remembered from an earlier listing may be gone by the time it is opened, and that
    // must come back as an error.
    EXPECT_EQ((*output)->open(before, "apc_mini_output"), std::unexpected(std::string("invalid port")));

    apc.command("replug");
    ASSERT_TRUE(apc.wait_for("ready"));
    const midi::Port after = controller_output_port();
    // Only the name has to survive a replug on both backends; the identifier is compared on JACK
    // alone.
    EXPECT_EQ(after.name, before.name);
    if (on_jack()) {
        EXPECT_EQ(after.id, before.id) << "JACK identifies a port by its name";
    }
    const auto opened = (*output)->open(after, "apc_mini_output");
    EXPECT_TRUE(opened) << opened.error();
}

// The input side is listed directly because controller_input_port() would record a failure when it
// finds no port.
TEST_F(RtMidiServiceTest, OutputOnlyControllerHasNoInputPort) {
    start_controller({"--output-only"});
    auto output = service_.create_output("apc_mini_probe");
    auto input = service_.create_input("apc_mini_probe");
    ASSERT_TRUE(output && input);
    EXPECT_EQ(apc_ports((*output)->ports()).size(), 1u);
    EXPECT_THAT(apc_ports((*input)->ports()), ::testing::IsEmpty());
}

TEST_F(RtMidiServiceTest, MisuseFailsInsteadOfQueueing) {
    start_controller();
    const midi::Port port = controller_output_port();
    const Bytes identity{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};

    auto unopened = service_.create_output("apc_mini_output");
    ASSERT_TRUE(unopened);
    EXPECT_EQ((*unopened)->send(identity), std::unexpected(std::string("port not open")));

    auto output = open_output();
    ASSERT_TRUE(output);
    // An open connection refuses a second open(), even to the same port.
    EXPECT_EQ(output->open(port, "apc_mini_output"), std::unexpected(std::string("port already open")));
    // An empty message is refused on an open port too; only the failure is checked, not its text.
    EXPECT_FALSE(output->send({}));

    auto input = service_.create_input("apc_mini_input");
    ASSERT_TRUE(input);
    // A port with neither name nor identifier matches nothing in the listing.
    EXPECT_EQ((*input)->open({std::nullopt, ""}, "apc_mini_input", [](double, auto) {}),
              std::unexpected(std::string("invalid port")));
}

TEST_F(RtMidiServiceTest, ClientsComeAndGoWithoutLeavingThreadsOrDescriptors) {
    VirtualController& apc = start_controller();
    // jackd now and then refuses a client whose name was in use a moment
    // before; the watcher meets that as a missed cycle. A refusal must not
    // leave anything behind either.
    int refused = 0;
    struct Case {
        const char* name;
        int rounds;
        std::function<void()> round;
    };
    const std::vector<Case> cases{
        {"probe output clients", 200,
         [&] {
             auto probe = service_.create_output("apc_mini_probe");
             // A refused client ends the round early. It is counted, not failed, and the totals
             // below still check that it left nothing behind.
             if (!probe) return (void)++refused;
             EXPECT_EQ(apc_ports((*probe)->ports()).size(), 1u);
         }},
        {"probe input clients", 50,
         [&] {
             auto probe = service_.create_input("apc_mini_probe");
             if (!probe) return (void)++refused;
             EXPECT_EQ(apc_ports((*probe)->ports()).size(), 1u);
         }},
        {"open connections", 20,
         [&] {
             // Declared before the input, so it is destroyed after it and no late callback can
             // reach a dead object.
             Received received;
             auto output = open_output();
             auto input = open_input(received.callback());
             // Inside a lambda this leaves only the current round; the HasFailure() test in the
             // loop below then stops the remaining ones.
             ASSERT_TRUE(output && input);
             EXPECT_TRUE(output->send(Bytes{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));
             apc.command("press 0 0");
             EXPECT_EQ(received.wait_for(1).size(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.round();  // the first round may set up what lasts for the process
        // Linux shows one entry per thread in this folder and one per open descriptor in the next,
        // so the counts cover whatever the libraries create as well.
        const int threads = testing::count_entries("/proc/self/task");
        const int descriptors = testing::count_entries("/proc/self/fd");
        for (int i = 0; i < c.rounds && !HasFailure(); ++i) c.round();
        // The counts must be equal at once, with no waiting, so destroying a client has to finish
        // its threads before it returns. A leak of one per round would add 200 in the first case.
        EXPECT_EQ(testing::count_entries("/proc/self/task"), threads);
        EXPECT_EQ(testing::count_entries("/proc/self/fd"), descriptors);
    }
    // Only the two probe cases count refusals: 201 + 51 = 252 rounds with the first ones, of which
    // at most 9 may be refused.
    EXPECT_LT(refused, 10) << "clients are refused only now and then";

    // JackUseExactName makes the call fail if the name is taken, where JACK would otherwise pick
    // another name and hide the leftover client. JackNoStartServer keeps it from launching a
    // server of its own.
    if (on_jack()) {
        // A client of that name is gone from the server only if the name is free.
        jack_client_t* client = jack_client_open("apc_mini_probe", JackOptions(JackNoStartServer | JackUseExactName), nullptr);
        EXPECT_NE(client, nullptr) << "a probe client is still registered with the server";
        if (client) jack_client_close(client);
    }
}

TEST_F(RtMidiServiceTest, NoCallbackRunsOnceTheInputIsDestroyed) {
    VirtualController& apc = start_controller();
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0}, late{0};
    auto input = open_input([&](double, std::span<const std::uint8_t>) {
        // Counted on entry, while `destroyed` is read after the sleep, so a call that outlasts the
        // destructor is caught as well as one that starts after it.
        ++calls;
        // Long enough that the destructor meets a call in flight.
        std::this_thread::sleep_for(1ms);
        if (destroyed) ++late;
    });
    ASSERT_TRUE(input);
    // At 1 ms or more per call, 300 messages keep the handler busy for at least 300 ms, so plenty
    // are still waiting when the input is destroyed after about 20.
    for (int i = 0; i < 300; ++i) apc.command(i % 2 ? "release 2 2" : "press 2 2");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(calls, 20);

    input.reset();
    // Set only after reset() has returned: calls that finish during the destructor are allowed,
    // and setting the flag earlier would count them as late.
    destroyed = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late, 0);
    EXPECT_LT(calls, 300) << "the input went while messages were still coming";
}

TEST_F(RtMidiServiceTest, ConnectionsFailOnceTheServerHasGone) {
    if (!on_jack()) GTEST_SKIP() << "the ALSA sequencer does not go away";
    VirtualController& apc = start_controller();
    auto output = open_output();
    ASSERT_TRUE(output);
    const Bytes identity{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    // Shows that the connection worked before the server stopped, so the later failure comes from
    // the shutdown.
    ASSERT_TRUE(output->send(identity));

    server_.stop();
    // RtMidi would queue these for a process cycle that never comes, and
    // then spin for ever once its queue is full.
    std::expected<void, std::string> sent;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The client may learn of the shutdown a little after stop() returns, so the first sends may
    // still succeed. The loop ends at the first error; if none comes within 10 seconds, `sent`
    // still holds a success and the comparison below fails.
    while ((sent = output->send(identity)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sent, std::unexpected(std::string("the JACK server has shut down")));
    EXPECT_THAT(output->ports(), ::testing::IsEmpty());
    // Creating a client without a server must give an error to return, in both directions, and
    // must neither throw nor hang.
    const auto new_output = service_.create_output("apc_mini_probe");
    ASSERT_FALSE(new_output);
    EXPECT_EQ(new_output.error(), "MidiOutJack::initialize: JACK server not running?");
    const auto new_input = service_.create_input("apc_mini_probe");
    ASSERT_FALSE(new_input);
    EXPECT_EQ(new_input.error(), "MidiInJack::initialize: JACK server not running?");
    // The virtual controller is a client of the same server and reports the loss itself.
    EXPECT_TRUE(apc.wait_for("error the JACK server has shut down"));
}

// Client creation on a machine without a sequencer or a JACK server, many
// times over, must not print a line: the watcher tries once a second.
TEST(RtMidiServiceQuiet, PrintsNothingWhenNoServerAnswers) {
    // The "threadsafe" style starts the test program afresh for the child process, where a bare
    // fork would copy a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs only in the child, so the changed environment variable does not reach the other tests.
    // The process id in the server's name makes it one that no running server should have.
    const auto create_clients = [] {
        ::setenv("JACK_DEFAULT_SERVER", ("prismdeck-absent-" + std::to_string(::getpid())).c_str(), 1);
        RtMidiService service;
        bool expected = true;
        for (int i = 0; i < 5; ++i) {
            auto output = service.create_output("apc_mini_probe");
            auto input = service.create_input("apc_mini_input");
            // The errors are checked only where JACK is the backend. With ALSA the clients may
            // well be created, and the test then asks only for silence.
            if (RtMidiService::chosen_backend() == MidiBackend::Jack)
                expected = expected && !output && !input &&
                           output.error() == "MidiOutJack::initialize: JACK server not running?";
        }
        // The exit code is how the child hands its result to the parent.
        std::exit(expected ? 0 : 1);
    };
    // The last argument is matched against what the child wrote to stderr, so a single line
    // printed there by any library fails the test.
    EXPECT_EXIT(create_clients(), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

}  // namespace
}  // namespace prismdeck
