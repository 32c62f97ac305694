#include "platform/jack_midi.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/jack_client.hpp"
#include "platform/message_ring.hpp"

namespace prismdeck::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_GONE = "the JACK server has shut down";
// While one of our clients is dropped, libjack fails the others' requests
// and would close them all as the next client opens: nothing is made or
// connected until recover() has made them again.
constexpr const char* NOT_RECOVERED = "one of our JACK clients was dropped and is not made again yet";

// How long a new connection may take to reach the server's live graph, and
// a new port's registration to reach us. Under load JACK may hold a graph
// change back for hundreds of milliseconds.
constexpr auto LIVE_WAIT = 2s;
constexpr auto REGISTRATION_WAIT = 250ms;
// How long the end of the program waits for what is still queued to be
// written, then for the process callbacks to go quiet.
constexpr auto FLUSH_WAIT = 200ms;
constexpr auto QUIET_WAIT = 500ms;
// Cycles run after the last queued message was written: a reader that runs
// before us in the graph (one connected both ways) reads it a cycle later.
constexpr int FLUSH_CYCLES = 2;

// Writing to the socket of a client the server has dropped raises SIGPIPE,
// which would end the process. libjack blocks it only on the thread that
// opened the process's first client; this blocks it on the calling thread
// for a while, and takes any that was raised meanwhile.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (!sigismember(&old_, SIGPIPE)) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
                const timespec now{};
                (void)sigtimedwait(&pipe_, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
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
// time, each stamped with the frame time it was sent at. Never waits for
// room: a message that finds none is dropped.
template <std::size_t MAX_BYTES>
class Outbox {
public:
    using Ring = MessageRing<256, MAX_BYTES, jack_nframes_t>;

    std::expected<void, std::string> push(std::uint64_t tag, jack_nframes_t stamp,
                                          std::span<const std::uint8_t> message) {
        if (message.size() > MAX_BYTES) return std::unexpected("message too long");
        std::scoped_lock lock(mutex_);
        if (!ring_->push(stamp, message, tag)) return std::unexpected("send queue full");
        return {};
    }

    // The process thread's side.
    Ring& ring() noexcept { return *ring_; }

private:
    std::mutex mutex_;  // one producer at a time
    // Read by the process callback: made once and never freed while it may run.
    const std::unique_ptr<Ring> ring_ = std::make_unique<Ring>();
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
    // message: better a lost note than a stalled cycle. False when nothing
    // was queued.
    bool push(std::uint64_t tag, double timestamp, std::span<const std::uint8_t> message) noexcept {
        return tag != 0 && midi::passes_input_filter(message) && ring_->push(timestamp, message, tag);
    }

    // On the process thread, once per cycle that pushed something: one
    // wake-up for all of them, and none while the last one is still unseen.
    void wake() noexcept {
        if (!awake_.exchange(true, std::memory_order_acq_rel)) ready_.release();
    }

    CallbackSlot slot;

private:
    void deliver() {
        for (;;) {
            ready_.acquire();
            if (stopping_.load(std::memory_order_acquire)) return;
            // Cleared before the ring is read: what is pushed from here on
            // wakes this thread again.
            awake_.exchange(false, std::memory_order_acq_rel);
            while (const auto* message = ring_->front()) {
                slot.deliver(message->tag, message->timestamp, message->view());
                ring_->pop();
            }
        }
    }

    const std::unique_ptr<MessageRing<256, 16>> ring_ = std::make_unique<MessageRing<256, 16>>();
    std::counting_semaphore<> ready_{0};
    std::atomic<bool> awake_{false};  // a wake-up is pending
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class JackBackend final : public Backend, public std::enable_shared_from_this<JackBackend> {
public:
    explicit JackBackend(Gate& gate) : gate_(gate) {}

    // The inboxes stop their threads after this, once no callback runs.
    ~JackBackend() override { shut_down(); }

    std::expected<void, std::string> open_watch(const std::string& name) {
        std::scoped_lock lock(clients_mutex_);
        watch_.set_plan({.name = name, .on_port = &JackBackend::on_port, .on_client = &JackBackend::on_client,
                         .arg = this});
        if (auto opened = watch_.open(false); !opened) return opened;
        watch_.run();
        // Ports that exist now were registered before we listened.
        const auto ports = list(nullptr, 0);
        std::scoped_lock watch_lock(watch_mutex_);
        for (const auto& [handle, port] : ports)
            known_.try_emplace(handle, Known{port, next_appearance(), true});
        return {};
    }

    // The server runs for as long as the watch client is there.
    bool alive() const override { return watch_.state() != JackClient::State::Dropped; }

    // When the server drops one of our clients, libjack (JACK2's) takes the
    // server for gone in the whole process: every request of our other
    // clients fails, and the next client opened closes and frees them all.
    // So all of them are closed here, from our thread as libjack asks, and
    // made again under the names they had, with their ports and the
    // connections those had; the backend, and what is queued, stays. A
    // watch client that cannot be made again means the server has gone
    // after all, and the service retires the backend.
    void recover() override {
        if (!any_dropped()) return;
        auto pass = gate_.enter();
        NoSigpipe no_sigpipe;
        std::scoped_lock lock(clients_mutex_);
        if (!any_dropped() || shut_.load()) return;
        std::unique_lock handles(handles_mutex_);
        const std::array served{&output_, &input_, &published_};
        silence(served);
        std::array<std::set<JackLink>, 3> links;
        for (std::size_t i = 0; i < served.size(); ++i) links[i] = served[i]->take_links();
        for (JackClient* client : {&input_, &output_, &published_, &watch_}) client->close();
        for (std::size_t i = 0; i < served.size(); ++i) served[i]->take_late_links(links[i]);
        // What the process thread keeps of the connection starts over.
        settled_tag_ = 0;
        settling_tag_ = 0;

        if (!watch_.reopen()) return;
        watch_.run();
        relist();
        for (std::size_t i = 0; i < served.size(); ++i) {
            JackClient& client = *served[i];
            if (!client.planned()) continue;
            if (!client.reopen()) {
                client.keep_links(links[i]);  // for the next recovery
                continue;
            }
            // The connections go live before the callback does anything, so
            // that what is queued reaches those who were connected.
            restore(client, links[i]);
            client.run();
        }
        std::fputs("jack: the server dropped one of our clients; all are made again\n", stderr);
    }

    std::expected<std::vector<midi::Port>, std::string> ports(bool outputs) override {
        auto pass = gate_.enter();
        std::shared_lock handles(handles_mutex_);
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
            const bool own = std::ranges::any_of(own_clients_, [&](const std::string& client) {
                return name.size() > client.size() && name.starts_with(client) && name[client.size()] == ':';
            });
            ports.push_back({name, name, known_[handle].appearance, own});
        }
        return ports;
    }

    bool present(const std::string& name, std::uint64_t appearance) {
        auto pass = gate_.enter();
        std::shared_lock handles(handles_mutex_);
        if (!alive()) return false;
        jack_port_t* handle = jack_port_by_name(watch_.handle(), name.c_str());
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
        NoSigpipe no_sigpipe;
        std::scoped_lock lock(clients_mutex_);
        if (!alive()) return std::unexpected(SERVER_GONE);
        if (any_dropped()) return std::unexpected(NOT_RECOVERED);
        if (!usable(output_)) return std::unexpected("the output client is not made");
        jack_port_t* port = output_.port(0);
        const char* ours = jack_port_name(port);
        if (const int r = jack_connect(output_.handle(), ours, to.id.c_str()); r != 0 && r != EEXIST)
            return std::unexpected("cannot connect to the port (error " + std::to_string(r) + ")");
        if (!wait_until_live(port, to.id)) {
            (void)jack_disconnect(output_.handle(), ours, to.id.c_str());
            return std::unexpected("the connection did not go live");
        }
        output_.remember({ours, to.id});
        const std::uint64_t tag = next_appearance();  // any number unique in the process serves as a tag
        output_tag_.store(tag, std::memory_order_release);
        return tag;
    }

    void disconnect_output(const std::string& to, std::uint64_t tag) {
        std::uint64_t expected = tag;
        output_tag_.compare_exchange_strong(expected, 0);  // what is still queued for it is dropped
        // Past the end of the program the clients are closed: nothing to undo.
        const auto pass = gate_.try_enter();
        if (!pass) return;
        NoSigpipe no_sigpipe;
        std::scoped_lock lock(clients_mutex_);
        // Fails when the device has gone, and its connections with it.
        if (usable(output_)) (void)jack_disconnect(output_.handle(), jack_port_name(output_.port(0)), to.c_str());
        output_.forget(to);
    }

    std::expected<void, std::string> send(std::uint64_t tag, std::span<const std::uint8_t> message) {
        if (message.empty()) return std::unexpected("empty message");
        if (!alive()) return std::unexpected(SERVER_GONE);
        if (output_tag_.load(std::memory_order_acquire) != tag) return std::unexpected("port not open");
        // Never wait for room: the caller may hold the lock presses take.
        // Queued even while the server has dropped one of our clients: it
        // goes out once they are made again.
        return outbox_.push(tag, now(), message);
    }

    std::expected<std::uint64_t, std::string> connect_input(const midi::Port& from, midi::MessageCallback callback) {
        if (!present(from.id, from.appearance)) return std::unexpected("invalid port");
        auto pass = gate_.enter();
        NoSigpipe no_sigpipe;
        std::scoped_lock lock(clients_mutex_);
        if (!alive()) return std::unexpected(SERVER_GONE);
        if (any_dropped()) return std::unexpected(NOT_RECOVERED);
        if (!usable(input_)) return std::unexpected("the input client is not made");
        if (inbox_.slot.current() != 0) return std::unexpected("the input client is already connected");
        jack_port_t* port = input_.port(0);
        const char* ours = jack_port_name(port);
        if (const int r = jack_connect(input_.handle(), from.id.c_str(), ours); r != 0 && r != EEXIST)
            return std::unexpected("cannot connect to the port (error " + std::to_string(r) + ")");
        if (!wait_until_live(port, from.id)) {
            (void)jack_disconnect(input_.handle(), from.id.c_str(), ours);
            return std::unexpected("the connection did not go live");
        }
        input_.remember({from.id, ours});
        return inbox_.slot.set(std::move(callback));
    }

    void disconnect_input(const std::string& from, std::uint64_t tag) {
        // Past the end of the program the clients are closed: nothing to undo.
        if (const auto pass = gate_.try_enter()) {
            NoSigpipe no_sigpipe;
            std::scoped_lock lock(clients_mutex_);
            if (usable(input_)) (void)jack_disconnect(input_.handle(), from.c_str(), jack_port_name(input_.port(0)));
            input_.forget(from);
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
        return published_outbox_.push(tag, now(), message);
    }

    void unpublish(std::uint64_t tag) {
        std::uint64_t expected = tag;
        published_tag_.compare_exchange_strong(expected, 0);  // what is still queued is dropped
        published_inbox_.slot.clear(tag);
    }

    // What is still queued is written first, then: deactivate, then close,
    // and no process callback runs on what is freed after. The clients of a
    // server that has gone are let go of without a call, since libjack may
    // already have freed what they point to.
    void shut_down() override {
        if (shut_.exchange(true)) return;
        const std::array all{&input_, &output_, &published_, &watch_};
        std::scoped_lock lock(clients_mutex_);
        if (alive()) {
            NoSigpipe no_sigpipe;
            flush();
            silence(std::array{&output_, &input_, &published_});
            if (alive()) {
                for (JackClient* client : all) client->close();
                return;
            }
        }
        for (JackClient* client : all) client->abandon();
    }

private:
    static constexpr std::size_t OUTBOX_BYTES = 512;  // an RGB message of 32 pads is 264

    // The frame time now, the stamp of a message sent from our threads.
    // Never waits: while the clients are made again the last stamp serves,
    // since what is sent then waits for them anyway.
    jack_nframes_t now() {
        std::shared_lock handles(handles_mutex_, std::try_to_lock);
        if (handles.owns_lock() && alive())
            last_stamp_.store(jack_frame_time(watch_.handle()), std::memory_order_relaxed);
        return last_stamp_.load(std::memory_order_relaxed);
    }

    // With clients_mutex_ held: whether our threads may use the client's handle.
    bool usable(const JackClient& client) const { return alive() && client.usable(); }

    bool any_dropped() const {
        return alive() && std::ranges::any_of(std::array{&output_, &input_, &published_}, [](const JackClient* client) {
                   return client->state() == JackClient::State::Dropped;
               });
    }

    // With clients_mutex_ held: `client` made for the first time and run,
    // its ports listed as our own.
    std::expected<void, std::string> make(JackClient& client) {
        if (any_dropped()) return std::unexpected(NOT_RECOVERED);
        if (auto opened = client.open(false); !opened) return opened;
        {
            std::scoped_lock lock(watch_mutex_);
            if (std::ranges::find(own_clients_, client.name()) == own_clients_.end())
                own_clients_.push_back(client.name());
        }
        client.run();
        return {};
    }

    // With clients_mutex_ held: the process callbacks of `clients` do
    // nothing from here on; returns once no cycle that did runs any more,
    // within QUIET_WAIT.
    template <std::size_t N>
    void silence(const std::array<JackClient*, N>& clients) {
        for (JackClient* client : clients) client->silence();
        const auto deadline = std::chrono::steady_clock::now() + QUIET_WAIT;
        while (!std::ranges::all_of(clients, [](const JackClient* client) { return client->silent(); }) && alive() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }

    // With clients_mutex_ held, once the watch client is made again: the
    // ports listed now are the ones known; those still there keep their
    // appearance, so a device that stayed is not taken for a new one.
    void relist() {
        const auto listed = list(nullptr, 0);
        std::scoped_lock lock(watch_mutex_);
        std::erase_if(known_, [&](const auto& entry) {
            return std::ranges::find(listed, std::pair{entry.first, entry.second.name}) == listed.end();
        });
        for (const auto& [handle, name] : listed) known_.try_emplace(handle, Known{name, next_appearance(), true});
        registered_.notify_all();
    }

    // With clients_mutex_ held: connects again whatever a client's ports
    // were connected to, as far as the other ports are still there.
    void restore(JackClient& client, const std::set<JackLink>& links) {
        jack_client_t* handle = client.handle();
        std::vector<const JackLink*> made;
        for (const JackLink& link : links) {
            const int r = jack_connect(handle, link.first.c_str(), link.second.c_str());
            if (r == 0 || r == EEXIST) made.push_back(&link);
        }
        for (const JackLink* link : made) {
            const bool ours = client.owns(jack_port_by_name(handle, link->first.c_str()));
            jack_port_t* port = jack_port_by_name(handle, (ours ? link->first : link->second).c_str());
            if (port != nullptr) (void)wait_until_live(port, ours ? link->second : link->first);
        }
    }

    // With clients_mutex_ held, at the end: waits, within FLUSH_WAIT, until
    // what is queued for the output and published clients has been written
    // and read.
    void flush() {
        const auto deadline = std::chrono::steady_clock::now() + FLUSH_WAIT;
        const auto wait = [&](const JackClient& client, const auto& ring) {
            if (client.state() != JackClient::State::Running) return;
            while (!ring.empty()) {
                if (!alive() || std::chrono::steady_clock::now() >= deadline) return;
                std::this_thread::sleep_for(1ms);
            }
            const int written = client.cycles();
            while (client.cycles() < written + FLUSH_CYCLES && alive() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        };
        wait(output_, outbox_.ring());
        wait(published_, published_outbox_.ring());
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
        jack_client_t* watch = watch_.handle();
        const char** names = jack_get_ports(watch, nullptr, type, flags);
        if (names == nullptr) return ports;
        for (const char** name = names; *name != nullptr; ++name)
            if (jack_port_t* handle = jack_port_by_name(watch, *name)) ports.emplace_back(handle, *name);
        jack_free(names);
        return ports;
    }

    // On libjack's notification thread.
    static void on_port(jack_port_id_t id, int registered, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        jack_port_t* handle = jack_port_by_id(backend.watch_.handle(), id);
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

    // JACK's realtime thread: no lock, no allocation, no system call.
    static int process_output(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        JackClient& client = backend.output_;
        JackClient::Cycle cycle(client);
        void* buffer = jack_port_get_buffer(client.port(0), frames);
        jack_midi_clear_buffer(buffer);
        if (cycle.quiet()) return 0;
        const std::uint64_t live = backend.output_tag_.load(std::memory_order_acquire);
        const bool carried = backend.settled(live, client.connections() > 0);
        write_queued(client, buffer, frames, backend.outbox_.ring(), live, carried);
        cycle.done();
        return 0;
    }

    // On the process thread: the messages of connection `live` to `buffer`,
    // each one period after it was sent; those of other connections are
    // dropped. Until the graph carries the connection they wait.
    template <class Ring>
    static void write_queued(JackClient& client, void* buffer, jack_nframes_t frames, Ring& outbox, std::uint64_t live,
                      bool carried) noexcept {
        const jack_nframes_t start = jack_last_frame_time(client.handle());
        jack_nframes_t earliest = 0;
        while (const auto* message = outbox.front()) {
            if (message->tag != live) {
                outbox.pop();  // its connection is gone
                continue;
            }
            if (!carried) break;  // held until the graph carries it
            const jack_nframes_t at = frame_offset(message->timestamp, start, frames, earliest);
            if (jack_midi_event_write(buffer, at, message->bytes.data(), message->size) != 0) break;  // next cycle
            earliest = at;
            outbox.pop();
        }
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
        JackClient& client = backend.input_;
        JackClient::Cycle cycle(client);
        if (cycle.quiet()) return 0;
        receive(client, jack_port_get_buffer(client.port(0), frames), backend.inbox_);
        cycle.done();
        return 0;
    }

    // The published client: what was sent goes out on its output port one
    // period after it was sent, what came in on its input port is handed on.
    // No settling: it has no connection of its own to wait for.
    static int process_published(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        JackClient& client = backend.published_;
        JackClient::Cycle cycle(client);
        void* out = jack_port_get_buffer(client.port(0), frames);
        jack_midi_clear_buffer(out);
        if (cycle.quiet()) return 0;
        const std::uint64_t live = backend.published_tag_.load(std::memory_order_acquire);
        write_queued(client, out, frames, backend.published_outbox_.ring(), live, true);
        receive(client, jack_port_get_buffer(client.port(1), frames),
                backend.published_inbox_);
        cycle.done();
        return 0;
    }

    // On the process thread: every event of an input port's buffer to the
    // inbox, stamped with the time of its frame in seconds on JACK's clock,
    // and one wake-up for all of them.
    static void receive(JackClient& client, void* buffer, Inbox& inbox) noexcept {
        const std::uint64_t tag = inbox.slot.current();
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        if (tag == 0 || count == 0) return;
        jack_client_t* handle = client.handle();
        const jack_nframes_t start = jack_last_frame_time(handle);
        bool pushed = false;
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            const double time = static_cast<double>(jack_frames_to_time(handle, start + event.time)) * 1e-6;
            pushed = inbox.push(tag, time, {event.buffer, event.size}) || pushed;
        }
        if (pushed) inbox.wake();
    }

    Gate& gate_;
    std::atomic<bool> shut_{false};

    // Held while a client is made, made again or closed, and while our
    // threads use a client's handle. Never taken in a libjack callback:
    // libjack waits for those while closing a client.
    std::mutex clients_mutex_;
    JackClient watch_;  // made first and kept
    JackClient output_;
    JackClient input_;
    JackClient published_;  // ports: the output port others read from, the input port they write to
    // Held shared while our threads use a client's handle outside
    // clients_mutex_ (listing, presence, the frame time of a send), and
    // exclusively while the clients are closed and made again.
    std::shared_mutex handles_mutex_;
    std::atomic<jack_nframes_t> last_stamp_{0};

    std::mutex watch_mutex_;  // guards known_ and own_clients_
    std::condition_variable registered_;
    std::map<jack_port_t*, Known> known_;
    std::vector<std::string> own_clients_;  // the names of our clients, for listing

    Outbox<OUTBOX_BYTES> outbox_;
    std::atomic<std::uint64_t> output_tag_{0};  // the connection whose messages go out; 0 for none
    static constexpr int SETTLE_CYCLES = 4;
    // The process thread's own (and ours while the output client is made
    // again): the connection that has settled, and the one settling.
    std::uint64_t settled_tag_ = 0;
    std::uint64_t settling_tag_ = 0;
    int settling_cycles_ = 0;

    Inbox inbox_;

    BackendPublishedClient published_client_;  // used under clients_mutex_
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

    std::optional<bool> present() override {
        if (tag_ == 0) return false;
        return backend_->present(port_.id, port_.appearance);
    }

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

    std::optional<bool> present() override {
        if (tag_ == 0) return false;
        return backend_->present(port_.id, port_.appearance);
    }

private:
    std::shared_ptr<JackBackend> backend_;
    std::uint64_t tag_ = 0;
    midi::Port port_;
};

std::expected<std::unique_ptr<midi::Output>, std::string> JackBackend::create_output(const std::string& client_name) {
    auto pass = gate_.enter();
    NoSigpipe no_sigpipe;
    std::scoped_lock lock(clients_mutex_);
    if (!alive()) return std::unexpected(SERVER_GONE);
    if (!output_.planned())
        output_.set_plan({.name = client_name, .process = &JackBackend::process_output, .arg = this,
                          .port_names = {client_name, ""}, .port_flags = {JackPortIsOutput, 0}});
    if (output_.state() == JackClient::State::Closed) {
        if (auto made = make(output_); !made) return std::unexpected(made.error());
    }
    return std::make_unique<JackOutput>(shared_from_this());
}

std::expected<std::unique_ptr<midi::Input>, std::string> JackBackend::create_input(const std::string& client_name) {
    auto pass = gate_.enter();
    NoSigpipe no_sigpipe;
    std::scoped_lock lock(clients_mutex_);
    if (!alive()) return std::unexpected(SERVER_GONE);
    if (!input_.planned())
        input_.set_plan({.name = client_name, .process = &JackBackend::process_input, .arg = this,
                         .port_names = {client_name, ""}, .port_flags = {JackPortIsInput, 0}});
    if (input_.state() == JackClient::State::Closed) {
        inbox_.start();
        if (auto made = make(input_); !made) return std::unexpected(made.error());
    }
    return std::make_unique<JackInput>(shared_from_this());
}

// One client with an output port that others read from and an input port
// that they write to, served by one process callback.
std::expected<std::unique_ptr<midi::Published>, std::string> JackBackend::publish(const midi::PublishedPorts& names,
                                                                                  midi::MessageCallback on_input) {
    const auto make_published = [&]() -> std::expected<void, std::string> {
        published_.set_plan({.name = names.client, .process = &JackBackend::process_published, .arg = this,
                             .port_names = {names.output, names.input},
                             .port_flags = {JackPortIsOutput, JackPortIsInput}});
        published_inbox_.start();
        return make(published_);
    };
    auto pass = gate_.enter();
    NoSigpipe no_sigpipe;
    std::scoped_lock lock(clients_mutex_);
    if (!alive()) return std::unexpected(SERVER_GONE);
    auto tag = published_client_.publish(names, published_inbox_.slot, std::move(on_input), make_published);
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
