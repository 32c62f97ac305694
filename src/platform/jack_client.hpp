// One JACK client of ours: what it is made of, kept so that it can be made
// again the same, under its name, after the server dropped it; its handle and
// ports, which its callbacks read without a lock; the state it is in; and the
// connections of its ports, so that they come back with it.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace prismdeck::platform {

// A connection of one of our ports, by full port names.
using JackLink = std::pair<std::string, std::string>;  // source, destination

class JackClient {
public:
    enum class State : std::uint8_t {
        // No handle: not made yet, or closed by us.
        Closed,
        // Made and active, but its process callback only clears its output
        // and counts: from when it is made until it is run, and from when it
        // is silenced until it is closed.
        Quiet,
        // Made and active, its process callback doing its work.
        Running,
        // The server dropped it, or making it again failed. Its handle, while
        // it still has one, waits to be closed from our thread; the backend's
        // recovery makes it again.
        Dropped,
    };

    // What happens to a client; transition() takes each to the state it leads to.
    enum class Event : std::uint8_t {
        Made,         // opened (again) and its handle kept
        Run,          // its process callback is to do its work
        Silenced,     // its process callback is to do nothing from now on
        ShutDown,     // libjack said the server dropped it
        NotMadeAgain, // closed to be made again, and it could not be
        Closed,       // let go of by us: closed, or abandoned with its server
    };

    // The state `event` leads to from `from`; none where it does not apply,
    // and the state then stays as it is.
    static constexpr std::optional<State> next(State from, Event event) noexcept {
        switch (event) {
        case Event::Made:
            if (from == State::Closed || from == State::Dropped) return State::Quiet;
            break;
        case Event::Run:
            if (from == State::Quiet) return State::Running;
            break;
        case Event::Silenced:
            if (from == State::Running) return State::Quiet;
            break;
        case Event::ShutDown:
            if (from == State::Quiet || from == State::Running) return State::Dropped;
            break;
        case Event::NotMadeAgain:
            if (from == State::Closed) return State::Dropped;
            break;
        case Event::Closed:
            // A dropped client stays dropped once closed: it is still to be made again.
            if (from == State::Quiet || from == State::Running) return State::Closed;
            break;
        }
        return std::nullopt;
    }

    // What the client is made of, set once before it is first made and kept.
    struct Plan {
        std::string name;
        // Each optional, all called with `arg`. A client with a process
        // callback also follows its ports' connections.
        JackProcessCallback process = nullptr;
        JackPortRegistrationCallback on_port = nullptr;
        JackClientRegistrationCallback on_client = nullptr;
        void* arg = nullptr;
        std::array<std::string, 2> port_names{};  // empty for none
        std::array<unsigned long, 2> port_flags{};
    };

    JackClient() = default;
    // Closes it, unless it was abandoned.
    ~JackClient();
    // libjack holds its address.
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    void set_plan(Plan plan) { plan_ = std::move(plan); }
    bool planned() const { return !plan_.name.empty(); }
    // As the server gave it the first time, and then kept.
    const std::string& name() const { return plan_.name; }

    State state() const noexcept { return state_.load(std::memory_order_acquire); }
    // Whether our threads may use its handle: made, and not dropped.
    bool usable() const noexcept {
        const State now = state();
        return (now == State::Quiet || now == State::Running) && handle() != nullptr;
    }

    // The rest is called from our threads with the backend's lock for its
    // clients held, never from a libjack callback: libjack waits for those
    // while it closes a client.

    // From Closed or Dropped without a handle: opens the client, registers
    // its ports and activates it; Quiet then, until run(). Under exactly its
    // name, or under the one the server gives when that one is taken.
    std::expected<void, std::string> open(bool exact_name);
    // Made again under its exact name, trying again while the server keeps
    // the old one; Dropped when it cannot be. False then.
    bool reopen();
    void run() { (void)transition(Event::Run); }
    // The process callback does nothing from here on; silent() tells when
    // no cycle that did runs any more. libjack stops a process thread by
    // cancelling it wherever it is, and a cancel that lands inside our
    // callback's code may end the process.
    void silence() { (void)transition(Event::Silenced); }
    bool silent() const noexcept;
    // Deactivated, then closed.
    void close();
    // Let go of without a call into libjack: its server has gone, and
    // libjack may already have freed the client.
    void abandon();

    // Loaded by the callbacks too; none while it is not made.
    jack_client_t* handle() const noexcept { return handle_.load(std::memory_order_acquire); }
    jack_port_t* port(std::size_t i) const noexcept { return ports_[i].load(std::memory_order_acquire); }
    bool owns(jack_port_t* port) const noexcept {
        return port != nullptr && (port == this->port(0) || port == this->port(1));
    }

    // A process callback of this client, from its start to its end: on the
    // realtime thread, so no lock, no allocation, no system call.
    class Cycle {
    public:
        explicit Cycle(JackClient& client) noexcept : client_(client) {
            client_.in_cycle_.store(true, std::memory_order_release);
        }
        ~Cycle() { client_.in_cycle_.store(false, std::memory_order_release); }
        Cycle(const Cycle&) = delete;
        Cycle& operator=(const Cycle&) = delete;

        // Whether the callback is to do nothing; counted.
        bool quiet() noexcept {
            if (client_.state() == State::Running) return false;
            client_.quiet_cycles_.fetch_add(1, std::memory_order_release);
            return true;
        }
        void done() noexcept { client_.cycles_.fetch_add(1, std::memory_order_release); }

    private:
        JackClient& client_;
    };

    // Cycles run that were not quiet.
    int cycles() const noexcept { return cycles_.load(std::memory_order_acquire); }
    // How many connections the first port has, for the process callback:
    // kept from the port-connect notifications, since asking libjack from
    // the realtime thread may wait for a lock its other threads hold.
    int connections() const noexcept { return connections_.load(std::memory_order_acquire); }

    // A connection we made ourselves, which comes back with the client even
    // when the server first told it that the connection ended.
    void remember(JackLink link);
    // Every connection with `other`, which we ended ourselves: it is not
    // made again, even if the notification of its end comes late.
    void forget(const std::string& other);
    // Before it is closed to be made again: every connection its ports have
    // and those we made.
    std::set<JackLink> take_links();
    // Once it is closed and hears nothing more: what it heard since
    // take_links(), and, when the server dropped it, the connections it was
    // told ended on the way.
    void take_late_links(std::set<JackLink>& links);
    // Kept for the next time it is made again, when this one failed.
    void keep_links(const std::set<JackLink>& links);

private:
    using Clock = std::chrono::steady_clock;

    // The one place the state changes: the step `event` leads to from the
    // state the client is in, if any; false, and unchanged, if none. Without
    // a lock: libjack's shutdown callback takes one of these steps.
    bool transition(Event event) noexcept;

    // On libjack's threads for this client.
    static void on_shutdown(jack_status_t, const char*, void* self);
    static void on_connect(jack_port_id_t a, jack_port_id_t b, int connected, void* self);

    Plan plan_;

    std::atomic<State> state_{State::Closed};
    static_assert(std::atomic<State>::is_always_lock_free);
    // Stored by our threads while the client is made, loaded by libjack's
    // threads in the callbacks. The client owns them: close() frees them.
    std::atomic<jack_client_t*> handle_{nullptr};
    std::array<std::atomic<jack_port_t*>, 2> ports_{};
    std::atomic<Clock::rep> dropped_at_{0};  // when it was last dropped, on the steady clock

    std::atomic<int> quiet_cycles_{0};  // since it last became Quiet
    std::atomic<int> cycles_{0};
    // Whether a process callback runs now: the server stops running a client
    // it dropped, but the cycle in flight when it did finishes.
    std::atomic<bool> in_cycle_{false};

    std::atomic<int> connections_{0};
    std::mutex links_mutex_;  // guards the three below; taken on the notification thread
    std::set<JackLink> links_;  // every connection of the client's ports
    // The connections we made ourselves, until we end them. A server that
    // drops the client may first tell it that its connections went, and
    // these (the device's) must come back with it all the same.
    std::set<JackLink> made_;
    // Connections that ended lately, and when: those a patchbay made to our
    // ports go with a drop the same way.
    std::map<JackLink, Clock::time_point> ended_;
};

}  // namespace prismdeck::platform
