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

#include "platform/message_ring.hpp"

namespace prismdeck::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_GONE = "the JACK server has shut down";
constexpr const char* NO_SERVER = "no JACK server is running";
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
// How long the clients are tried again under their names after they were
// closed: the server frees a name once it has seen the client's sockets close.
constexpr auto NAME_WAIT = 2s;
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

// A connection of one of our ports, by full port names.
using Link = std::pair<std::string, std::string>;  // source, destination
using Clock = std::chrono::steady_clock;

// A server that drops a client first tells it that each of its connections
// ended, moments before it tells it that it was shut down (the same
// millisecond, seen in a test; later on a busy machine). Connections that
// ended this long before the drop came with it, and are made again.
constexpr Clock::duration ENDED_WITH_DROP = std::chrono::seconds(2);

// One of our JACK clients, and what it takes to make it again under the
// name it had, with the same ports and the connections they had.
struct Client {
    // What it is made of, set before it is first made and kept.
    std::string name;  // as the server gave it the first time
    JackProcessCallback process = nullptr;
    std::array<std::string, 2> port_names{};  // empty for none
    std::array<unsigned long, 2> port_flags{};

    // Stored by our threads while the client is made, loaded by libjack's
    // threads in the callbacks.
    std::atomic<jack_client_t*> handle{nullptr};
    std::array<std::atomic<jack_port_t*>, 2> ports{};
    // Set by libjack when the server drops the client, alone or with the rest.
    std::atomic<bool> dropped{false};
    std::atomic<Clock::rep> dropped_at{0};  // when, on the steady clock

    // Set while the client is made again and at the end: the process
    // callback then only clears its output and counts.
    std::atomic<bool> quiet{false};
    std::atomic<int> quiet_cycles{0};
    std::atomic<int> cycles{0};  // cycles run that were not quiet
    // Whether a process callback runs now: the server stops running a client
    // it dropped, but the cycle in flight when it did finishes.
    std::atomic<bool> in_cycle{false};

    // How many connections the first port has, for the process callback:
    // kept from the port-connect notifications, since asking libjack from
    // the realtime thread may wait for a lock its other threads hold.
    std::atomic<int> connections{0};
    std::mutex links_mutex;  // guards the three below; taken on the notification thread
    std::set<Link> links;    // every connection of the client's ports
    // The connections we made ourselves, until we end them. A server that
    // drops the client may first tell it that its connections went, and
    // these (the device's) must come back with it all the same.
    std::set<Link> made;
    // Connections that ended lately, and when (ENDED_WITH_DROP): those a
    // patchbay made to our ports go with a drop the same way.
    std::map<Link, Clock::time_point> ended;

    bool owns(jack_port_t* port) const noexcept {
        return port != nullptr && (port == ports[0].load(std::memory_order_acquire) ||
                                   port == ports[1].load(std::memory_order_acquire));
    }
};

// Marks a process callback in flight from the start: the first thing each
// process callback makes.
class InCycle {
public:
    explicit InCycle(Client& client) : client_(client) { client_.in_cycle.store(true); }
    ~InCycle() { client_.in_cycle.store(false); }
    InCycle(const InCycle&) = delete;
    InCycle& operator=(const InCycle&) = delete;

    // Whether the callback is to do nothing; counted.
    bool quiet() noexcept {
        if (client_.quiet.load()) {
            client_.quiet_cycles.fetch_add(1, std::memory_order_release);
            return true;
        }
        return false;
    }
    void done() noexcept { client_.cycles.fetch_add(1, std::memory_order_release); }

private:
    Client& client_;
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
        watch_.name = name;
        std::scoped_lock lock(clients_mutex_);
        const auto follow = [&](jack_client_t* handle) {
            jack_set_port_registration_callback(handle, &JackBackend::on_port, this);
            jack_set_client_registration_callback(handle, &JackBackend::on_client, this);
        };
        if (auto made = make(watch_, JackNullOption, follow); !made) return made;
        // Ports that exist now were registered before we listened.
        const auto ports = list(nullptr, 0);
        std::scoped_lock watch_lock(watch_mutex_);
        for (const auto& [handle, port] : ports)
            known_.try_emplace(handle, Known{port, next_appearance(), true});
        return {};
    }

    // The server runs for as long as the watch client is there.
    bool alive() const override { return !watch_.dropped.load(std::memory_order_acquire); }

    void recover() override {
        if (!any_dropped()) return;
        auto pass = gate_.enter();
        std::scoped_lock lock(clients_mutex_);
        remake_dropped_locked();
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
        jack_port_t* handle = jack_port_by_name(watch_.handle.load(), name.c_str());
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
        jack_port_t* port = output_.ports[0].load();
        const char* ours = jack_port_name(port);
        if (const int r = jack_connect(output_.handle.load(), ours, to.id.c_str()); r != 0 && r != EEXIST)
            return std::unexpected("cannot connect to the port (error " + std::to_string(r) + ")");
        if (!wait_until_live(port, to.id)) {
            (void)jack_disconnect(output_.handle.load(), ours, to.id.c_str());
            return std::unexpected("the connection did not go live");
        }
        remember_link(output_, {ours, to.id});
        const std::uint64_t tag = next_appearance();  // any number unique in the process serves as a tag
        output_tag_.store(tag, std::memory_order_release);
        return tag;
    }

    void disconnect_output(const std::string& to, std::uint64_t tag) {
        std::uint64_t expected = tag;
        output_tag_.compare_exchange_strong(expected, 0);  // what is still queued for it is dropped
        auto pass = gate_.enter();
        NoSigpipe no_sigpipe;
        std::scoped_lock lock(clients_mutex_);
        // Fails when the device has gone, and its connections with it.
        if (usable(output_))
            (void)jack_disconnect(output_.handle.load(), jack_port_name(output_.ports[0].load()), to.c_str());
        forget_links(output_, to);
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
        jack_port_t* port = input_.ports[0].load();
        const char* ours = jack_port_name(port);
        if (const int r = jack_connect(input_.handle.load(), from.id.c_str(), ours); r != 0 && r != EEXIST)
            return std::unexpected("cannot connect to the port (error " + std::to_string(r) + ")");
        if (!wait_until_live(port, from.id)) {
            (void)jack_disconnect(input_.handle.load(), from.id.c_str(), ours);
            return std::unexpected("the connection did not go live");
        }
        remember_link(input_, {from.id, ours});
        return inbox_.slot.set(std::move(callback));
    }

    void disconnect_input(const std::string& from, std::uint64_t tag) {
        {
            auto pass = gate_.enter();
            NoSigpipe no_sigpipe;
            std::scoped_lock lock(clients_mutex_);
            if (usable(input_))
                (void)jack_disconnect(input_.handle.load(), from.c_str(), jack_port_name(input_.ports[0].load()));
            forget_links(input_, from);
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
    // server that has gone are left alone, since libjack may already have
    // freed what they point to.
    void shut_down() override {
        if (shut_.exchange(true)) return;
        if (!alive()) return;
        NoSigpipe no_sigpipe;
        std::scoped_lock lock(clients_mutex_);
        flush();
        quiet(std::array{&output_, &input_, &published_});
        if (!alive()) return;
        for (Client* client : {&input_, &output_, &published_, &watch_}) close(*client);
    }

private:
    static constexpr std::size_t OUTBOX_BYTES = 512;  // an RGB message of 32 pads is 264

    // The frame time now, the stamp of a message sent from our threads.
    // Never waits: while the clients are made again the last stamp serves,
    // since what is sent then waits for them anyway.
    jack_nframes_t now() {
        std::shared_lock handles(handles_mutex_, std::try_to_lock);
        if (handles.owns_lock() && alive())
            last_stamp_.store(jack_frame_time(watch_.handle.load()), std::memory_order_relaxed);
        return last_stamp_.load(std::memory_order_relaxed);
    }

    // With clients_mutex_ held: whether our threads may use the client's handle.
    bool usable(const Client& client) const {
        return alive() && !client.dropped.load() && client.handle.load() != nullptr;
    }

    bool any_dropped() const {
        return alive() && std::ranges::any_of(std::array{&output_, &input_, &published_},
                                              [](const Client* client) { return client->dropped.load(); });
    }

    // With clients_mutex_ held: opens `client` under its name, registers its
    // ports and activates it. `setup` adds the callbacks it needs beyond
    // those every client has.
    template <class Setup>
    std::expected<void, std::string> make(Client& client, jack_options_t options, Setup setup) {
        client.dropped.store(false);
        jack_status_t status{};
        jack_client_t* handle =
            jack_client_open(client.name.c_str(), static_cast<jack_options_t>(options | JackNoStartServer), &status);
        if (handle == nullptr)
            return std::unexpected(status & JackServerFailed ? NO_SERVER
                                                             : "cannot open the JACK client " + client.name +
                                                                   " (status " +
                                                                   std::to_string(static_cast<int>(status)) + ")");
        client.name = jack_get_client_name(handle);
        client.handle.store(handle);
        jack_on_info_shutdown(handle, &JackBackend::on_shutdown, &client);
        if (client.process != nullptr) {
            jack_set_process_callback(handle, client.process, this);
            jack_set_port_connect_callback(handle, &JackBackend::on_connect, &client);
        }
        setup(handle);
        for (std::size_t i = 0; i < client.ports.size(); ++i) {
            if (client.port_names[i].empty()) continue;
            jack_port_t* port = jack_port_register(handle, client.port_names[i].c_str(), JACK_DEFAULT_MIDI_TYPE,
                                                   client.port_flags[i], 0);
            if (port == nullptr) {
                close(client);
                return std::unexpected("cannot register the JACK port " + client.port_names[i]);
            }
            client.ports[i].store(port);
        }
        {
            std::scoped_lock lock(watch_mutex_);
            if (std::ranges::find(own_clients_, client.name) == own_clients_.end()) own_clients_.push_back(client.name);
        }
        if (const int r = jack_activate(handle); r != 0) {
            close(client);
            return std::unexpected("cannot activate the JACK client (error " + std::to_string(r) + ")");
        }
        return {};
    }

    std::expected<void, std::string> make(Client& client, jack_options_t options) {
        return make(client, options, [](jack_client_t*) {});
    }

    // With clients_mutex_ held. When the server drops one of our clients,
    // libjack (JACK2's) takes the server for gone in the whole process:
    // every request of our other clients fails, and the next client opened
    // closes and frees them all. So all of them are closed here, from our
    // thread as libjack asks, and made again under the names they had, with
    // their ports and the connections those had; the backend, and what is
    // queued, stays. While the server keeps the old names the opening is
    // tried again; a watch client that cannot be made means the server has
    // gone after all, and the backend is retired.
    void remake_dropped_locked() {
        if (!any_dropped() || shut_.load()) return;
        NoSigpipe no_sigpipe;
        std::unique_lock handles(handles_mutex_);
        const std::array served{&output_, &input_, &published_};
        quiet(served);
        std::array<std::set<Link>, 3> links;
        for (std::size_t i = 0; i < served.size(); ++i) {
            std::scoped_lock lock(served[i]->links_mutex);
            std::swap(links[i], served[i]->links);
            links[i].insert(served[i]->made.begin(), served[i]->made.end());
            served[i]->connections.store(0);
        }
        for (Client* client : {&input_, &output_, &published_, &watch_}) close(*client);
        // Closed, they hear nothing more: what came since the swap is added,
        // and for a client the server dropped, the connections it was told
        // had ended on the way.
        for (std::size_t i = 0; i < served.size(); ++i) {
            Client& client = *served[i];
            std::scoped_lock lock(client.links_mutex);
            links[i].merge(client.links);
            client.links.clear();
            if (client.dropped.load()) {
                const Clock::time_point at{Clock::duration(client.dropped_at.load(std::memory_order_relaxed))};
                for (const auto& [link, when] : client.ended)
                    if (when >= at - ENDED_WITH_DROP) links[i].insert(link);
            }
            client.ended.clear();
        }
        // What the process thread keeps of the connection starts over.
        settled_tag_ = 0;
        settling_tag_ = 0;

        const auto follow = [&](jack_client_t* handle) {
            jack_set_port_registration_callback(handle, &JackBackend::on_port, this);
            jack_set_client_registration_callback(handle, &JackBackend::on_client, this);
        };
        if (!make_again(watch_, follow)) {
            watch_.dropped.store(true);  // the server has gone: the service retires the backend
            return;
        }
        relist();
        for (std::size_t i = 0; i < served.size(); ++i) {
            Client& client = *served[i];
            if (client.name.empty()) continue;
            if (!make_again(client, [](jack_client_t*) {})) {
                client.dropped.store(true);  // tried again at the next call
                std::scoped_lock lock(client.links_mutex);
                client.links.insert(links[i].begin(), links[i].end());
                continue;
            }
            // The connections go live before the callback does anything, so
            // that what is queued reaches those who were connected.
            restore(client, links[i]);
            client.quiet.store(false);
        }
        std::fputs("jack: the server dropped one of our clients; all are made again\n", stderr);
    }

    // With clients_mutex_ held: the process callbacks of `clients` do
    // nothing from here on; returns once no cycle that did runs any more.
    // libjack stops a client's process thread by cancelling it
    // asynchronously, wherever it is; a cancel that lands inside our
    // callback's code may end the process.
    template <std::size_t N>
    void quiet(const std::array<Client*, N>& clients) {
        for (Client* client : clients) {
            if (client->handle.load() == nullptr) continue;
            client->quiet_cycles.store(0);
            client->quiet.store(true);
        }
        const auto done = [](const Client& client) {
            if (client.handle.load() == nullptr) return true;
            // A client the server dropped runs no more cycles once its last one is over.
            if (client.dropped.load()) return !client.in_cycle.load();
            return client.quiet_cycles.load(std::memory_order_acquire) > 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + QUIET_WAIT;
        while (!std::ranges::all_of(clients, [&](const Client* client) { return done(*client); }) &&
               alive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }

    // With clients_mutex_ held: `client` opened again under its exact name,
    // waiting, within NAME_WAIT, for the server to let go of the old one.
    template <class Setup>
    bool make_again(Client& client, Setup setup) {
        const auto deadline = std::chrono::steady_clock::now() + NAME_WAIT;
        for (;;) {
            const auto made = make(client, JackUseExactName, setup);
            if (made) return true;
            if (made.error() == NO_SERVER || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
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
    void restore(Client& client, const std::set<Link>& links) {
        jack_client_t* handle = client.handle.load();
        std::vector<const Link*> made;
        for (const Link& link : links) {
            const int r = jack_connect(handle, link.first.c_str(), link.second.c_str());
            if (r == 0 || r == EEXIST) made.push_back(&link);
        }
        for (const Link* link : made) {
            const bool ours = client.owns(jack_port_by_name(handle, link->first.c_str()));
            jack_port_t* port = jack_port_by_name(handle, (ours ? link->first : link->second).c_str());
            if (port != nullptr) (void)wait_until_live(port, ours ? link->second : link->first);
        }
    }

    // With clients_mutex_ held: a connection we ended ourselves is not made
    // again, even if the notification of its end comes late.
    void forget_links(Client& client, const std::string& other) {
        std::scoped_lock lock(client.links_mutex);
        const auto with_other = [&](const Link& link) { return link.first == other || link.second == other; };
        std::erase_if(client.links, with_other);
        std::erase_if(client.made, with_other);
        std::erase_if(client.ended, [&](const auto& entry) { return with_other(entry.first); });
    }

    void remember_link(Client& client, Link link) {
        std::scoped_lock lock(client.links_mutex);
        client.made.insert(std::move(link));
    }

    // With clients_mutex_ held.
    void close(Client& client) {
        jack_client_t* handle = client.handle.exchange(nullptr);
        if (handle == nullptr) return;
        jack_deactivate(handle);
        jack_client_close(handle);
        for (auto& port : client.ports) port.store(nullptr);
    }

    // With clients_mutex_ held, at the end: waits, within FLUSH_WAIT, until
    // what is queued for the output and published clients has been written
    // and read.
    void flush() {
        const auto deadline = std::chrono::steady_clock::now() + FLUSH_WAIT;
        const auto wait = [&](const Client& client, const auto& ring) {
            if (client.handle.load() == nullptr || client.dropped.load()) return;
            while (!ring.empty()) {
                if (!alive() || std::chrono::steady_clock::now() >= deadline) return;
                std::this_thread::sleep_for(1ms);
            }
            const int written = client.cycles.load(std::memory_order_acquire);
            while (client.cycles.load(std::memory_order_acquire) < written + FLUSH_CYCLES && alive() &&
                   std::chrono::steady_clock::now() < deadline)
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
        jack_client_t* watch = watch_.handle.load();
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
        jack_port_t* handle = jack_port_by_id(backend.watch_.handle.load(), id);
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

    // On the notification thread of the client whose ports these may be.
    static void on_connect(jack_port_id_t a, jack_port_id_t b, int connected, void* arg) {
        auto& client = *static_cast<Client*>(arg);
        jack_client_t* handle = client.handle.load(std::memory_order_acquire);
        if (handle == nullptr) return;
        jack_port_t* first = jack_port_by_id(handle, a);
        jack_port_t* second = jack_port_by_id(handle, b);
        if (!client.owns(first) && !client.owns(second)) return;
        if (first == nullptr || second == nullptr) return;
        // Source first, whichever order the notification gave.
        if (!(jack_port_flags(first) & JackPortIsOutput)) std::swap(first, second);
        const char* source = jack_port_name(first);
        const char* destination = jack_port_name(second);
        if (source == nullptr || destination == nullptr) return;
        jack_port_t* named = client.ports[0].load(std::memory_order_acquire);
        if (named == nullptr) return;
        const std::string own = jack_port_name(named);
        const auto now = Clock::now();
        std::scoped_lock lock(client.links_mutex);
        Link changed{source, destination};
        std::erase_if(client.ended, [&](const auto& entry) { return entry.second < now - ENDED_WITH_DROP; });
        if (connected) {
            client.ended.erase(changed);
            client.links.insert(std::move(changed));
        } else {
            client.links.erase(changed);
            client.ended.insert_or_assign(std::move(changed), now);
        }
        const auto count = std::ranges::count_if(
            client.links, [&](const Link& link) { return link.first == own || link.second == own; });
        client.connections.store(static_cast<int>(count), std::memory_order_release);
    }

    // Runs like a signal handler: the client is closed and made again, or
    // the backend retired, from our threads.
    static void on_shutdown(jack_status_t, const char*, void* arg) {
        auto& client = *static_cast<Client*>(arg);
        client.dropped_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        client.dropped.store(true, std::memory_order_release);
    }

    // JACK's realtime thread: no lock, no allocation, no system call.
    static int process_output(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        Client& client = backend.output_;
        InCycle cycle(client);
        void* buffer = jack_port_get_buffer(client.ports[0].load(std::memory_order_relaxed), frames);
        jack_midi_clear_buffer(buffer);
        if (cycle.quiet()) return 0;
        const std::uint64_t live = backend.output_tag_.load(std::memory_order_acquire);
        const bool carried = backend.settled(live, client.connections.load(std::memory_order_acquire) > 0);
        write_queued(client, buffer, frames, backend.outbox_.ring(), live, carried);
        cycle.done();
        return 0;
    }

    // On the process thread: the messages of connection `live` to `buffer`,
    // each one period after it was sent; those of other connections are
    // dropped. Until the graph carries the connection they wait.
    template <class Ring>
    static void write_queued(Client& client, void* buffer, jack_nframes_t frames, Ring& outbox, std::uint64_t live,
                      bool carried) noexcept {
        const jack_nframes_t start = jack_last_frame_time(client.handle.load(std::memory_order_relaxed));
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
        Client& client = backend.input_;
        InCycle cycle(client);
        if (cycle.quiet()) return 0;
        receive(client, jack_port_get_buffer(client.ports[0].load(std::memory_order_relaxed), frames), backend.inbox_);
        cycle.done();
        return 0;
    }

    // The published client: what was sent goes out on its output port one
    // period after it was sent, what came in on its input port is handed on.
    // No settling: it has no connection of its own to wait for.
    static int process_published(jack_nframes_t frames, void* self) {
        auto& backend = *static_cast<JackBackend*>(self);
        Client& client = backend.published_;
        InCycle cycle(client);
        void* out = jack_port_get_buffer(client.ports[0].load(std::memory_order_relaxed), frames);
        jack_midi_clear_buffer(out);
        if (cycle.quiet()) return 0;
        const std::uint64_t live = backend.published_tag_.load(std::memory_order_acquire);
        write_queued(client, out, frames, backend.published_outbox_.ring(), live, true);
        receive(client, jack_port_get_buffer(client.ports[1].load(std::memory_order_relaxed), frames),
                backend.published_inbox_);
        cycle.done();
        return 0;
    }

    // On the process thread: every event of an input port's buffer to the
    // inbox, stamped with the time of its frame in seconds on JACK's clock,
    // and one wake-up for all of them.
    static void receive(Client& client, void* buffer, Inbox& inbox) noexcept {
        const std::uint64_t tag = inbox.slot.current();
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        if (tag == 0 || count == 0) return;
        jack_client_t* handle = client.handle.load(std::memory_order_relaxed);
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
    Client watch_;  // made first and kept; its handle is not changed after
    Client output_;
    Client input_;
    Client published_;  // ports: the output port others read from, the input port they write to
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
    if (output_.name.empty()) {
        output_.name = client_name;
        output_.process = &JackBackend::process_output;
        output_.port_names = {client_name, ""};
        output_.port_flags = {JackPortIsOutput, 0};
    }
    if (output_.handle.load() == nullptr) {
        if (any_dropped()) return std::unexpected(NOT_RECOVERED);
        if (auto made = make(output_, JackNullOption); !made) return std::unexpected(made.error());
    }
    return std::make_unique<JackOutput>(shared_from_this());
}

std::expected<std::unique_ptr<midi::Input>, std::string> JackBackend::create_input(const std::string& client_name) {
    auto pass = gate_.enter();
    NoSigpipe no_sigpipe;
    std::scoped_lock lock(clients_mutex_);
    if (!alive()) return std::unexpected(SERVER_GONE);
    if (input_.name.empty()) {
        input_.name = client_name;
        input_.process = &JackBackend::process_input;
        input_.port_names = {client_name, ""};
        input_.port_flags = {JackPortIsInput, 0};
    }
    if (input_.handle.load() == nullptr) {
        if (any_dropped()) return std::unexpected(NOT_RECOVERED);
        inbox_.start();
        if (auto made = make(input_, JackNullOption); !made) return std::unexpected(made.error());
    }
    return std::make_unique<JackInput>(shared_from_this());
}

// One client with an output port that others read from and an input port
// that they write to, served by one process callback.
std::expected<std::unique_ptr<midi::Published>, std::string> JackBackend::publish(const midi::PublishedPorts& names,
                                                                                  midi::MessageCallback on_input) {
    const auto make_published = [&]() -> std::expected<void, std::string> {
        if (any_dropped()) return std::unexpected(NOT_RECOVERED);
        published_.name = names.client;
        published_.process = &JackBackend::process_published;
        published_.port_names = {names.output, names.input};
        published_.port_flags = {JackPortIsOutput, JackPortIsInput};
        published_inbox_.start();
        return make(published_, JackNullOption);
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
