#include "platform/rtmidi_service.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/abandon.hpp"
#include "platform/message_ring.hpp"

namespace prismdeck::platform {

namespace {

template <auto F>
struct Deleter {
    void operator()(auto* p) const noexcept { F(p); }
};

// RtMidi's own texts for a missing JACK server.
constexpr std::string_view NO_JACK_OUTPUT = "MidiOutJack::initialize: JACK server not running?";
constexpr std::string_view NO_JACK_INPUT = "MidiInJack::initialize: JACK server not running?";
constexpr std::string_view SERVER_GONE = "the JACK server has shut down";

// RtMidi 5's JACK output queue; it drops longer messages without a word.
constexpr std::size_t RTMIDI_JACK_QUEUE_BYTES = 16384;

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

RtMidi::Api rtmidi_api(MidiBackend backend) {
    return backend == MidiBackend::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// Whether the server a client was created on is still running; null on ALSA.
using ServerFlag = std::shared_ptr<const std::atomic<bool>>;

bool server_gone(const ServerFlag& server) {
    return server && !server->load(std::memory_order_acquire);
}

// What RtMidi reported through its error callback during one call. With a
// callback installed RtMidi neither prints nor throws: it reports and returns.
struct ErrorSink {
    std::optional<std::string> error;

    static void record(RtMidiError::Type, const std::string& text, void* self) {
        auto& sink = *static_cast<ErrorSink*>(self);
        if (!sink.error) sink.error = text;
    }
};

// Builds an RtMidi client. Its constructor reports failures on std::cerr, as
// there is no error callback yet: a JACK server that went away since
// JackLink looked, or one that refuses a client now and then (libjack keys a
// client's socket by the client's name alone, so a client of the same name
// coming or going at that moment gets in the way). What it writes is caught
// and becomes the error instead. The program writes its own lines with
// stdio, never through std::cerr.
template <class Midi>
std::expected<std::unique_ptr<Midi>, std::string> construct(MidiBackend backend, const std::string& client_name) {
    static std::mutex cerr_mutex;  // one construction at a time owns std::cerr
    std::lock_guard lock(cerr_mutex);
    std::stringbuf said;
    struct Restore {
        std::streambuf* original;
        ~Restore() { std::cerr.rdbuf(original); }
    } restore{std::cerr.rdbuf(&said)};

    std::unique_ptr<Midi> midi;
    try {
        midi = std::make_unique<Midi>(rtmidi_api(backend), client_name);
    } catch (const RtMidiError& e) {
        return std::unexpected(e.getMessage());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const std::string text = said.str();
    const auto first = text.find_first_not_of(" \n");
    if (first != std::string::npos) {
        // A JACK client that failed to open must not be used: each later
        // call would retry the open, and RtMidi's output leaks its queues on
        // every retry. Destroying it now is safe and frees everything.
        const auto end = text.find('\n', first);
        return std::unexpected(text.substr(first, end == std::string::npos ? std::string::npos : end - first));
    }
    return midi;
}

// Runs one RtMidi call and turns whatever went wrong into a value.
template <class F>
auto guarded(ErrorSink& sink, F&& call) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using Result = std::invoke_result_t<F&>;
    sink.error.reset();
    try {
        if constexpr (std::is_void_v<Result>) {
            call();
            if (sink.error) return std::unexpected(*sink.error);
            return {};
        } else {
            Result result = call();
            if (sink.error) return std::unexpected(*sink.error);
            return result;
        }
    } catch (const RtMidiError& e) {
        return std::unexpected(e.getMessage());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// RtMidi names an ALSA port "client name:port name client:port"; the trailing
// sequencer address is the identifier, the rest is what a person reads.
midi::Port port_from_name(const std::string& name, MidiBackend backend) {
    if (backend == MidiBackend::Alsa) {
        const auto space = name.rfind(' ');
        if (space != std::string::npos) {
            const std::string_view address = std::string_view(name).substr(space + 1);
            const auto colon = address.find(':');
            if (colon != std::string_view::npos && is_number(address.substr(0, colon)) &&
                is_number(address.substr(colon + 1)))
                return {name.substr(0, space), std::string(address)};
        }
    }
    return {name, name};
}

std::vector<midi::Port> list_ports(RtMidi& midi, ErrorSink& sink, MidiBackend backend) {
    std::vector<midi::Port> ports;
    const auto count = guarded(sink, [&] { return midi.getPortCount(); });
    if (!count) return ports;
    for (unsigned index = 0; index < *count; ++index) {
        // A port that vanished since the count, or one the service cannot
        // name, is listed without a name; RtMidi reports those as warnings.
        const auto name = guarded(sink, [&] { return midi.getPortName(index); });
        if (name && !name->empty())
            ports.push_back(port_from_name(*name, backend));
        else
            ports.push_back({std::nullopt, ""});
    }
    return ports;
}

// RtMidi opens ports by position, and positions shift as devices come and go:
// look the identifier up again right before opening.
std::optional<unsigned> find_port(RtMidi& midi, ErrorSink& sink, MidiBackend backend, const std::string& id) {
    if (id.empty()) return std::nullopt;
    const auto ports = list_ports(midi, sink, backend);
    for (std::size_t index = 0; index < ports.size(); ++index)
        if (ports[index].id == id) return static_cast<unsigned>(index);
    return std::nullopt;
}

// Hands messages from RtMidi's thread to one of our own. On JACK, RtMidi calls
// back on the realtime process thread; our handlers take locks and send MIDI,
// which must never stall a process cycle. RtMidi's side only copies the
// message into a ring and wakes the delivery thread.
class Delivery {
public:
    explicit Delivery(midi::MessageCallback callback) : callback_(std::move(callback)) {}

    static std::shared_ptr<Delivery> start(midi::MessageCallback callback) {
        auto delivery = std::make_shared<Delivery>(std::move(callback));
        // The thread holds the delivery too, so that a connection destroyed
        // from inside its own callback leaves the thread something to finish on.
        delivery->thread_ = std::thread([delivery] { delivery->run(); });
        return delivery;
    }

    static void on_message(double timestamp, std::vector<unsigned char>* message, void* self) noexcept {
        auto& delivery = *static_cast<Delivery*>(self);
        const std::span<const std::uint8_t> bytes(message->data(), message->size());
        // A full ring drops the message: better a lost note than a stalled cycle.
        if (midi::passes_input_filter(bytes) && delivery.ring_.push(timestamp, bytes)) delivery.ready_.release();
    }

    // Once this returns no callback runs any more, unless it was called from
    // the callback itself, which then finishes the call it is in.
    void stop() {
        stopping_.store(true, std::memory_order_release);
        ready_.release();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (thread_.joinable())
            thread_.join();
    }

private:
    void run() {
        for (;;) {
            ready_.acquire();
            if (stopping_.load(std::memory_order_acquire)) return;
            const auto* message = ring_.front();
            if (!message) continue;
            try {
                callback_(message->timestamp, message->view());
            } catch (...) {
                // A throwing handler loses its message, not the connection.
            }
            ring_.pop();
        }
    }

    midi::MessageCallback callback_;
    // Messages that pass the filter are three bytes at most.
    MessageRing<256, 16> ring_;
    std::counting_semaphore<> ready_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Once the JACK server has gone, libjack frees the memory of the old clients
// as soon as any new client is attempted, and RtMidi's destructor would
// unregister its port on a freed client. Such a client is left alone: a few
// kilobytes lost each time a server goes away.
template <class Midi>
void drop_client(std::unique_ptr<Midi>& midi, const ServerFlag& server) {
    if (server_gone(server))
        abandon(midi);
    else
        midi.reset();
}

class RtOutput final : public midi::Output {
public:
    // On JACK the RtMidi client is made only when a port is opened, and the
    // ports are listed through `lister` until then: the watcher looks for the
    // controller every second, and a JACK client made and closed that often
    // costs the server a graph change each time and gives libjack's own
    // races a chance every second.
    struct Jack {
        std::function<void()> settle;                    // waits until a new connection is live
        std::function<std::vector<midi::Port>()> lister;  // the ports, without a client of our own
    };

    RtOutput(MidiBackend backend, ServerFlag server, std::string client_name, Jack jack)
        : backend_(backend), server_(std::move(server)), client_name_(std::move(client_name)), jack_(std::move(jack)) {}
    ~RtOutput() override { drop_client(midi_, server_); }

    static std::expected<std::unique_ptr<midi::Output>, std::string> create(MidiBackend backend,
                                                                           const std::string& client_name,
                                                                           ServerFlag server, Jack jack) {
        auto output = std::make_unique<RtOutput>(backend, std::move(server), client_name, std::move(jack));
        if (backend == MidiBackend::Jack) return output;
        std::lock_guard lock(output->mutex_);
        if (auto made = output->make_client(); !made) return std::unexpected(made.error());
        return output;
    }

    std::vector<midi::Port> ports() override {
        std::lock_guard lock(mutex_);
        if (server_gone(server_)) return {};
        if (!midi_) return jack_.lister ? jack_.lister() : std::vector<midi::Port>{};
        return list_ports(*midi_, sink_, backend_);
    }

    std::expected<void, std::string> open(const midi::Port& port, const std::string& own_name) override {
        std::lock_guard lock(mutex_);
        if (open_) return std::unexpected("port already open");
        if (server_gone(server_)) return std::unexpected(std::string(SERVER_GONE));
        if (!midi_)
            if (auto made = make_client(); !made) return made;
        const auto index = find_port(*midi_, sink_, backend_, port.id);
        if (!index) return std::unexpected("invalid port");
        auto opened = guarded(sink_, [&] { midi_->openPort(*index, own_name); });
        if (!opened) return opened;
        open_ = true;
        // Whatever is sent before the new connection is live would be lost,
        // and the first thing a caller sends is the LED reset.
        if (jack_.settle) jack_.settle();
        return opened;
    }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        std::lock_guard lock(mutex_);
        // RtMidi's JACK output queues each message for the process cycle and,
        // when the queue is full, spins until there is room. Without an open
        // port or a running server nothing ever empties it, so refuse here
        // rather than hang a caller that holds a lock.
        if (!open_) return std::unexpected("port not open");
        if (server_gone(server_)) return std::unexpected(std::string(SERVER_GONE));
        if (message.empty()) return std::unexpected("empty message");
        if (backend_ == MidiBackend::Jack && message.size() + sizeof(int) > RTMIDI_JACK_QUEUE_BYTES)
            return std::unexpected("message too long");
        return guarded(sink_, [&] { midi_->sendMessage(message.data(), message.size()); });
    }

private:
    std::expected<void, std::string> make_client() {
        auto midi = construct<RtMidiOut>(backend_, client_name_);
        if (!midi) return std::unexpected(midi.error());
        midi_ = std::move(*midi);
        midi_->setErrorCallback(&ErrorSink::record, &sink_);
        return {};
    }

    const MidiBackend backend_;
    const ServerFlag server_;
    const std::string client_name_;
    const Jack jack_;   // empty on ALSA
    std::mutex mutex_;  // guards the fields below: an RtMidi object is not thread-safe
    ErrorSink sink_;    // declared before midi_ so it outlives it
    std::unique_ptr<RtMidiOut> midi_;
    bool open_ = false;
};

class RtInput final : public midi::Input {
public:
    RtInput(MidiBackend backend, ServerFlag server) : backend_(backend), server_(std::move(server)) {}

    ~RtInput() override {
        // Closing the client first guarantees that RtMidi calls on_message no
        // more; only then may the delivery thread and its ring go. (A client
        // of a vanished server calls nothing either: its threads have ended.)
        drop_client(midi_, server_);
        if (delivery_) delivery_->stop();
    }

    static std::expected<std::unique_ptr<midi::Input>, std::string> create(MidiBackend backend,
                                                                          const std::string& client_name,
                                                                          ServerFlag server) {
        auto input = std::make_unique<RtInput>(backend, std::move(server));
        auto midi = construct<RtMidiIn>(backend, client_name);
        if (!midi) return std::unexpected(midi.error());
        input->midi_ = std::move(*midi);
        input->midi_->setErrorCallback(&ErrorSink::record, &input->sink_);
        input->midi_->ignoreTypes(true, true, true);
        return input;
    }

    std::vector<midi::Port> ports() override {
        std::lock_guard lock(mutex_);
        if (server_gone(server_)) return {};
        return list_ports(*midi_, sink_, backend_);
    }

    std::expected<void, std::string> open(const midi::Port& port, const std::string& own_name,
                                          midi::MessageCallback callback) override {
        std::lock_guard lock(mutex_);
        if (delivery_) return std::unexpected("port already open");
        if (server_gone(server_)) return std::unexpected(std::string(SERVER_GONE));
        const auto index = find_port(*midi_, sink_, backend_, port.id);
        if (!index) return std::unexpected("invalid port");

        auto delivery = Delivery::start(std::move(callback));
        // The callback goes in before the port opens: RtMidi queues, and
        // eventually complains about, messages that arrive without one.
        auto opened = guarded(sink_, [&] {
            midi_->setCallback(&Delivery::on_message, delivery.get());
            midi_->openPort(*index, own_name);
        });
        if (!opened) {
            (void)guarded(sink_, [&] { midi_->cancelCallback(); });
            delivery->stop();
            return opened;
        }
        delivery_ = std::move(delivery);
        return {};
    }

private:
    const MidiBackend backend_;
    const ServerFlag server_;
    std::mutex mutex_;  // guards the fields below: an RtMidi object is not thread-safe
    ErrorSink sink_;    // declared before midi_ so it outlives it
    std::unique_ptr<RtMidiIn> midi_;
    std::shared_ptr<Delivery> delivery_;  // set once a port is open
};

}  // namespace

// One idle client on the JACK server, held only to hear of the server's
// shutdown. RtMidi does not notice a vanished server: its clients keep
// listing stale ports and queueing messages that no cycle ever takes.
class JackLink {
public:
    ~JackLink() {
        if (client_ && !running_->load(std::memory_order_acquire)) abandon(client_);
    }

    // The running flag of the server that clients created now will reach,
    // or null when no server answers.
    ServerFlag connect() {
        const char* name = std::getenv("JACK_DEFAULT_SERVER");
        const std::string server = name != nullptr && *name != '\0' ? name : "default";

        std::lock_guard lock(mutex_);
        if (client_ && running_->load(std::memory_order_acquire) && server == server_) return running_;
        // The server has gone, or this process now talks to another one. The
        // flags handed out for the old server stay as they are. A client of a
        // vanished server is left alone, as in drop_client() above.
        if (client_ && !running_->load(std::memory_order_acquire)) abandon(client_);
        client_.reset();
        running_.reset();

        auto running = std::make_shared<std::atomic<bool>>(true);
        client_.reset(jack_client_open("prismdeck", JackNoStartServer, nullptr));
        if (!client_) return nullptr;
        jack_on_shutdown(client_.get(), &JackLink::on_shutdown, running.get());
        running_ = std::move(running);
        server_ = server;
        return running_;
    }

    // The MIDI ports with these flags, in the server's order, through the
    // link's own client: what RtMidi would list, without a client of its own.
    std::vector<midi::Port> midi_ports(unsigned long flags) {
        std::vector<midi::Port> ports;
        std::lock_guard lock(mutex_);
        if (!client_ || !running_->load(std::memory_order_acquire)) return ports;
        if (const char** names = jack_get_ports(client_.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
            for (const char** name = names; *name != nullptr; ++name) ports.push_back({*name, *name});
            jack_free(names);
        }
        return ports;
    }

    // Returns once `cycles` process cycles of the server have begun (or a
    // second has passed): a connection made now carries data only from the
    // cycle after the server switched to the new graph. The start time of
    // the last cycle only moves when a cycle really runs, unlike the
    // estimated current frame time, so a late server is waited for.
    void wait_cycles(int cycles) {
        std::lock_guard lock(mutex_);
        if (!client_ || !running_->load(std::memory_order_acquire)) return;
        const jack_nframes_t period = jack_get_buffer_size(client_.get());
        const jack_nframes_t start = jack_last_frame_time(client_.get());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (jack_last_frame_time(client_.get()) - start < static_cast<jack_nframes_t>(cycles) * period &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    // Runs on a libjack thread, like a signal handler.
    static void on_shutdown(void* running) { static_cast<std::atomic<bool>*>(running)->store(false); }

    std::mutex mutex_;  // guards the fields below
    std::string server_;
    // Declared before client_: the shutdown callback points into it, so it
    // must outlive the client.
    std::shared_ptr<std::atomic<bool>> running_;
    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> client_;
};

RtMidiService::RtMidiService() : jack_(std::make_unique<JackLink>()) {}

RtMidiService::~RtMidiService() = default;

MidiBackend RtMidiService::chosen_backend() {
    static const MidiBackend backend = [] {
        // Both libraries print their errors by default, and opening a client
        // on a machine without a sequencer or a server is an error each time.
        snd_lib_error_set_handler(&quiet_alsa);
        jack_set_error_function(&quiet_jack);
        jack_set_info_function(&quiet_jack);

        snd_seq_t* sequencer = nullptr;
        if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return MidiBackend::Jack;
        snd_seq_close(sequencer);
        return MidiBackend::Alsa;
    }();
    return backend;
}

std::expected<std::unique_ptr<midi::Output>, std::string> RtMidiService::create_output(const std::string& client_name) {
    const MidiBackend backend = chosen_backend();
    ServerFlag server;
    RtOutput::Jack jack;
    if (backend == MidiBackend::Jack) {
        server = jack_->connect();
        if (!server) return std::unexpected(std::string(NO_JACK_OUTPUT));
        jack.settle = [link = jack_.get()] { link->wait_cycles(3); };
        jack.lister = [link = jack_.get()] { return link->midi_ports(JackPortIsInput); };
    }
    return RtOutput::create(backend, client_name, std::move(server), std::move(jack));
}

std::expected<std::unique_ptr<midi::Input>, std::string> RtMidiService::create_input(const std::string& client_name) {
    const MidiBackend backend = chosen_backend();
    ServerFlag server;
    if (backend == MidiBackend::Jack) {
        server = jack_->connect();
        if (!server) return std::unexpected(std::string(NO_JACK_INPUT));
    }
    return RtInput::create(backend, client_name, std::move(server));
}

}  // namespace prismdeck::platform
