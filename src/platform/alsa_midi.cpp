#include "platform/alsa_midi.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "core/deleter.hpp"
#include "platform/rawmidi_room.hpp"

namespace prismdeck::platform {
namespace {

using Sequencer = std::unique_ptr<snd_seq_t, Deleter<snd_seq_close>>;
using Coder = std::unique_ptr<snd_midi_event_t, Deleter<snd_midi_event_free>>;

struct Address {
    int client = -1, port = -1;
    auto operator<=>(const Address&) const = default;
};

// What the watch client knows of a port that exists.
struct Known {
    std::uint64_t appearance = 0;
    // Its start has been announced. A port that was listed first takes the
    // announcement that comes after as news of itself.
    bool announced = false;
};

constexpr unsigned PORT_TYPE = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

std::string failure(const char* what, int code) { return std::string(what) + ": " + snd_strerror(code); }

std::string address_text(Address a) { return std::to_string(a.client) + ":" + std::to_string(a.port); }

std::optional<Address> parse_address(const std::string& id) {
    Address a;
    const char* end = id.data() + id.size();
    auto [colon, e1] = std::from_chars(id.data(), end, a.client);
    if (e1 != std::errc{} || colon == end || *colon != ':') return std::nullopt;
    auto [rest, e2] = std::from_chars(colon + 1, end, a.port);
    if (e2 != std::errc{} || rest != end) return std::nullopt;
    return a;
}

// A sequencer client named `name`.
std::expected<Sequencer, std::string> open_sequencer(const std::string& name, int streams, int mode) {
    snd_seq_t* raw = nullptr;
    if (const int r = snd_seq_open(&raw, "default", streams, mode); r < 0)
        return std::unexpected(failure("cannot open the ALSA sequencer", r));
    Sequencer seq(raw);
    if (const int r = snd_seq_set_client_name(seq.get(), name.c_str()); r < 0)
        return std::unexpected(failure("cannot name the sequencer client", r));
    return seq;
}

std::expected<int, std::string> add_port(snd_seq_t* seq, const std::string& name, unsigned caps) {
    const int port = snd_seq_create_simple_port(seq, name.c_str(), caps, PORT_TYPE);
    if (port < 0) return std::unexpected(failure("cannot create the sequencer port", port));
    return port;
}

// A sequencer client named `name` with one port of the same name.
std::expected<std::pair<Sequencer, int>, std::string> open_client(const std::string& name, int streams, int mode,
                                                                   unsigned caps) {
    auto seq = open_sequencer(name, streams, mode);
    if (!seq) return std::unexpected(seq.error());
    auto port = add_port(seq->get(), name, caps);
    if (!port) return std::unexpected(port.error());
    return std::pair{std::move(*seq), *port};
}

// How many events a client's queues in the kernel hold, in cells: one
// cell an event, one more for every 28 bytes of a system exclusive message.
// The kernel allows up to 2,000 cells a queue, ignores larger figures
// without a word, and a cell costs it 48 bytes.
struct Pools {
    // Events that have arrived and that the client has not read yet. When
    // one finds it full, the client's next read fails with ENOSPC and the
    // kernel empties the whole queue: what overflows is everything that
    // was waiting, not the one event that did not fit.
    int input;
    // Events the client has scheduled for later. Our events are all sent
    // direct: the kernel hands them at once to the port they are for (a
    // kernel client's, the device's driver) or copies them into the reading
    // client's input queue, and this pool is never drawn on. One cell, and
    // a room of one (the free cells that make poll() report the client
    // writable), instead of the default of 500 the kernel would set aside
    // at the first send.
    int output = 1;
    int output_room = 1;
};

// The watch client reads announcements only when the program lists ports
// or asks whether one is still there, about once a second. With the
// subscription announcements filtered out, each port or client that comes
// or goes takes one cell: the most the kernel allows means 2,000 comings
// and goings between two looks, and an overrun past that is made good by
// listing the ports again.
constexpr Pools WATCH_POOLS{.input = 2000};
// The input client's thread stops reading while it hands a batch to the
// callback, which may wait for locks and send MIDI. Meanwhile the device's
// messages queue up: 2,000 of them are 125 ms of a full-speed USB device
// sending flat out (16 messages a millisecond), and minutes of hands on
// pads.
constexpr Pools INPUT_POOLS{.input = 2000};
// What other programs send to the published client, read the same way.
constexpr Pools PUBLISHED_POOLS{.input = 2000};
// The output client reads nothing: the kernel gives it no input queue.
constexpr Pools OUTPUT_POOLS{.input = 0};

std::expected<void, std::string> size_pools(snd_seq_t* seq, Pools pools) {
    snd_seq_client_pool_t* info = nullptr;
    snd_seq_client_pool_alloca(&info);
    if (const int r = snd_seq_get_client_pool(seq, info); r < 0)
        return std::unexpected(failure("cannot read the sequencer client's pools", r));
    if (pools.input > 0) snd_seq_client_pool_set_input_pool(info, static_cast<std::size_t>(pools.input));
    snd_seq_client_pool_set_output_pool(info, static_cast<std::size_t>(pools.output));
    snd_seq_client_pool_set_output_room(info, static_cast<std::size_t>(pools.output_room));
    if (const int r = snd_seq_set_client_pool(seq, info); r < 0)
        return std::unexpected(failure("cannot size the sequencer client's pools", r));
    return {};
}

// How a USB MIDI device takes in what is sent to its port. An event for a
// hardware port is handed at once to snd-seq-midi, which writes its bytes
// into the port's rawmidi output buffer (output_buffer_size, a parameter
// of the module, PAGE_SIZE by default): bytes that do not fit are dropped,
// with no more than a rate-limited "MIDI output buffer overrun" in the
// kernel log, and the send succeeds all the same.
//
// snd-usb-audio drains that buffer through 7 URBs of one packet each. A
// full-speed device's endpoint takes packets of up to 64 bytes made of
// 4-byte USB-MIDI event packets, each carrying one 3-byte message or 3
// bytes of a system exclusive one: 48 of our bytes a packet, one packet a
// 1 ms frame at the least for an endpoint served every frame, so 48,000
// bytes a second. The real figure is higher, never lower, for a device
// that keeps up: the bus carries up to 19 such packets a frame and the
// driver keeps 7 in flight. The buffer is counted in full too, though the
// 7 URBs hold 336 bytes outside it and the kernel writes repeated note
// messages with running status, 2 bytes in the buffer for our 3.
constexpr std::size_t USB_FULL_SPEED_BYTES_PER_SECOND = 48'000;

// The buffer as the module's parameter has it now; the default where the
// module is not loaded (then the port is not one of its ports anyway).
std::size_t rawmidi_output_buffer_bytes() {
    std::size_t bytes = 0;
    std::ifstream("/sys/module/snd_seq_midi/parameters/output_buffer_size") >> bytes;
    if (bytes > 0) return bytes;
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::expected<Coder, std::string> make_coder(const char* what) {
    snd_midi_event_t* coder = nullptr;
    if (const int r = snd_midi_event_new(16, &coder); r < 0) return std::unexpected(failure(what, r));
    return Coder(coder);
}

// One complete MIDI message as a sequencer event, with no source or
// destination yet.
std::expected<void, std::string> encode(snd_midi_event_t* encoder, std::span<const std::uint8_t> message,
                                        snd_seq_event_t& event) {
    if (message.empty()) return std::unexpected("empty message");
    snd_seq_ev_clear(&event);
    if (message[0] == 0xF0) {
        if (message.back() != 0xF7) return std::unexpected("unterminated system exclusive message");
        snd_seq_ev_set_sysex(&event, message.size(), const_cast<std::uint8_t*>(message.data()));
        return {};
    }
    snd_midi_event_reset_encode(encoder);
    const long used = snd_midi_event_encode(encoder, message.data(), static_cast<long>(message.size()), &event);
    if (used != static_cast<long>(message.size()) || event.type == SND_SEQ_EVENT_NONE)
        return std::unexpected("not one complete MIDI message");
    return {};
}

// A client that receives: a thread of its own reads its events and hands
// each message to the callback of the connection open now.
struct Receiver {
    std::mutex mutex;  // guards seq's reading, decoder and source
    Sequencer seq;
    Coder decoder;
    int port = -1;
    // Only what this port sends is taken; a patchbay may connect others.
    Address source;
    bool any_source = false;  // or from whoever is connected
    CallbackSlot slot;
    int stop_fd = -1;
    std::thread thread;
};

class AlsaBackend final : public Backend, public std::enable_shared_from_this<AlsaBackend> {
public:
    explicit AlsaBackend(Gate& gate) : gate_(gate) {}

    ~AlsaBackend() override {
        for (Receiver* receiver : {&input_, &published_}) {
            if (receiver->thread.joinable()) {
                const std::uint64_t one = 1;
                (void)!::write(receiver->stop_fd, &one, sizeof one);
                receiver->thread.join();
            }
            if (receiver->stop_fd >= 0) ::close(receiver->stop_fd);
        }
    }

    std::expected<void, std::string> open_watch(const std::string& name) {
        auto client = open_client(name, SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK,
                                  SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
        if (!client) return std::unexpected(client.error());
        auto& [seq, port] = *client;
        if (auto sized = size_pools(seq.get(), WATCH_POOLS); !sized) return sized;
        // Only ports starting and ending, clients coming and going: what
        // tells a replugged device from the one that was opened. A session
        // manager that makes many connections at once announces each of
        // them, and those would fill the queue for nothing.
        snd_seq_client_info_t* info = nullptr;
        snd_seq_client_info_alloca(&info);
        if (const int r = snd_seq_get_client_info(seq.get(), info); r < 0)
            return std::unexpected(failure("cannot read the watch client", r));
        for (const int type : {SND_SEQ_EVENT_CLIENT_START, SND_SEQ_EVENT_CLIENT_EXIT, SND_SEQ_EVENT_PORT_START,
                               SND_SEQ_EVENT_PORT_EXIT})
            snd_seq_client_info_event_filter_add(info, type);
        if (const int r = snd_seq_set_client_info(seq.get(), info); r < 0)
            return std::unexpected(failure("cannot filter the sequencer's announcements", r));
        if (const int r = snd_seq_connect_from(seq.get(), port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
            r < 0)
            return std::unexpected(failure("cannot follow the sequencer's announcements", r));
        own_clients_[WATCH].store(snd_seq_client_id(seq.get()));
        watch_ = std::move(seq);
        // Ports that exist now were announced before we listened.
        relist();
        return {};
    }

    bool alive() const override { return true; }
    // The kernel's sequencer never drops one client of a program's alone:
    // there is nothing to make again.
    void recover() override {}

    std::expected<std::vector<midi::Port>, std::string> ports(bool outputs) override {
        const unsigned needed = outputs ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                        : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        auto pass = gate_.enter();
        std::scoped_lock lock(watch_mutex_);
        drain();
        std::vector<midi::Port> ports;
        for_each_port([&](Address a, snd_seq_client_info_t* client, snd_seq_port_info_t* port) {
            const unsigned caps = snd_seq_port_info_get_capability(port);
            if ((caps & needed) != needed || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) return;
            // What people see in a patchbay: "client name:port name".
            std::string name = std::string(snd_seq_client_info_get_name(client)) + ":" +
                               snd_seq_port_info_get_name(port);
            ports.push_back({std::move(name), address_text(a), known(a).appearance, own(a.client)});
        });
        return ports;
    }

    // The card of a kernel client, which the rawmidi bridge's clients have;
    // none for a program's client.
    std::optional<int> kernel_card(int client) {
        auto pass = gate_.enter();
        std::scoped_lock lock(watch_mutex_);
        if (!watch_) return std::nullopt;
        snd_seq_client_info_t* info = nullptr;
        snd_seq_client_info_alloca(&info);
        if (snd_seq_get_any_client_info(watch_.get(), client, info) < 0) return std::nullopt;
        if (snd_seq_client_info_get_type(info) != SND_SEQ_KERNEL_CLIENT) return std::nullopt;
        const int card = snd_seq_client_info_get_card(info);
        if (card < 0) return std::nullopt;
        return card;
    }

    // Whether that appearance of the port is still there.
    bool present(Address a, std::uint64_t appearance) {
        auto pass = gate_.enter();
        std::scoped_lock lock(watch_mutex_);
        return present_locked(a, appearance);
    }

    std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) override;
    std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) override;

    // Subscribes the output client's port to the device's port.
    std::expected<void, std::string> connect_output(Address to, std::uint64_t appearance) {
        if (!present(to, appearance)) return std::unexpected("invalid port");
        auto pass = gate_.enter();
        std::scoped_lock lock(output_mutex_);
        const int r = snd_seq_connect_to(output_.get(), output_port_, to.client, to.port);
        if (r < 0 && r != -EBUSY) return std::unexpected(failure("cannot subscribe to the port", r));
        return {};
    }

    void disconnect_output(Address to) {
        // Past the end of the program the client goes with the process.
        const auto pass = gate_.try_enter();
        if (!pass) return;
        std::scoped_lock lock(output_mutex_);
        // Fails when the device has gone, and its subscriptions with it.
        (void)snd_seq_disconnect_to(output_.get(), output_port_, to.client, to.port);
    }

    std::expected<void, std::string> send(Address to, std::span<const std::uint8_t> message) {
        auto pass = gate_.enter();
        std::scoped_lock lock(output_mutex_);
        snd_seq_event_t event;
        if (auto encoded = encode(encoder_.get(), message, event); !encoded) return encoded;
        snd_seq_ev_set_source(&event, output_port_);
        // Straight to the device's port, at once: nothing queued, and an
        // error when that port is not there.
        snd_seq_ev_set_dest(&event, to.client, to.port);
        snd_seq_ev_set_direct(&event);
        if (const int r = snd_seq_event_output_direct(output_.get(), &event); r < 0)
            return std::unexpected(failure("send failed", r));
        return {};
    }

    std::expected<std::uint64_t, std::string> connect_input(Address from, std::uint64_t appearance,
                                                            midi::MessageCallback callback) {
        if (!present(from, appearance)) return std::unexpected("invalid port");
        auto pass = gate_.enter();
        std::scoped_lock lock(input_.mutex);
        if (input_.slot.current() != 0) return std::unexpected("the input client is already connected");
        const int r = snd_seq_connect_from(input_.seq.get(), input_.port, from.client, from.port);
        if (r < 0 && r != -EBUSY) return std::unexpected(failure("cannot subscribe to the port", r));
        input_.source = from;
        return input_.slot.set(std::move(callback));
    }

    void disconnect_input(Address from, std::uint64_t tag) {
        // Past the end of the program the client goes with the process.
        if (const auto pass = gate_.try_enter()) {
            std::scoped_lock lock(input_.mutex);
            (void)snd_seq_disconnect_from(input_.seq.get(), input_.port, from.client, from.port);
            input_.source = {};
        }
        input_.slot.clear(tag);
    }

    std::expected<std::unique_ptr<midi::Published>, std::string> publish(const midi::PublishedPorts& names,
                                                                         midi::MessageCallback on_input) override;

    // To every subscriber of the published output port, at once. The
    // sequencer never waits for one: a subscriber whose queue is full loses
    // the event, and the send says so. Sent while the client's own thread
    // may be reading: libasound writes a direct event of fixed length
    // straight to the device, past the buffer that reading uses.
    std::expected<void, std::string> send_published(std::uint64_t tag, std::span<const std::uint8_t> message) {
        auto pass = gate_.enter();
        std::scoped_lock lock(published_output_mutex_);
        if (published_.slot.current() != tag) return std::unexpected("not published");
        snd_seq_event_t event;
        if (auto encoded = encode(published_encoder_.get(), message, event); !encoded) return encoded;
        snd_seq_ev_set_source(&event, published_output_port_);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        if (const int r = snd_seq_event_output_direct(published_.seq.get(), &event); r < 0)
            return std::unexpected(r == -EAGAIN || r == -ENOMEM ? "a reader's queue is full" : failure("send failed", r));
        return {};
    }

    void unpublish(std::uint64_t tag) { published_.slot.clear(tag); }

    void shut_down() override {}

private:
    template <class F>
    void for_each_port(F&& f) {
        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(watch_.get(), client) >= 0) {
            const int number = snd_seq_client_info_get_client(client);
            snd_seq_port_info_set_client(port, number);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(watch_.get(), port) >= 0)
                f(Address{number, snd_seq_port_info_get_port(port)}, client, port);
        }
    }

    // The port at `a` as known now; a port listed before its start was
    // announced gets its number here, and keeps it when the announcement
    // comes.
    const Known& known(Address a) {
        auto [it, added] = known_.try_emplace(a);
        if (added) it->second = {next_appearance(), false};
        return it->second;
    }

    // Takes in every announcement that has arrived.
    void drain() {
        bool overrun = false;
        for (;;) {
            snd_seq_event_t* event = nullptr;
            const int r = snd_seq_event_input(watch_.get(), &event);
            // The queue overflowed and the kernel emptied it: announcements
            // were lost, the ones that arrive from now on are not.
            if (r == -ENOSPC) {
                overrun = true;
                continue;
            }
            if (r < 0 || event == nullptr) break;
            const Address a{event->data.addr.client, event->data.addr.port};
            switch (event->type) {
            case SND_SEQ_EVENT_PORT_START: {
                auto [it, added] = known_.try_emplace(a, Known{0, true});
                if (added || it->second.announced) it->second.appearance = next_appearance();
                it->second.announced = true;
                break;
            }
            case SND_SEQ_EVENT_PORT_EXIT: known_.erase(a); break;
            case SND_SEQ_EVENT_CLIENT_START:
                // A client that was listed before its start was announced
                // keeps its ports; any other of that number is gone.
                std::erase_if(known_, [&](const auto& entry) {
                    return entry.first.client == a.client && entry.second.announced;
                });
                break;
            case SND_SEQ_EVENT_CLIENT_EXIT:
                std::erase_if(known_, [&](const auto& entry) { return entry.first.client == a.client; });
                break;
            default: break;
            }
        }
        if (overrun) relist();
    }

    // Makes known what is there now, where announcements may have been lost:
    // a port still listed keeps its number, one no longer listed is
    // forgotten, a new one gets a new number. A port that went and came
    // back under the same address while its announcements were lost passes
    // for the one that was there: nothing the sequencer still tells us can
    // tell them apart.
    void relist() {
        std::map<Address, Known> listed;
        for_each_port([&](Address a, snd_seq_client_info_t*, snd_seq_port_info_t*) {
            const auto it = known_.find(a);
            listed[a] = it != known_.end() ? it->second : Known{next_appearance(), false};
        });
        known_ = std::move(listed);
    }

    bool own(int client) const {
        return std::ranges::any_of(own_clients_, [&](const auto& id) { return id.load() == client; });
    }

    bool present_locked(Address a, std::uint64_t appearance) {
        drain();
        const auto it = known_.find(a);
        if (it == known_.end() || it->second.appearance != appearance) return false;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_port_info_alloca(&port);
        return snd_seq_get_any_port_info(watch_.get(), a.client, a.port, port) >= 0;
    }

    // Takes over the client and starts its thread, which runs for as long as
    // the backend: a device change only subscribes.
    std::expected<void, std::string> start_receiver(Receiver& receiver, Sequencer seq, int port, bool any_source) {
        auto decoder = make_coder("cannot make a MIDI decoder");
        if (!decoder) return std::unexpected(decoder.error());
        snd_midi_event_no_status(decoder->get(), 1);  // every message with its status byte
        const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop < 0) return std::unexpected(std::string("cannot make an event descriptor: ") + std::strerror(errno));
        receiver.decoder = std::move(*decoder);
        receiver.seq = std::move(seq);
        receiver.port = port;
        receiver.any_source = any_source;
        receiver.stop_fd = stop;
        receiver.thread = std::thread([this, &receiver] { receive(receiver); });
        receiver.slot.set_delivery_thread(receiver.thread.get_id());
        return {};
    }

    void receive(Receiver& receiver) {
        std::vector<pollfd> fds;
        {
            std::scoped_lock lock(receiver.mutex);
            const int count = snd_seq_poll_descriptors_count(receiver.seq.get(), POLLIN);
            fds.resize(static_cast<std::size_t>(count) + 1);
            snd_seq_poll_descriptors(receiver.seq.get(), fds.data() + 1, static_cast<unsigned>(count), POLLIN);
        }
        fds[0] = {receiver.stop_fd, POLLIN, 0};
        struct Message {
            std::uint64_t tag;
            std::vector<std::uint8_t> bytes;
        };
        std::vector<Message> batch;
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            batch.clear();
            {
                auto pass = gate_.try_enter();
                if (!pass) return;
                std::scoped_lock lock(receiver.mutex);
                read_events(receiver, batch);
            }
            for (const auto& message : batch) receiver.slot.deliver(message.tag, 0.0, message.bytes);
        }
    }

    template <class Batch>
    void read_events(Receiver& receiver, Batch& batch) {
        for (;;) {
            snd_seq_event_t* event = nullptr;
            const int r = snd_seq_event_input(receiver.seq.get(), &event);
            if (r == -ENOSPC) continue;  // the sender outran us; what is left is still good
            if (r < 0 || event == nullptr) return;
            if (!receiver.any_source && Address{event->source.client, event->source.port} != receiver.source) continue;
            switch (event->type) {
            // Dropped whole, however many pieces a long one came in.
            case SND_SEQ_EVENT_SYSEX:
            case SND_SEQ_EVENT_QFRAME:
            case SND_SEQ_EVENT_CLOCK:
            case SND_SEQ_EVENT_SENSING:
                continue;
            default: break;
            }
            std::uint8_t bytes[16];
            const long size = snd_midi_event_decode(receiver.decoder.get(), bytes, sizeof bytes, event);
            if (size <= 0) continue;  // not a MIDI message
            const std::span<const std::uint8_t> message(bytes, static_cast<std::size_t>(size));
            if (midi::passes_input_filter(message))
                batch.push_back({receiver.slot.current(), {message.begin(), message.end()}});
        }
    }

    Gate& gate_;

    std::mutex watch_mutex_;  // guards watch_ and known_
    Sequencer watch_;
    std::map<Address, Known> known_;  // every port known to exist

    // The client numbers of our own clients, -1 until made: each is set once
    // by whoever makes the client, under that client's lock, and read while
    // listing under another.
    enum OwnClient { WATCH, OUTPUT, INPUT, PUBLISHED };
    std::array<std::atomic<int>, 4> own_clients_{-1, -1, -1, -1};

    std::mutex output_mutex_;  // guards the output client, its encoder and port
    Sequencer output_;
    Coder encoder_;
    int output_port_ = -1;

    Receiver input_;  // the input client

    std::mutex published_mutex_;  // held while the published client is made
    BackendPublishedClient published_client_;
    Receiver published_;  // the published client, reading its input port
    std::mutex published_output_mutex_;  // guards the encoder; one send at a time
    Coder published_encoder_;
    int published_output_port_ = -1;
};

class AlsaOutput final : public midi::Output {
public:
    explicit AlsaOutput(std::shared_ptr<AlsaBackend> backend) : backend_(std::move(backend)) {}
    ~AlsaOutput() override {
        if (port_) backend_->disconnect_output(address_);
    }

    std::expected<void, std::string> open(const midi::Port& port) override {
        if (port_) return std::unexpected("port already open");
        const auto address = parse_address(port.id);
        if (!address) return std::unexpected("invalid port");
        if (auto connected = backend_->connect_output(*address, port.appearance); !connected) return connected;
        port_ = port;
        address_ = *address;
        // Every port is paced as a USB device's, programs' ports too. A
        // program's input queue does refuse what does not fit, but by then
        // it is too late: the kernel empties the whole queue on the reader's
        // next read, every LED message that was waiting in it lost. A
        // program's port named like the controller is a stand-in or a bridge
        // to it, and the pace of the hardware is what suits both: the stand-in
        // then takes messages in as the device does, and a bridge passes
        // them on to one.
        pace_ = midi::Pace{rawmidi_output_buffer_bytes(), USB_FULL_SPEED_BYTES_PER_SECOND};
        // A hardware port's buffer, with the subscription just made, can be
        // read instead: what it holds is what the device has not taken yet,
        // at whatever pace it takes it.
        if (const auto card = backend_->kernel_card(address_.client)) room_.emplace(*card, address_.port);
        return {};
    }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (!port_) return std::unexpected("port not open");
        return backend_->send(address_, message);
    }

    std::optional<bool> present() override { return port_ && backend_->present(address_, port_->appearance); }

    std::optional<midi::Pace> pace() const override { return pace_; }

    std::optional<midi::Room> room() noexcept override { return room_ ? room_->read() : std::nullopt; }

private:
    std::shared_ptr<AlsaBackend> backend_;
    std::optional<midi::Port> port_;
    Address address_;
    std::optional<midi::Pace> pace_;
    std::optional<RawmidiRoom> room_;
};

class AlsaInput final : public midi::Input {
public:
    explicit AlsaInput(std::shared_ptr<AlsaBackend> backend) : backend_(std::move(backend)) {}
    ~AlsaInput() override {
        if (tag_ != 0) backend_->disconnect_input(address_, tag_);
    }

    std::expected<void, std::string> open(const midi::Port& port, midi::MessageCallback callback) override {
        if (tag_ != 0) return std::unexpected("port already open");
        const auto address = parse_address(port.id);
        if (!address) return std::unexpected("invalid port");
        auto tag = backend_->connect_input(*address, port.appearance, std::move(callback));
        if (!tag) return std::unexpected(tag.error());
        tag_ = *tag;
        address_ = *address;
        appearance_ = port.appearance;
        return {};
    }

    std::optional<bool> present() override { return tag_ != 0 && backend_->present(address_, appearance_); }

private:
    std::shared_ptr<AlsaBackend> backend_;
    std::uint64_t tag_ = 0;
    Address address_;
    std::uint64_t appearance_ = 0;
};

std::expected<std::unique_ptr<midi::Output>, std::string> AlsaBackend::create_output(const std::string& client_name) {
    auto pass = gate_.enter();
    std::scoped_lock lock(output_mutex_);
    if (!output_) {
        auto client = open_client(client_name, SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK,
                                  SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        if (!client) return std::unexpected(client.error());
        if (auto sized = size_pools(client->first.get(), OUTPUT_POOLS); !sized) return std::unexpected(sized.error());
        auto encoder = make_coder("cannot make a MIDI encoder");
        if (!encoder) return std::unexpected(encoder.error());
        encoder_ = std::move(*encoder);
        own_clients_[OUTPUT].store(snd_seq_client_id(client->first.get()));
        output_ = std::move(client->first);
        output_port_ = client->second;
    }
    return std::make_unique<AlsaOutput>(shared_from_this());
}

std::expected<std::unique_ptr<midi::Input>, std::string> AlsaBackend::create_input(const std::string& client_name) {
    auto pass = gate_.enter();
    std::scoped_lock lock(input_.mutex);
    if (!input_.seq) {
        auto client = open_client(client_name, SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK,
                                  SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        if (!client) return std::unexpected(client.error());
        if (auto sized = size_pools(client->first.get(), INPUT_POOLS); !sized) return std::unexpected(sized.error());
        const int id = snd_seq_client_id(client->first.get());
        if (auto started = start_receiver(input_, std::move(client->first), client->second, false); !started)
            return std::unexpected(started.error());
        own_clients_[INPUT].store(id);
    }
    return std::make_unique<AlsaInput>(shared_from_this());
}

// One client with two ports: one that others subscribe to and read from,
// one that they subscribe to and write to.
std::expected<std::unique_ptr<midi::Published>, std::string> AlsaBackend::publish(const midi::PublishedPorts& names,
                                                                                  midi::MessageCallback on_input) {
    const auto make = [&]() -> std::expected<void, std::string> {
        auto seq = open_sequencer(names.client, SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        if (!seq) return std::unexpected(seq.error());
        if (auto sized = size_pools(seq->get(), PUBLISHED_POOLS); !sized) return sized;
        auto output = add_port(seq->get(), names.output, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        if (!output) return std::unexpected(output.error());
        auto input = add_port(seq->get(), names.input, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        if (!input) return std::unexpected(input.error());
        auto encoder = make_coder("cannot make a MIDI encoder");
        if (!encoder) return std::unexpected(encoder.error());
        {
            std::scoped_lock output_lock(published_output_mutex_);
            published_encoder_ = std::move(*encoder);
            published_output_port_ = *output;
        }
        const int id = snd_seq_client_id(seq->get());
        if (auto started = start_receiver(published_, std::move(*seq), *input, true); !started) return started;
        own_clients_[PUBLISHED].store(id);
        return {};
    };
    auto pass = gate_.enter();
    std::scoped_lock lock(published_mutex_);
    auto tag = published_client_.publish(names, published_.slot, std::move(on_input), make);
    if (!tag) return std::unexpected(tag.error());
    return std::make_unique<BackendPublishedHandle<AlsaBackend>>(shared_from_this(), *tag);
}

}  // namespace

std::expected<std::shared_ptr<Backend>, std::string> open_alsa(Gate& gate, const std::string& watch_name) {
    auto pass = gate.enter();
    auto backend = std::make_shared<AlsaBackend>(gate);
    if (auto opened = backend->open_watch(watch_name); !opened) return std::unexpected(opened.error());
    return backend;
}

}  // namespace prismdeck::platform
