#include "platform/jack_midi.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "platform/message_ring.hpp"

namespace prismdeck::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_GONE = "the JACK server has shut down";

// How long a new connection may take to reach the server's live graph, and
// a new port's registration to reach us. Under load JACK may hold a graph
// change back for hundreds of milliseconds.
constexpr auto LIVE_WAIT = 2s;
constexpr auto REGISTRATION_WAIT = 250ms;
// How long the end of the program waits for the process callbacks to go quiet.
constexpr auto QUIET_WAIT = 500ms;

struct Client {
    jack_client_t* handle = nullptr;
    jack_port_t* port = nullptr;  // none for the watch client
};

// A port known to exist, with the appearance it was given.
struct Known {
    std::string name;
    std::uint64_t appearance = 0;
    // Found by listing before its registration was announced to us; that
    // announcement, when it comes, is about this same appearance.
    bool listed_first = false;
};

// Messages for a process callback from threads of ours, one producer at a
// time. Never waits for room: a message that finds none is dropped.
template <std::size_t MAX_BYTES>
class Outbox {
public:
    std::expected<void, std::string> push(std::uint64_t tag, std::span<const std::uint8_t> message) {
        if (message.size() > MAX_BYTES) return std::unexpected("message too long");
        std::scoped_lock lock(mutex_);
        if (!ring_->push(0, message, tag)) return std::unexpected("send queue full");
        return {};
    }

    // The process thread's side.
    MessageRing<256, MAX_BYTES>& ring() noexcept { return *ring_; }

private:
    std::mutex mutex_;  // one producer at a time
    // Read by the process callback: made once and never freed while it may run.
    const std::unique_ptr<MessageRing<256, MAX_BYTES>> ring_ = std::make_unique<MessageRing<256, MAX_BYTES>>();
};

// Messages from a process callback to the callback of the connection open
// now, called on a thread of ours, off the realtime thread.
class Inbox {
public:
    ~Inbox() {
        stopping_.store(true, std::memory_order_release);
        ready_.release();
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { deliver(); });
        slot.set_delivery_thread(thread_.get_id());
    }

    // On the process thread: no lock, no allocation. A full ring drops the
    // message: better a lost note than a stalled cycle.
    void push(std::uint64_t tag, std::span<const std::uint8_t> message) noexcept {
        if (tag != 0 && midi::passes_input_filter(message) && ring_->push(0, message, tag)) ready_.release();
    }

    CallbackSlot slot;

private:
    void deliver() {
        for (;;) {
            ready_.acquire();
            if (stopping_.load(std::memory_order_acquire)) return;
            while (const auto* message = ring_->front()) {
                slot.deliver(message->tag, message->timestamp, message->view());
                ring_->pop();
            }
        }
    }

    const std::unique_ptr<MessageRing<256, 16>> ring_ = std::make_unique<MessageRing<256, 16>>();
    std::counting_semaphore<> ready_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class JackBackend final : public Backend, public std::enable_shared_from_this<JackBackend> {
public:
    explicit JackBackend(Gate& gate) : gate_(gate) {}

    // The inboxes stop their threads after this, once no callback runs.
    ~JackBackend() override { shut_down(); }

    std::expected<void, std::string> open_watch(const std::string& name) {
        auto client = open_client(name, 0, nullptr, [&](jack_client_t* handle) {
            jack_set_port_registration_callback(handle, &JackBackend::on_port, this);
            jack_set_client_registration_callback(handle, &JackBackend::on_client, this);
        });
        if (!client) return std::unexpected(client.error());
        {
            std::scoped_lock lock(watch_mutex_);
            watch_ = *client;
        }
        if (const int r = jack_activate(watch_.handle); r != 0)
            return std::unexpected("cannot activate the JACK client (error " + std::to_string(r) + ")");
        // Ports that exist now were registered before we listened.
        const auto ports = list(nullptr, 0);
        std::scoped_lock lock(watch_mutex_);
        for (const auto& [handle, name] : ports)
            known_.try_emplace(handle, Known{name, next_appearance(), true});
        return {};
    }

    bool alive() const override { return running_.load(std::memory_order_acquire); }

    std::expected<std::vector<midi::Port>, std::string> ports(bool outputs) override {
        auto pass = gate_.enter();
        if (!alive()) return std::unexpected(SERVER_GONE);
        // Ports we send to take input, and the other way round.
        const auto listed = list(JACK_DEFAULT_MIDI_TYPE, outputs ? JackPortIsInput : JackPortIsOutput);
        std::unique_lock lock(watch_mutex_);
        const auto known = [&](const std::pair<jack_port_t*, std::string>& entry) {
            const auto it = known_.find(entry.first);
            return it != known_.end() && it->second.name == entry.second;
        };
        // A port registered a moment ago is listed before its registration
        // reaches us: wait for it, so that the port is not taken for a new
        // appearance of itself when it does.
        registered_.wait_for(lock, REGISTRATION_WAIT, [&] { return std::ranges::all_of(listed, known); });
        std::vector<midi::Port> ports;
        for (const auto& [handle, name] : listed) {
            if (!known(std::pair{handle, name})) known_.insert_or_assign(handle, Known{name, next_appearance(), true});
            ports.push_back({name, name, known_[handle].appearance});
        }
        return ports;
    }

    bool present(const std::string& name, std::uint64_t appearance) {
        auto pass = gate_.enter();
        if (!alive()) return false;
        jack_port_t* handle = jack_port_by_name(watch_.handle, name.c_str());
        if (handle == nullptr) return false;
        std::scoped_lock lock(watch_mutex_);
        const auto it = known_.find(handle);
        return it != known_.end() && it->second.name == name && it->second.appearance == appearance;
    }

    std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) override;
    std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) override;

    // Connects our output port to the device's port and returns once the
    // connection is in the live graph: what is sent before then is lost.
    std::expected<std::uint64_t, std::string> connect_output(const midi::Port& to) {
        if (!present(to.id, to.appearance)) return std::unexpected("invalid port");
        auto pass = gate_.enter();
        if (!alive()) return std::unexpected(SERVER_GONE);
        const char* ours = jack_port_name(output_.port);
        if (const int r = jack_connect(output_.handle, ours, to.id.c_str()); r != 0 && r != EEXIST)
            return std::unexpected("cannot connect to the port (error " + std::to_string(r) + ")");
        if (!wait_until_live(output_.port, to.id)) {
            (void)jack_disconnect(output_.handle, ours, to.id.c_str());
            return std::unexpected("the connection did not go live");
        }
        const std::uint64_t tag = next_appearance();  // any number unique in the process serves as a tag
        output_tag_.store(tag, std::memory_order_release);
        return tag;
    }

    void disconnect_output(const std::string& to, std::uint64_t tag) {
        std::uint64_t expected = tag;
        output_tag_.compare_exchange_strong(expected, 0);  // what is still queued for it is dropped
        auto pass = gate_.enter();
        // Fails when the device has gone, and its connections with it.
        if (alive()) (void)jack_disconnect(output_.handle, jack_port_name(output_.port), to.c_str());
    }

    std::expected<void, std::string> send(std::uint64_t tag, std::span<const std::uint8_t> message) {
        if (message.empty()) return std::unexpected("empty message");
        if (!alive()) return std::unexpected(SERVER_GONE);
        if (output_tag_.load(std::memory_order_acquire) != tag) return std::unexpected("port not open");
        // Never wait for room: the caller may hold the lock presses take.
        return outbox_.push(tag, message);
    }

    std::expected<std::uint64_t, std::string> connect_input(const midi::Port& from, midi::MessageCallback callback) {
        if (!present(from.id, from.appearance)) return std::unexpected("invalid port");
        auto pass = gate_.enter();
        if (!alive()) return std::unexpected(SERVER_GONE);
        std::scoped_lock lock(input_mutex_);
        if (inbox_.slot.current() != 0) return std::unexpected("the input client is already connected");
        const char* ours = jack_port_name(input_.port);
        if (const int r = jack_connect(input_.handle, from.id.c_str(), ours); r != 0 && r != EEXIST)
            return std::unexpected("cannot connect to the port (error " + std::to_string(r) + ")");
        if (!wait_until_live(input_.port, from.id)) {
            (void)jack_disconnect(input_.handle, from.id.c_str(), ours);
            return std::unexpected("the connection did not go live");
        }
        return inbox_.slot.set(std::move(callback));
    }

    void disconnect_input(const std::string& from, std::uint64_t tag) {
        {
            auto pass = gate_.enter();
            std::scoped_lock lock(input_mutex_);
            if (alive()) (void)jack_disconnect(input_.handle, from.c_str(), jack_port_name(input_.port));
        }
        inbox_.slot.clear(tag);
    }

    std::expected<std::unique_ptr<midi::Published>, std::string> publish(const midi::PublishedPorts& names,
                                                                         midi::MessageCallback on_input) override;

    // Queued for the published client's next cycle, which writes it to the
    // output port whoever is connected to it; nobody, or a reader that does
    // not keep up, is the reader's loss.
    std::expected<void, std::string> send_published(std::uint64_t tag, std::span<const std::uint8_t> message) {
        if (message.empty()) return std::unexpected("empty message");
        if (!alive()) return std::unexpected(SERVER_GONE);
        if (published_tag_.load(std::memory_order_acquire) != tag) return std::unexpected("not published");
        return published_outbox_.push(tag, message);
    }

    void unpublish(std::uint64_t tag) {
        std::uint64_t expected = tag;
        published_tag_.compare_exchange_strong(expected, 0);  // what is still queued is dropped
        published_inbox_.slot.clear(tag);
    }

    // Deactivate, then close: no process callback runs on what is freed
    // after. The clients of a server that has gone are left alone, since
    // libjack may already have freed what they point to.
    void shut_down() override {
        if (shut_.exchange(true)) return;
        if (!alive()) return;
        // libjack stops a client's process thread by cancelling it
        // asynchronously, wherever it is; a cancel that lands inside our
        // callback's code may end the process. So the callbacks are told
        // to do nothing first, and the cycle in flight is waited for.
        quiet_.store(true, std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + QUIET_WAIT;
        const auto quiet = [](const Client& client, const std::atomic<int>& cycles) {
            return client.handle == nullptr || cycles.load(std::memory_order_acquire) > 0;
        };
        while (!(quiet(output_, output_quiet_cycles_) && quiet(input_, input_quiet_cycles_) &&
                 quiet(published_, published_quiet_cycles_)) &&
               alive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        for (Client* client : {&input_, &output_, &published_, &watch_}) {
            if (client->handle == nullptr) continue;
            jack_deactivate(client->handle);
            jack_client_close(client->handle);
            client->handle = nullptr;
        }
    }

private:
    static constexpr std::size_t OUTBOX_BYTES = 512;  // an RGB message of 32 pads is 264

    // A client named `name` with one port, named `port_name` or else like
    // the client, unless `port_flags` is 0.
    template <class Setup>
    std::expected<Client, std::string> open_client(const std::string& name, unsigned long port_flags,
                                                   JackProcessCallback process, Setup&& setup,
                                                   const std::string& port_name = {}) {
        jack_status_t status{};
        jack_client_t* handle = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (handle == nullptr)
            return std::unexpected(status & JackServerFailed ? "no JACK server is running"
                                                             : "cannot open a JACK client (status " +
                                                                   std::to_string(static_cast<int>(status)) + ")");
        Client client{handle, nullptr};
        jack_on_shutdown(handle, &JackBackend::on_shutdown, this);
        if (port_flags != 0) {
            const std::string& port = port_name.empty() ? name : port_name;
            client.port = jack_port_register(handle, port.c_str(), JACK_DEFAULT_MIDI_TYPE, port_flags, 0);
            if (client.port == nullptr) {
                jack_client_close(handle);
                return std::unexpected("cannot register the JACK port");
            }
        }
        if (process != nullptr) jack_set_process_callback(handle, process, this);
        setup(handle);
        return client;
    }

    std::expected<void, std::string> activate(Client& client) {
        if (const int r = jack_activate(client.handle); r != 0) {
            jack_client_close(client.handle);
            client = {};
            return std::unexpected("cannot activate the JACK client (error " + std::to_string(r) + ")");
        }
        return {};
    }

    // Whether the connection of `ours` with `other` reached the graph the
    // server runs, within a bound. A graph change carries data only from the
    // cycle the server switches to it, which it may hold back for hundreds
    // of milliseconds while clients are late.
    bool wait_until_live(jack_port_t* ours, const std::string& other) {
        const auto deadline = std::chrono::steady_clock::now() + LIVE_WAIT;
        while (jack_port_connected_to(ours, other.c_str()) <= 0) {
            if (!alive() || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The ports of this type and flags, with their handles, in the server's order.
    std::vector<std::pair<jack_port_t*, std::string>> list(const char* type, unsigned long flags) {
        std::vector<std::pair<jack_port_t*, std::string>> ports;
        const char** names = jack_get_ports(watch_.handle, nullptr, type, flags);
        if (names == nullptr) return ports;
        for (const char** name = names; *name != nullptr; ++name)
            if (jack_port_t* handle = jack_port_by_name(watch_.handle, *name)) ports.emplace_back(handle, *name);
        jack_free(names);
        return ports;
    }

    // On libjack's notification thread.
    static void on_port(jack_port_id_t id, int registered, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        jack_port_t* handle = jack_port_by_id(backend.watch_.handle, id);
        if (handle == nullptr) return;
        std::scoped_lock lock(backend.watch_mutex_);
        if (!registered) {
            backend.known_.erase(handle);
        } else if (auto it = backend.known_.find(handle); it != backend.known_.end() && it->second.listed_first) {
            it->second.listed_first = false;
        } else {
            const char* name = jack_port_name(handle);
            backend.known_.insert_or_assign(handle, Known{name != nullptr ? name : "", next_appearance(), false});
        }
        backend.registered_.notify_all();
    }

    static void on_client(const char* name, int registered, void* self) {
        if (registered || name == nullptr) return;
        auto& backend = *static_cast<JackBackend*>(self);
        const std::string prefix = std::string(name) + ":";
        std::scoped_lock lock(backend.watch_mutex_);
        std::erase_if(backend.known_, [&](const auto& entry) { return entry.second.name.starts_with(prefix); });
    }

    // Runs like a signal handler.
    static void on_shutdown(void* self) { static_cast<JackBackend*>(self)->running_.store(false); }

    // JACK's realtime thread: no lock, no allocation, no system call.
    static int process_output(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        void* buffer = jack_port_get_buffer(backend.output_.port, frames);
        jack_midi_clear_buffer(buffer);
        if (backend.quiet_.load(std::memory_order_acquire)) {
            backend.output_quiet_cycles_.fetch_add(1, std::memory_order_release);
            return 0;
        }
        const std::uint64_t live = backend.output_tag_.load(std::memory_order_acquire);
        const bool carried = backend.settled(live, jack_port_connected(backend.output_.port) > 0);
        auto& outbox = backend.outbox_.ring();
        while (const auto* message = outbox.front()) {
            if (message->tag != live) {
                outbox.pop();  // its connection is gone
                continue;
            }
            if (!carried) break;  // held until the graph carries it
            if (jack_midi_event_write(buffer, 0, message->bytes.data(), message->size) != 0) break;  // next cycle
            outbox.pop();
        }
        return 0;
    }

    // On the process thread: whether messages of connection `tag` may go out
    // now. A new connection waits until the graph has carried it for a few
    // cycles: a device whose client has just started, or a graph the server
    // has just switched, is often late in its first cycles, and a late
    // client's input of that cycle is lost.
    bool settled(std::uint64_t tag, bool connected) {
        if (tag == 0 || tag == settled_tag_) return tag != 0 && connected;
        if (tag != settling_tag_) {
            settling_tag_ = tag;
            settling_cycles_ = 0;
        }
        if (!connected || ++settling_cycles_ < SETTLE_CYCLES) return false;
        settled_tag_ = tag;
        return true;
    }

    static int process_input(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        if (backend.quiet_.load(std::memory_order_acquire)) {
            backend.input_quiet_cycles_.fetch_add(1, std::memory_order_release);
            return 0;
        }
        receive(jack_port_get_buffer(backend.input_.port, frames), backend.inbox_);
        return 0;
    }

    // The published client: what was sent goes out on its output port at
    // the start of the cycle, what came in on its input port is handed on.
    // No settling: it has no connection of its own to wait for.
    static int process_published(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        void* out = jack_port_get_buffer(backend.published_.port, frames);
        jack_midi_clear_buffer(out);
        if (backend.quiet_.load(std::memory_order_acquire)) {
            backend.published_quiet_cycles_.fetch_add(1, std::memory_order_release);
            return 0;
        }
        const std::uint64_t live = backend.published_tag_.load(std::memory_order_acquire);
        auto& outbox = backend.published_outbox_.ring();
        while (const auto* message = outbox.front()) {
            if (message->tag == live && jack_midi_event_write(out, 0, message->bytes.data(), message->size) != 0)
                break;  // the port's buffer is full: next cycle
            outbox.pop();
        }
        receive(jack_port_get_buffer(backend.published_input_, frames), backend.published_inbox_);
        return 0;
    }

    // On the process thread: every event of an input port's buffer to the inbox.
    static void receive(void* buffer, Inbox& inbox) noexcept {
        const std::uint64_t tag = inbox.slot.current();
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) == 0) inbox.push(tag, {event.buffer, event.size});
        }
    }

    Gate& gate_;
    std::atomic<bool> running_{true};  // cleared by libjack when the server shuts down
    std::atomic<bool> shut_{false};
    // Set before the clients are deactivated: the process callbacks then do
    // nothing but count the cycles in which they saw it.
    std::atomic<bool> quiet_{false};
    std::atomic<int> output_quiet_cycles_{0};
    std::atomic<int> input_quiet_cycles_{0};

    std::mutex watch_mutex_;  // guards known_ (and watch_ while it is set)
    std::condition_variable registered_;
    Client watch_;
    std::map<jack_port_t*, Known> known_;

    std::mutex output_mutex_;  // held while the output client is made
    Client output_;
    Outbox<OUTBOX_BYTES> outbox_;
    std::atomic<std::uint64_t> output_tag_{0};  // the connection whose messages go out; 0 for none
    static constexpr int SETTLE_CYCLES = 4;
    // The process thread's own: the connection that has settled, and the one settling.
    std::uint64_t settled_tag_ = 0;
    std::uint64_t settling_tag_ = 0;
    int settling_cycles_ = 0;

    std::mutex input_mutex_;  // held while the input client is made or (dis)connected
    Client input_;
    Inbox inbox_;

    std::mutex published_mutex_;  // held while the published client is made
    BackendPublishedClient published_client_;
    Client published_;  // its port: the output port others read from
    jack_port_t* published_input_ = nullptr;
    std::atomic<int> published_quiet_cycles_{0};
    Outbox<16> published_outbox_;
    std::atomic<std::uint64_t> published_tag_{0};  // the publication whose messages go out; 0 for none
    Inbox published_inbox_;
};

class JackOutput final : public midi::Output {
public:
    explicit JackOutput(std::shared_ptr<JackBackend> backend) : backend_(std::move(backend)) {}
    ~JackOutput() override {
        if (tag_ != 0) backend_->disconnect_output(port_.id, tag_);
    }

    std::expected<void, std::string> open(const midi::Port& port) override {
        if (tag_ != 0) return std::unexpected("port already open");
        auto tag = backend_->connect_output(port);
        if (!tag) return std::unexpected(tag.error());
        tag_ = *tag;
        port_ = port;
        return {};
    }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (tag_ == 0) return std::unexpected("port not open");
        return backend_->send(tag_, message);
    }

    std::optional<bool> present() override { return tag_ != 0 && backend_->present(port_.id, port_.appearance); }

    // The server refuses what finds no room in the port's buffer.
    std::optional<midi::Pace> pace() const override { return std::nullopt; }

private:
    std::shared_ptr<JackBackend> backend_;
    std::uint64_t tag_ = 0;
    midi::Port port_;
};

class JackInput final : public midi::Input {
public:
    explicit JackInput(std::shared_ptr<JackBackend> backend) : backend_(std::move(backend)) {}
    ~JackInput() override {
        if (tag_ != 0) backend_->disconnect_input(port_.id, tag_);
    }

    std::expected<void, std::string> open(const midi::Port& port, midi::MessageCallback callback) override {
        if (tag_ != 0) return std::unexpected("port already open");
        auto tag = backend_->connect_input(port, std::move(callback));
        if (!tag) return std::unexpected(tag.error());
        tag_ = *tag;
        port_ = port;
        return {};
    }

    std::optional<bool> present() override { return tag_ != 0 && backend_->present(port_.id, port_.appearance); }

private:
    std::shared_ptr<JackBackend> backend_;
    std::uint64_t tag_ = 0;
    midi::Port port_;
};

std::expected<std::unique_ptr<midi::Output>, std::string> JackBackend::create_output(const std::string& client_name) {
    auto pass = gate_.enter();
    if (!alive()) return std::unexpected(SERVER_GONE);
    std::scoped_lock lock(output_mutex_);
    if (output_.handle == nullptr) {
        auto client = open_client(client_name, JackPortIsOutput, &JackBackend::process_output, [](jack_client_t*) {});
        if (!client) return std::unexpected(client.error());
        output_ = *client;
        if (auto activated = activate(output_); !activated) return std::unexpected(activated.error());
    }
    return std::make_unique<JackOutput>(shared_from_this());
}

std::expected<std::unique_ptr<midi::Input>, std::string> JackBackend::create_input(const std::string& client_name) {
    auto pass = gate_.enter();
    if (!alive()) return std::unexpected(SERVER_GONE);
    std::scoped_lock lock(input_mutex_);
    if (input_.handle == nullptr) {
        auto client = open_client(client_name, JackPortIsInput, &JackBackend::process_input, [](jack_client_t*) {});
        if (!client) return std::unexpected(client.error());
        inbox_.start();
        input_ = *client;
        if (auto activated = activate(input_); !activated) return std::unexpected(activated.error());
    }
    return std::make_unique<JackInput>(shared_from_this());
}

// One client with an output port that others read from and an input port
// that they write to, served by one process callback.
std::expected<std::unique_ptr<midi::Published>, std::string> JackBackend::publish(const midi::PublishedPorts& names,
                                                                                  midi::MessageCallback on_input) {
    const auto make = [&]() -> std::expected<void, std::string> {
        auto client = open_client(names.client, JackPortIsOutput, &JackBackend::process_published,
                                  [](jack_client_t*) {}, names.output);
        if (!client) return std::unexpected(client.error());
        jack_port_t* input = jack_port_register(client->handle, names.input.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                                JackPortIsInput, 0);
        if (input == nullptr) {
            jack_client_close(client->handle);
            return std::unexpected("cannot register the JACK port");
        }
        published_inbox_.start();
        published_input_ = input;
        published_ = *client;
        return activate(published_);
    };
    auto pass = gate_.enter();
    if (!alive()) return std::unexpected(SERVER_GONE);
    std::scoped_lock lock(published_mutex_);
    auto tag = published_client_.publish(names, published_inbox_.slot, std::move(on_input), make);
    if (!tag) return std::unexpected(tag.error());
    published_tag_.store(*tag, std::memory_order_release);
    return std::make_unique<BackendPublishedHandle<JackBackend>>(shared_from_this(), *tag);
}

}  // namespace

std::expected<std::shared_ptr<Backend>, std::string> open_jack(Gate& gate, const std::string& watch_name) {
    auto pass = gate.enter();
    auto backend = std::make_shared<JackBackend>(gate);
    if (auto opened = backend->open_watch(watch_name); !opened) return std::unexpected(opened.error());
    return backend;
}

}  // namespace prismdeck::platform
