// A stand-in for the APC mini mk2, for tests and for anyone without the
// hardware. It registers ports named like the device on the MIDI service the
// app uses (the ALSA sequencer where it opens, otherwise JACK), keeps
// the LED state the app sends, and plays pad presses: from the keyboard in a
// terminal, or from commands on standard input.
//
// Scripted mode (--script, or whenever standard input is not a terminal)
// reads one command a line; row and column are decimal, bytes and velocities
// hexadecimal:
//   press R C [VEL]   note-on 90 for board row R, column C (VEL defaults to 7F)
//   release R C       note-off 80 for the same pad
//   send HH HH ...    any bytes
//   unplug, replug    take the ports away / register them again
//   dump              "pads" and 64 RRGGBB from the top-left pad, row by row;
//                     "buttons" and 16 0/1, track buttons then scene buttons
//   quit
// and writes one line per event, flushed at once:
//   ready | unplugged | rx <t> <HEX> | tx <t> <HEX> | undecoded <HEX> | error <text>
// where <t> is CLOCK_MONOTONIC in seconds, so that a test on the same machine
// can compare times.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/abandon.hpp"
#include "platform/message_ring.hpp"
#include "core/deleter.hpp"

namespace {

using prismdeck::Deleter;
using prismdeck::platform::MessageRing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view USAGE =
    "usage: prismdeck-virtual-apc [--script] [--output-only] [--client NAME] [--port NAME]\n"
    "  --script       read commands from standard input (the default when it is not a terminal)\n"
    "  --output-only  register only the port the app sends LED messages to\n"
    "  --client NAME  client name (default \"APC mini mk2\")\n"
    "  --port NAME    port name (default \"APC mini mk2 Control\")\n";

struct Options {
    bool script = false;
    bool output_only = false;
    std::string client = "APC mini mk2";
    std::string port = "APC mini mk2 Control";
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            std::exit(0);
        } else if (arg == "--script") {
            options.script = true;
        } else if (arg == "--output-only") {
            options.output_only = true;
        } else if ((arg == "--client" || arg == "--port") && i + 1 < argc) {
            (arg == "--client" ? options.client : options.port) = argv[++i];
        } else {
            return std::unexpected("unknown or incomplete option: " + std::string(arg));
        }
    }
    if (options.client.empty() || options.port.empty()) return std::unexpected("names must not be empty");
    return options;
}

double monotonic_seconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string stamp(double seconds) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.6f", seconds);
    return text.data();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xF];
    }
    return text;
}

std::string rrggbb(std::uint32_t color) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%06X", color & 0xFFFFFFu);
    return text.data();
}

constexpr int GRID = 8;

constexpr std::uint8_t pad_address(int row, int col) { return static_cast<std::uint8_t>((7 - row) * GRID + col); }

struct LedState {
    std::array<std::uint32_t, 64> pads{};  // by LED address, 0xRRGGBB
    std::array<bool, 16> buttons{};        // track buttons 0x64..0x6B, then scene buttons 0x70..0x77
};

std::optional<std::size_t> button_index(std::uint8_t address) {
    if (address >= 0x64 && address <= 0x6B) return address - 0x64;
    if (address >= 0x70 && address <= 0x77) return 8 + (address - 0x70);
    return std::nullopt;
}

// F0 47 7F 4F 24 lenH lenL, then records of eight bytes (first and last
// address of a range, then red, green and blue as a high bit and seven low
// bits), then F7. Nothing is applied unless the whole message is well formed.
bool apply_rgb(LedState& state, std::span<const std::uint8_t> m) {
    static constexpr std::array<std::uint8_t, 5> HEADER{0xF0, 0x47, 0x7F, 0x4F, 0x24};
    if (m.size() < HEADER.size() + 3 || !std::equal(HEADER.begin(), HEADER.end(), m.begin()) || m.back() != 0xF7)
        return false;
    if (m[5] > 0x7F || m[6] > 0x7F) return false;
    const std::size_t length = static_cast<std::size_t>(m[5]) << 7 | m[6];
    if (length == 0 || length % 8 != 0 || m.size() != 7 + length + 1) return false;
    const auto records = m.subspan(7, length);
    if (std::ranges::any_of(records, [](std::uint8_t b) { return b > 0x7F; })) return false;
    for (std::size_t at = 0; at < length; at += 8) {
        const auto r = records.subspan(at, 8);
        if (r[0] > r[1] || r[1] >= 64 || r[2] > 1 || r[4] > 1 || r[6] > 1) return false;
    }
    for (std::size_t at = 0; at < length; at += 8) {
        const auto r = records.subspan(at, 8);
        const std::uint32_t red = r[2] << 7 | r[3], green = r[4] << 7 | r[5], blue = r[6] << 7 | r[7];
        for (int address = r[0]; address <= r[1]; ++address) state.pads[address] = red << 16 | green << 8 | blue;
    }
    return true;
}

// One message from the app. False, with the state untouched, for anything the
// stand-in does not model.
bool apply(LedState& state, std::span<const std::uint8_t> m) {
    if (m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[1] <= 0x7F && m[2] <= 0x7F) {
        if (m[1] < 64) {
            // Velocity picks a colour from the device's palette, which is not
            // modelled; only "off" is understood, on any channel.
            if (m[2] != 0) return false;
            state.pads[m[1]] = 0;
            return true;
        }
        const auto button = button_index(m[1]);
        if (!button || m[0] != 0x90 || m[2] > 2) return false;
        state.buttons[*button] = m[2] != 0;  // 1 on, 2 blinking
        return true;
    }
    // The identity request: understood, and like the app we ignore replies.
    if (m.size() == 6 && m[0] == 0xF0 && m[1] == 0x7E && m[2] <= 0x7F && m[3] == 0x06 && m[4] == 0x01 && m[5] == 0xF7)
        return true;
    return apply_rgb(state, m);
}

std::string pads_line(const LedState& leds) {
    std::string line = "pads";
    for (int row = 0; row < GRID; ++row)
        for (int col = 0; col < GRID; ++col) {
            line += ' ';
            line += rrggbb(leds.pads[pad_address(row, col)]);
        }
    return line;
}

std::string buttons_line(const LedState& leds) {
    std::string line = "buttons";
    for (const bool on : leds.buttons) line += on ? " 1" : " 0";
    return line;
}

// Scripted: every line goes to standard output at once. On screen: the last
// lines are kept for drawing and the screen is asked to redraw.
class Log {
public:
    explicit Log(std::function<void()> on_screen_change = {}) : on_screen_change_(std::move(on_screen_change)) {}

    void line(std::string text) { lines({std::move(text)}); }

    // Written together, with no other thread's line in between.
    void lines(std::vector<std::string> texts) {
        {
            std::lock_guard lock(mutex_);
            for (auto& text : texts) {
                if (!on_screen_change_) {
                    std::fwrite(text.data(), 1, text.size(), stdout);
                    std::fputc('\n', stdout);
                } else {
                    recent_.push_back(std::move(text));
                    if (recent_.size() > KEPT) recent_.pop_front();
                }
            }
            if (!on_screen_change_) std::fflush(stdout);
        }
        if (on_screen_change_) on_screen_change_();
    }

    std::vector<std::string> recent() const {
        std::lock_guard lock(mutex_);
        return {recent_.begin(), recent_.end()};
    }

private:
    static constexpr std::size_t KEPT = 64;
    const std::function<void()> on_screen_change_;
    mutable std::mutex mutex_;  // guards recent_ and the writes to standard output
    std::deque<std::string> recent_;
};

// Messages from the service's thread (JACK's process thread, or the ALSA
// thread) to the receiver thread, which decodes and logs them.
struct Inbox {
    MessageRing<256, 1024> ring;
    std::counting_semaphore<> ready{0};
    std::atomic<unsigned> dropped{0};
    std::atomic<bool> server_gone{false};
    std::atomic<bool> stopping{false};

    void push(double timestamp, std::span<const std::uint8_t> message) noexcept {
        if (!ring.push(timestamp, message)) dropped.fetch_add(1, std::memory_order_relaxed);
        ready.release();
    }
    void wake() noexcept { ready.release(); }
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::expected<void, std::string> plug() = 0;
    virtual void unplug() = 0;
    virtual bool alive() const = 0;
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
    // The port names, for the screen.
    virtual std::string describe() const = 0;
};

// One JACK client with two ports, as close to the hardware as JACK gets. The
// suffixes follow the bridge that brings hardware MIDI ports into JACK:
// "(playback)" receives what the app plays to the device, "(capture)" carries
// what the device sends.
class JackDevice final : public Device {
public:
    JackDevice(const Options& options, Inbox& inbox) : options_(options), inbox_(inbox) {}
    ~JackDevice() override { unplug(); }

    std::expected<void, std::string> plug() override {
        unplug();
        client_.reset(jack_client_open(options_.client.c_str(), JackNoStartServer, nullptr));
        if (!client_) return std::unexpected("no JACK server answers");
        gone_.store(false);
        quiet_.store(false);
        cycles_.store(0);
        outbox_->clear();  // the client that would drain it is gone
        jack_set_process_callback(client_.get(), &JackDevice::process, this);
        jack_on_shutdown(client_.get(), &JackDevice::shutdown, this);
        if (jack_activate(client_.get()) != 0) {
            unplug();
            return std::unexpected("cannot activate the JACK client");
        }
        // The ports come once the client has run a few cycles, as a bridge's
        // ports for a plugged-in device appear on a client that has long
        // been running. A client is often late in its first cycles, and a
        // late client's input of a cycle is lost: what the app sends to a
        // port the moment it appears must reach the device.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (cycles_.load() < WARM_CYCLES && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jack_port_t* from_app = jack_port_register(client_.get(), (options_.port + " (playback)").c_str(),
                                                   JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_port_t* to_app = nullptr;
        if (!options_.output_only)
            to_app = jack_port_register(client_.get(), (options_.port + " (capture)").c_str(), JACK_DEFAULT_MIDI_TYPE,
                                        JackPortIsOutput, 0);
        if (!from_app || (!options_.output_only && !to_app)) {
            unplug();
            return std::unexpected("cannot register the JACK ports");
        }
        to_app_.store(to_app, std::memory_order_release);
        from_app_.store(from_app, std::memory_order_release);
        return {};
    }

    void unplug() override {
        // libjack stops the process thread by cancelling it wherever it is:
        // let the callback in flight finish and the next ones do nothing.
        if (client_ && !gone_.load()) {
            quiet_.store(true);
            const int seen = cycles_.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (cycles_.load() <= seen && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Closing unregisters the ports and waits for the process thread. A
        // client whose server has gone is not touched again: libjack may
        // already have freed it.
        if (gone_.load()) prismdeck::platform::abandon(client_);
        client_.reset();
        from_app_.store(nullptr);
        to_app_.store(nullptr);
    }

    bool alive() const override { return client_ && !gone_.load(); }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (!alive()) return std::unexpected("unplugged");
        if (!to_app_.load()) return std::unexpected("output-only: no port to send on");
        if (message.empty()) return std::unexpected("nothing to send");
        if (!outbox_->push(0, message)) return std::unexpected("send queue full or message too long");
        return {};
    }

    std::string describe() const override {
        const std::string base = options_.client + ":" + options_.port;
        return "JACK, " + base + " (playback)" + (options_.output_only ? "" : ", " + base + " (capture)");
    }

private:
    // JACK's realtime thread: copies and queues, nothing else.
    // Not noexcept: libjack stops this thread by cancelling it, and the
    // forced unwind of a cancel must be able to pass through.
    static int process(jack_nframes_t frames, void* self) {
        auto& device = *static_cast<JackDevice*>(self);
        device.cycles_.fetch_add(1, std::memory_order_release);
        if (device.quiet_.load(std::memory_order_acquire)) {
            // Nothing goes out, and what went out last cycle is not sent again.
            if (jack_port_t* to_app = device.to_app_.load(std::memory_order_acquire))
                jack_midi_clear_buffer(jack_port_get_buffer(to_app, frames));
            return 0;
        }
        jack_port_t* from_app = device.from_app_.load(std::memory_order_acquire);
        if (from_app == nullptr) return 0;  // not registered yet
        void* in = jack_port_get_buffer(from_app, frames);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        if (count > 0) {
            const double now = monotonic_seconds();
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in, i) == 0 && event.size > 0)
                    device.inbox_.push(now, {event.buffer, event.size});
            }
        }
        if (jack_port_t* to_app = device.to_app_.load(std::memory_order_acquire)) {
            void* out = jack_port_get_buffer(to_app, frames);
            jack_midi_clear_buffer(out);
            while (const auto* message = device.outbox_->front()) {
                // A full port buffer keeps the rest for the next cycle.
                if (jack_midi_event_write(out, 0, message->bytes.data(), message->size) != 0) break;
                device.outbox_->pop();
            }
        }
        return 0;
    }

    // Runs like a signal handler: flags only.
    static void shutdown(void* self) noexcept {
        auto& device = *static_cast<JackDevice*>(self);
        device.gone_.store(true);
        device.inbox_.server_gone.store(true);
        device.inbox_.wake();
    }

    const Options options_;
    Inbox& inbox_;
    // Filled by the command thread, drained by the process thread.
    const std::unique_ptr<MessageRing<64, 1024>> outbox_ = std::make_unique<MessageRing<64, 1024>>();
    std::atomic<bool> gone_{false};
    static constexpr int WARM_CYCLES = 8;
    std::atomic<int> cycles_{0};  // process cycles run by the current client
    std::atomic<bool> quiet_{false};  // set before the client closes
    // Registered once the client runs; the process callback skips what is
    // not there yet.
    std::atomic<jack_port_t*> from_app_{nullptr};
    std::atomic<jack_port_t*> to_app_{nullptr};
    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> client_;
};

// One sequencer client of the device's name with one port that goes both
// ways, as the hardware has. Unplugging deletes the client, so that the
// sequencer announces the port's and the client's exit as it does when the
// USB device goes; plugging in again usually gets the same client number
// back, as a replugged device does.
class AlsaDevice final : public Device {
public:
    AlsaDevice(const Options& options, Inbox& inbox) : options_(options), inbox_(inbox) {}
    ~AlsaDevice() override { unplug(); }

    std::expected<void, std::string> plug() override {
        unplug();
        snd_seq_t* raw = nullptr;
        if (const int r = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); r < 0)
            return std::unexpected(std::string("cannot open the sequencer: ") + snd_strerror(r));
        Sequencer seq(raw);
        snd_seq_set_client_name(seq.get(), options_.client.c_str());
        unsigned caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        if (!options_.output_only) caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        port_ = snd_seq_create_simple_port(seq.get(), options_.port.c_str(), caps,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
        if (port_ < 0) return std::unexpected(std::string("cannot create the port: ") + snd_strerror(port_));
        snd_midi_event_t* coder = nullptr;
        if (snd_midi_event_new(1024, &coder) < 0) return std::unexpected("cannot make a MIDI coder");
        coder_.reset(coder);
        snd_midi_event_no_status(coder, 1);
        stop_ = eventfd(0, EFD_CLOEXEC);
        seq_ = std::move(seq);
        receiver_ = std::thread([this] { receive(); });
        return {};
    }

    void unplug() override {
        if (receiver_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            receiver_.join();
        }
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
        seq_.reset();
    }

    bool alive() const override { return seq_ != nullptr; }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (!alive()) return std::unexpected("unplugged");
        if (options_.output_only) return std::unexpected("output-only: no port to send on");
        if (message.empty()) return std::unexpected("nothing to send");
        std::lock_guard lock(mutex_);
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_midi_event_reset_encode(coder_.get());
        const long used = snd_midi_event_encode(coder_.get(), message.data(), static_cast<long>(message.size()), &event);
        if (used != static_cast<long>(message.size()) || event.type == SND_SEQ_EVENT_NONE)
            return std::unexpected("not one complete MIDI message");
        snd_seq_ev_set_source(&event, port_);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        if (const int r = snd_seq_event_output_direct(seq_.get(), &event); r < 0)
            return std::unexpected(std::string("send failed: ") + snd_strerror(r));
        return {};
    }

    std::string describe() const override {
        return "ALSA sequencer, " + options_.client + ":" + options_.port +
               (options_.output_only ? " (input only)" : " (both ways)");
    }

private:
    using Sequencer = std::unique_ptr<snd_seq_t, Deleter<snd_seq_close>>;

    void receive() {
        std::vector<pollfd> fds(1);
        {
            std::lock_guard lock(mutex_);
            const int count = snd_seq_poll_descriptors_count(seq_.get(), POLLIN);
            fds.resize(static_cast<std::size_t>(count) + 1);
            snd_seq_poll_descriptors(seq_.get(), fds.data() + 1, static_cast<unsigned>(count), POLLIN);
        }
        fds[0] = {stop_, POLLIN, 0};
        std::vector<std::uint8_t> bytes(1024);
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            std::lock_guard lock(mutex_);
            for (;;) {
                snd_seq_event_t* event = nullptr;
                const int r = snd_seq_event_input(seq_.get(), &event);
                if (r == -ENOSPC) {
                    inbox_.dropped.fetch_add(1);
                    continue;
                }
                if (r < 0 || event == nullptr) break;
                const long size = snd_midi_event_decode(coder_.get(), bytes.data(), static_cast<long>(bytes.size()), event);
                if (size > 0) inbox_.push(monotonic_seconds(), {bytes.data(), static_cast<std::size_t>(size)});
            }
        }
    }

    const Options options_;
    Inbox& inbox_;
    std::mutex mutex_;  // guards the client and its coder between the command and receiver threads
    Sequencer seq_;
    std::unique_ptr<snd_midi_event_t, Deleter<snd_midi_event_free>> coder_;
    int port_ = -1;
    int stop_ = -1;
    std::thread receiver_;
};

// The sequencer where it opens, as the app decides; otherwise JACK. Both
// libraries stay quiet about what is missing.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

bool sequencer_available() {
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
    snd_seq_close(seq);
    return true;
}

// The device, its LED state and the thread that decodes what arrives. Plug,
// unplug and send are called from one thread, the command thread.
class Controller {
public:
    Controller(const Options& options, Log& log) : log_(log) {
        if (sequencer_available())
            device_ = std::make_unique<AlsaDevice>(options, *inbox_);
        else
            device_ = std::make_unique<JackDevice>(options, *inbox_);
        receiver_ = std::thread([this] { receive(); });
    }

    ~Controller() {
        device_->unplug();
        inbox_->stopping.store(true);
        inbox_->wake();
        receiver_.join();
    }

    std::expected<void, std::string> plug() {
        if (device_->alive()) return std::unexpected("already plugged");
        return device_->plug();
    }

    std::expected<void, std::string> unplug() {
        if (!device_->alive()) return std::unexpected("already unplugged");
        device_->unplug();
        return {};
    }

    bool plugged() const { return device_->alive(); }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) {
        auto sent = device_->send(message);
        if (sent) log_.line("tx " + stamp(monotonic_seconds()) + " " + hex(message));
        return sent;
    }

    LedState leds() const {
        std::lock_guard lock(leds_mutex_);
        return leds_;
    }

    std::string describe() const { return device_->describe(); }

private:
    void receive() {
        for (;;) {
            inbox_->ready.acquire();
            if (inbox_->stopping.load()) return;
            if (const unsigned dropped = inbox_->dropped.exchange(0))
                log_.line("error dropped " + std::to_string(dropped) + " incoming message(s)");
            if (inbox_->server_gone.exchange(false)) log_.line("error the JACK server has shut down");
            while (const auto* message = inbox_->ring.front()) {
                const auto bytes = message->view();
                bool decoded = false;
                {
                    std::lock_guard lock(leds_mutex_);
                    decoded = apply(leds_, bytes);
                }
                std::vector<std::string> lines{"rx " + stamp(message->timestamp) + " " + hex(bytes)};
                if (!decoded) lines.push_back("undecoded " + hex(bytes));
                log_.lines(std::move(lines));
                inbox_->ring.pop();
            }
        }
    }

    Log& log_;
    const std::unique_ptr<Inbox> inbox_ = std::make_unique<Inbox>();
    std::unique_ptr<Device> device_;
    mutable std::mutex leds_mutex_;  // guards leds_
    LedState leds_;
    std::thread receiver_;
};

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::optional<unsigned> number(std::string_view text, int base, unsigned max) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Carries out one scripted command. False for quit.
bool run_command(Controller& controller, Log& log, std::string_view line) {
    const auto words = words_of(line);
    if (words.empty() || words[0].starts_with('#')) return true;
    const std::string_view command = words[0];
    const auto fail = [&](std::string text) { log.line("error " + std::move(text)); };
    const auto report = [&](const std::expected<void, std::string>& result) {
        if (!result) fail(result.error());
    };

    if (command == "press" || command == "release") {
        const bool press = command == "press";
        const std::size_t arguments = words.size() - 1;
        const auto row = arguments >= 2 ? number(words[1], 10, 7) : std::nullopt;
        const auto col = arguments >= 2 ? number(words[2], 10, 7) : std::nullopt;
        const auto velocity = press && arguments == 3 ? number(words[3], 16, 0x7F) : std::optional<unsigned>(0x7F);
        if (!row || !col || !velocity || arguments > (press ? 3u : 2u)) {
            fail(press ? "usage: press ROW COL [VEL], ROW and COL 0-7, VEL hex 00-7F" : "usage: release ROW COL, 0-7");
            return true;
        }
        const std::uint8_t address = pad_address(static_cast<int>(*row), static_cast<int>(*col));
        const Bytes message = press ? Bytes{0x90, address, static_cast<std::uint8_t>(*velocity)}
                                    : Bytes{0x80, address, 0x00};
        report(controller.send(message));
    } else if (command == "send") {
        Bytes message;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto byte = words[i].size() <= 2 ? number(words[i], 16, 0xFF) : std::nullopt;
            if (!byte) {
                fail("usage: send HH HH ..., bytes in hex");
                return true;
            }
            message.push_back(static_cast<std::uint8_t>(*byte));
        }
        if (message.empty()) {
            fail("usage: send HH HH ..., bytes in hex");
            return true;
        }
        report(controller.send(message));
    } else if (command == "unplug" || command == "replug") {
        const bool unplug = command == "unplug";
        const auto result = unplug ? controller.unplug() : controller.plug();
        if (result)
            log.line(unplug ? "unplugged" : "ready");
        else
            fail(result.error());
    } else if (command == "dump") {
        const LedState leds = controller.leds();
        log.lines({pads_line(leds), buttons_line(leds)});
    } else if (command == "quit") {
        return false;
    } else {
        fail("unknown command: " + std::string(command));
    }
    return true;
}

int run_script(const Options& options) {
    Log log;
    Controller controller(options, log);
    const auto plugged = controller.plug();
    log.line(plugged ? "ready" : "error " + plugged.error());
    std::string line;
    while (std::getline(std::cin, line))
        if (!run_command(controller, log, line)) break;
    return 0;
}

// Set from signal handlers: the interactive loop ends and restores the terminal.
volatile std::sig_atomic_t quit_requested = 0;
int wake_fd = -1;

void request_quit(int) {
    quit_requested = 1;
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
}

void write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Keys one at a time without echo, on the alternate screen without a cursor;
// everything is put back on destruction.
class RawTerminal {
public:
    RawTerminal() {
        tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        write_all("\x1b[?1049h\x1b[?25l\x1b[2J");
    }
    ~RawTerminal() {
        write_all("\x1b[0m\x1b[?25h\x1b[?1049l");
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
};

struct Screen {
    int row = 0, col = 0;                // the cursor
    std::set<std::pair<int, int>> held;  // pads pressed and not yet released
};

std::string background(std::uint32_t color) {
    return "\x1b[48;2;" + std::to_string(color >> 16 & 0xFF) + ";" + std::to_string(color >> 8 & 0xFF) + ";" +
           std::to_string(color & 0xFF) + "m";
}

std::string draw(const Controller& controller, const Screen& screen, const std::vector<std::string>& log) {
    winsize size{};
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
    const std::size_t width = sized ? size.ws_col : 80;
    const std::size_t height = sized ? size.ws_row : 24;
    const LedState leds = controller.leds();
    const auto fit = [&](std::string text) {
        if (text.size() > width) text.resize(width);
        return text + "\x1b[K\n";
    };

    std::string out = "\x1b[H";
    out += fit(" Virtual APC mini mk2 - " + std::string(controller.plugged() ? "plugged in" : "UNPLUGGED"));
    out += fit(" " + controller.describe());
    out += "\x1b[K\n";
    for (int row = 0; row < GRID; ++row) {
        out += "  ";
        for (int col = 0; col < GRID; ++col) {
            const std::uint32_t color = leds.pads[pad_address(row, col)];
            const int luma = (299 * (color >> 16 & 0xFF) + 587 * (color >> 8 & 0xFF) + 114 * (color & 0xFF)) / 1000;
            const bool cursor = row == screen.row && col == screen.col;
            const bool held = screen.held.contains({row, col});
            out += background(color) + (luma > 110 ? "\x1b[30m" : "\x1b[97m");
            out += cursor ? (held ? "[##]" : "[  ]") : (held ? " ## " : "    ");
            out += "\x1b[0m ";
        }
        // The scene buttons sit to the right of the pad rows.
        out += leds.buttons[8 + static_cast<std::size_t>(row)] ? " \x1b[32m●\x1b[0m" : " \x1b[90m○\x1b[0m";
        out += "\x1b[K\n";
    }
    out += "  ";
    for (std::size_t track = 0; track < 8; ++track) out += leds.buttons[track] ? " \x1b[31m●\x1b[0m   " : " \x1b[90m○\x1b[0m   ";
    out += "\x1b[K\n\x1b[K\n";
    out += fit(" arrows/hjkl move   space press, space again release   enter tap   u unplug/replug   q quit");
    std::string held = " held:";
    for (const auto& [row, col] : screen.held) held += " " + std::to_string(row) + "," + std::to_string(col);
    out += fit(screen.held.empty() ? " held: none" : held);
    out += "\x1b[K\n";
    const std::size_t used = 16;
    const std::size_t room = height > used + 1 ? height - used - 1 : 0;
    const std::size_t first = log.size() > room ? log.size() - room : 0;
    for (std::size_t i = first; i < log.size(); ++i) out += fit(" " + log[i]);
    out += "\x1b[J";
    return out;
}

int run_interactive(const Options& options) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        std::perror("eventfd");
        return 1;
    }
    struct sigaction action{};
    action.sa_handler = &request_quit;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

    RawTerminal terminal;
    Log log([] {
        const std::uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    });
    Controller controller(options, log);
    Screen screen;
    const auto plugged = controller.plug();
    log.line(plugged ? "ready" : "error " + plugged.error());

    const auto press = [&](int row, int col, bool down) {
        const std::uint8_t address = pad_address(row, col);
        const auto sent = controller.send(down ? Bytes{0x90, address, 0x7F} : Bytes{0x80, address, 0x00});
        if (!sent) log.line("error " + sent.error());
        return sent.has_value();
    };

    bool running = true;
    while (running && !quit_requested) {
        write_all(draw(controller, screen, log.recent()));
        std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) continue;  // a signal
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(wake_fd, &count, sizeof count);
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        std::array<char, 64> keys{};
        const ssize_t n = read(STDIN_FILENO, keys.data(), keys.size());
        if (n <= 0) break;
        const std::string_view input(keys.data(), static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < input.size() && running; ++i) {
            char key = input[i];
            // Arrow keys arrive as ESC [ A..D; they move like k j l h.
            if (key == '\x1b' && i + 2 < input.size() && input[i + 1] == '[') {
                const auto arrow = std::string_view("ABCD").find(input[i + 2]);
                key = arrow == std::string_view::npos ? '\0' : "kjlh"[arrow];
                i += 2;
            }
            switch (key) {
            case 'k': screen.row = std::max(0, screen.row - 1); break;
            case 'j': screen.row = std::min(GRID - 1, screen.row + 1); break;
            case 'h': screen.col = std::max(0, screen.col - 1); break;
            case 'l': screen.col = std::min(GRID - 1, screen.col + 1); break;
            case ' ': {
                // Terminals send no key-up: a second press of the key releases.
                const std::pair pad{screen.row, screen.col};
                const bool down = !screen.held.contains(pad);
                if (!press(pad.first, pad.second, down)) break;
                if (down)
                    screen.held.insert(pad);
                else
                    screen.held.erase(pad);
                break;
            }
            case '\r':
            case '\n':
                if (press(screen.row, screen.col, true)) press(screen.row, screen.col, false);
                break;
            case 'u': {
                const auto result = controller.plugged() ? controller.unplug() : controller.plug();
                if (!result)
                    log.line("error " + result.error());
                else
                    log.line(controller.plugged() ? "ready" : "unplugged");
                if (!controller.plugged()) screen.held.clear();
                break;
            }
            case 'q':
                running = false;
                break;
            default:
                break;
            }
        }
    }
    // Let go of what is still held, as hands leaving the device would.
    if (controller.plugged())
        for (const auto& [row, col] : screen.held) press(row, col, false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "prismdeck-virtual-apc: %s\n%.*s", options.error().c_str(),
                     static_cast<int>(USAGE.size()), USAGE.data());
        return 2;
    }
    if (options->script || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return run_script(*options);
    return run_interactive(*options);
}
