// Another program on the MIDI service, as the tests of the "Prismdeck"
// client need one: it reads the "Pads" port and writes to the "Feedback"
// port. On the sequencer a client with one port subscribed both ways, read
// by a thread of its own; on JACK a client with an input port fed by "Pads"
// and an output port feeding "Feedback". Every message is stamped with
// CLOCK_MONOTONIC when it reaches the reader (on JACK, at the start of the
// reader's process cycle), comparable with the virtual controller's times.
#pragma once

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/deleter.hpp"
#include "platform/message_ring.hpp"

namespace prismdeck::testing {

class PadsReader {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Rx {
        double time;  // CLOCK_MONOTONIC seconds
        Bytes bytes;
    };
    // A reader that never reads lets its queue fill (on the sequencer; on
    // JACK a client's input is its own business and never pushes back).
    enum class Reads { All, Never };

    static constexpr const char* CLIENT = "Prismdeck";
    static constexpr const char* PADS = "Pads";
    static constexpr const char* FEEDBACK = "Feedback";

    explicit PadsReader(bool alsa, std::string name = "prismdeck_reader", Reads reads = Reads::All)
        : alsa_(alsa), name_(std::move(name)), reads_(reads) {
        if (alsa_)
            open_alsa();
        else
            open_jack();
    }

    ~PadsReader() {
        if (echo_.joinable()) {
            {
                std::scoped_lock lock(mutex_);
                echo_stop_ = true;
            }
            echo_wake_.notify_all();
            echo_.join();
        }
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (stop_fd_ >= 0) ::close(stop_fd_);
        if (jack_) {
            // libjack cancels the process thread wherever it is: let the
            // callback go quiet first, so that no cancel lands inside it.
            quiet_.store(true);
            for (int i = 0; i < 500 && quiet_cycles_.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            jack_deactivate(jack_.get());
            jack_.reset();
        }
    }

    PadsReader(const PadsReader&) = delete;
    PadsReader& operator=(const PadsReader&) = delete;

    // Empty once the client is up.
    const std::string& error() const { return error_; }

    // Waits for the Prismdeck client to be listed, then connects its Pads
    // port to us and, unless told not to, us to its Feedback port. (On JACK
    // a reader connected both ways makes a cycle in the graph, which the
    // server may run in either order: a message then waits for the next
    // cycle now and then.)
    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool feedback_too = true) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!find()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = "no client named Prismdeck with ports Pads and Feedback";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (alsa_) {
            if (snd_seq_connect_from(seq_.get(), port_, pads_.client, pads_.port) < 0 ||
                (feedback_too && snd_seq_connect_to(seq_.get(), port_, feedback_.client, feedback_.port) < 0)) {
                error_ = "cannot subscribe to Prismdeck's ports";
                return false;
            }
            return true;
        }
        const std::string pads = std::string(CLIENT) + ":" + PADS;
        const std::string feedback = std::string(CLIENT) + ":" + FEEDBACK;
        // The ports are listed a moment before their client is activated,
        // and JACK connects the ports of active clients only.
        const auto connected = [&](const char* from, const char* to) {
            const int r = jack_connect(jack_.get(), from, to);
            return r == 0 || r == EEXIST;
        };
        while (!connected(pads.c_str(), jack_port_name(in_)) ||
               (feedback_too && !connected(jack_port_name(out_), feedback.c_str()))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = "cannot connect to Prismdeck's ports";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return live(deadline, feedback_too);
    }

    // Connects Prismdeck's Pads port straight to its Feedback port, as a
    // patchbay would (aconnect Prismdeck:Pads Prismdeck:Feedback).
    bool loop_pads_to_feedback() {
        if (!find()) return false;
        if (alsa_) {
            snd_seq_port_subscribe_t* subscription = nullptr;
            snd_seq_port_subscribe_alloca(&subscription);
            const snd_seq_addr_t sender{static_cast<unsigned char>(pads_.client), static_cast<unsigned char>(pads_.port)};
            const snd_seq_addr_t dest{static_cast<unsigned char>(feedback_.client),
                                      static_cast<unsigned char>(feedback_.port)};
            snd_seq_port_subscribe_set_sender(subscription, &sender);
            snd_seq_port_subscribe_set_dest(subscription, &dest);
            return snd_seq_subscribe_port(seq_.get(), subscription) == 0;
        }
        const std::string pads = std::string(CLIENT) + ":" + PADS;
        const std::string feedback = std::string(CLIENT) + ":" + FEEDBACK;
        if (jack_connect(jack_.get(), pads.c_str(), feedback.c_str()) != 0) return false;
        jack_port_t* port = jack_port_by_name(jack_.get(), pads.c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (port != nullptr && jack_port_connected_to(port, feedback.c_str()) <= 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few cycles: the graph carries it
        return true;
    }

    // A host that sends every message it reads from Pads back to Feedback,
    // `delay` after it came (a loop through a slow program). Call once,
    // after connect().
    void echo_to_feedback(std::chrono::milliseconds delay) {
        echo_delay_ = delay;
        echoing_.store(true);
        echo_ = std::thread([this] { echo(); });
    }

    // Messages the echo has sent back so far.
    std::size_t echoed() const { return echoed_.load(); }

    // To the Feedback port.
    bool send(const Bytes& message) {
        std::scoped_lock lock(outbox_mutex_);
        if (alsa_) {
            snd_seq_event_t event;
            snd_seq_ev_clear(&event);
            snd_midi_event_reset_encode(encoder_.get());
            if (snd_midi_event_encode(encoder_.get(), message.data(), static_cast<long>(message.size()), &event) !=
                    static_cast<long>(message.size()) ||
                event.type == SND_SEQ_EVENT_NONE)
                return false;
            snd_seq_ev_set_source(&event, port_);
            snd_seq_ev_set_subs(&event);
            snd_seq_ev_set_direct(&event);
            return snd_seq_event_output_direct(seq_.get(), &event) >= 0;
        }
        return outbox_->push(0, message);
    }

    // Every message read since the last clear(), after waiting until there
    // are at least `count`.
    std::vector<Rx> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto got = received();
            if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::vector<Rx> received() {
        std::scoped_lock lock(mutex_);
        if (!alsa_) {
            while (const auto* message = inbox_->front()) {
                keep({message->timestamp, Bytes(message->view().begin(), message->view().end())});
                inbox_->pop();
            }
        }
        return received_;
    }

    std::vector<Bytes> messages() {
        std::vector<Bytes> bytes;
        for (auto& rx : received()) bytes.push_back(std::move(rx.bytes));
        return bytes;
    }

    void clear() {
        received();
        std::scoped_lock lock(mutex_);
        received_.clear();
    }

private:
    struct Address {
        int client = -1, port = -1;
    };

    static double now() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

    // Under mutex_.
    void keep(Rx rx) {
        if (echoing_.load()) {
            to_echo_.push_back(rx);
            echo_wake_.notify_all();
        }
        received_.push_back(std::move(rx));
    }

    // On JACK what came in waits in the inbox until someone asks for it: the
    // echo asks every millisecond.
    void echo() {
        for (;;) {
            if (!alsa_) received();
            std::vector<Rx> due;
            {
                std::unique_lock lock(mutex_);
                echo_wake_.wait_for(lock, std::chrono::milliseconds(1), [&] { return echo_stop_ || !to_echo_.empty(); });
                if (echo_stop_) return;
                due.swap(to_echo_);
            }
            for (const Rx& rx : due) {
                const auto at = std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(rx.time)) +
                    echo_delay_);
                {
                    std::unique_lock lock(mutex_);
                    if (echo_wake_.wait_until(lock, at, [&] { return echo_stop_; })) return;
                }
                send(rx.bytes);
                echoed_.fetch_add(1);
            }
        }
    }

    void open_alsa() {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
            error_ = "cannot open the sequencer";
            return;
        }
        seq_.reset(seq);
        snd_seq_set_client_name(seq, name_.c_str());
        port_ = snd_seq_create_simple_port(seq, "io",
                                           SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ |
                                               SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        snd_midi_event_t* coder = nullptr;
        if (port_ < 0 || snd_midi_event_new(16, &coder) < 0) {
            error_ = "cannot set up the sequencer client";
            return;
        }
        encoder_.reset(coder);
        if (snd_midi_event_new(16, &coder) < 0) {
            error_ = "cannot set up the sequencer client";
            return;
        }
        decoder_.reset(coder);
        snd_midi_event_no_status(decoder_.get(), 1);
        if (reads_ == Reads::Never) return;
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { read_alsa(); });
    }

    void read_alsa() {
        std::vector<pollfd> fds(1 + static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_.get(), POLLIN)));
        snd_seq_poll_descriptors(seq_.get(), fds.data() + 1, static_cast<unsigned>(fds.size() - 1), POLLIN);
        fds[0] = {stop_fd_, POLLIN, 0};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            const double time = now();
            for (;;) {
                snd_seq_event_t* event = nullptr;
                if (snd_seq_event_input(seq_.get(), &event) < 0 || event == nullptr) break;
                std::uint8_t bytes[16];
                const long size = snd_midi_event_decode(decoder_.get(), bytes, sizeof bytes, event);
                if (size <= 0) continue;
                std::scoped_lock lock(mutex_);
                keep({time, Bytes(bytes, bytes + size)});
            }
        }
    }

    void open_jack() {
        jack_.reset(jack_client_open(name_.c_str(), JackNoStartServer, nullptr));
        if (!jack_) {
            error_ = "cannot open a JACK client";
            return;
        }
        in_ = jack_port_register(jack_.get(), "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(jack_.get(), "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(jack_.get(), &PadsReader::process, this);
        if (in_ == nullptr || out_ == nullptr || jack_activate(jack_.get()) != 0) {
            error_ = "cannot set up the JACK client";
            jack_.reset();
        }
    }

    // The reader's realtime thread.
    static int process(jack_nframes_t frames, void* self) {
        auto& reader = *static_cast<PadsReader*>(self);
        void* out = jack_port_get_buffer(reader.out_, frames);
        jack_midi_clear_buffer(out);
        if (reader.quiet_.load()) {
            reader.quiet_cycles_.fetch_add(1);
            return 0;
        }
        while (const auto* message = reader.outbox_->front()) {
            if (jack_midi_event_write(out, 0, message->bytes.data(), message->size) != 0) break;
            reader.outbox_->pop();
        }
        if (reader.reads_ == Reads::Never) return 0;
        void* in = jack_port_get_buffer(reader.in_, frames);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        if (count == 0) return 0;
        const double time = now();
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0) reader.inbox_->push(time, {event.buffer, event.size});
        }
        return 0;
    }

    bool find() {
        if (alsa_) {
            snd_seq_client_info_t* client = nullptr;
            snd_seq_port_info_t* port = nullptr;
            snd_seq_client_info_alloca(&client);
            snd_seq_port_info_alloca(&port);
            snd_seq_client_info_set_client(client, -1);
            while (snd_seq_query_next_client(seq_.get(), client) >= 0) {
                if (std::string(snd_seq_client_info_get_name(client)) != CLIENT) continue;
                const int number = snd_seq_client_info_get_client(client);
                snd_seq_port_info_set_client(port, number);
                snd_seq_port_info_set_port(port, -1);
                Address pads, feedback;
                while (snd_seq_query_next_port(seq_.get(), port) >= 0) {
                    const std::string name = snd_seq_port_info_get_name(port);
                    if (name == PADS) pads = {number, snd_seq_port_info_get_port(port)};
                    if (name == FEEDBACK) feedback = {number, snd_seq_port_info_get_port(port)};
                }
                if (pads.port < 0 || feedback.port < 0) continue;
                pads_ = pads;
                feedback_ = feedback;
                return true;
            }
            return false;
        }
        return jack_ && jack_port_by_name(jack_.get(), (std::string(CLIENT) + ":" + PADS).c_str()) != nullptr &&
               jack_port_by_name(jack_.get(), (std::string(CLIENT) + ":" + FEEDBACK).c_str()) != nullptr;
    }

    // Both connections carried by the graph, for a few cycles.
    bool live(std::chrono::steady_clock::time_point deadline, bool feedback_too) {
        const std::string feedback = std::string(CLIENT) + ":" + FEEDBACK;
        const std::string pads = std::string(CLIENT) + ":" + PADS;
        while ((feedback_too && jack_port_connected_to(out_, feedback.c_str()) <= 0) ||
               jack_port_connected_to(in_, pads.c_str()) <= 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = "the connections did not go live";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    }

    const bool alsa_;
    const std::string name_;
    const Reads reads_;
    std::string error_;

    std::unique_ptr<snd_seq_t, Deleter<snd_seq_close>> seq_;
    std::unique_ptr<snd_midi_event_t, Deleter<snd_midi_event_free>> encoder_, decoder_;
    int port_ = -1;
    Address pads_, feedback_;
    int stop_fd_ = -1;
    std::thread thread_;

    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> jack_;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    std::atomic<bool> quiet_{false};
    std::atomic<int> quiet_cycles_{0};
    const std::unique_ptr<platform::MessageRing<1024, 16>> inbox_ = std::make_unique<platform::MessageRing<1024, 16>>();
    std::mutex outbox_mutex_;  // one sender at a time: the test and the echo; guards the encoder and the outbox
    const std::unique_ptr<platform::MessageRing<256, 16>> outbox_ = std::make_unique<platform::MessageRing<256, 16>>();

    std::mutex mutex_;  // guards the four below and the inbox's consumer side
    std::vector<Rx> received_;
    std::vector<Rx> to_echo_;  // read but not yet sent back
    bool echo_stop_ = false;
    std::condition_variable echo_wake_;

    std::atomic<bool> echoing_{false};
    std::chrono::milliseconds echo_delay_{0};
    std::atomic<std::size_t> echoed_{0};
    std::thread echo_;
};

}  // namespace prismdeck::testing
