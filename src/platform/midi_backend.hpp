// What the ALSA sequencer and JACK backends share: the gate every call into
// their libraries passes, the interface the service picks one of them by,
// the slot through which an input connection's callback is called, and the
// rules and handle of the published client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/midi.hpp"

namespace prismdeck::platform {

// Every call of ours into libasound or libjack passes this gate, so that the
// process never ends while one of our threads is inside them: libjack holds
// a lock in a database shared by every JACK program of the user while it
// opens a client, and a process that dies holding it wedges them all. At
// exit the gate is closed and the exit waits for the calls in flight; a
// thread that comes to the gate after that waits there for the process to end.
class Gate {
public:
    class Pass {
    public:
        explicit Pass(Gate* gate) : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_ != nullptr) gate_->leave();
        }

    private:
        Gate* gate_;
    };

    // Waits for ever once the gate is closed. A thread already inside may
    // enter again.
    [[nodiscard]] Pass enter();
    // None once the gate is closed: for our own threads, which then end.
    [[nodiscard]] std::optional<Pass> try_enter();
    // Closes the gate and waits up to `limit` for the calls in flight; false
    // when one is still inside (a call that takes that long means the
    // service is wedged already).
    bool close(std::chrono::milliseconds limit);

private:
    void leave();

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    int inside_ = 0;
    bool closed_ = false;
};

// Appearance numbers, unique in the process: a port seen on one service is
// never mistaken for one seen on another.
std::uint64_t next_appearance();

// The callback of the one connection an input client has at a time, called
// on one delivery thread of ours. Once clear() has returned no call of the
// old callback runs any more, unless clear() was called from that very call.
class CallbackSlot {
public:
    // Installs the callback and returns the tag of the new connection.
    std::uint64_t set(midi::MessageCallback callback);
    void clear(std::uint64_t tag);
    // The tag of the connection open now; 0 for none.
    std::uint64_t current() const noexcept { return current_.load(std::memory_order_acquire); }
    // On the delivery thread: calls the callback if `tag` is still current.
    void deliver(std::uint64_t tag, double timestamp, std::span<const std::uint8_t> message);
    // The delivery thread, so that clear() from inside a callback does not wait for itself.
    void set_delivery_thread(std::thread::id id) {
        std::scoped_lock lock(mutex_);
        delivery_thread_ = id;
    }

private:
    std::atomic<std::uint64_t> current_{0};
    std::uint64_t next_tag_ = 0;  // guarded by mutex_
    std::mutex mutex_;            // guards the fields below and next_tag_
    std::condition_variable done_;
    std::shared_ptr<midi::MessageCallback> callback_;
    std::uint64_t calling_ = 0;  // the tag whose callback runs now
    std::thread::id delivery_thread_;
};

// The rules of a backend's one published client, the same on every
// service: it is made on the first publish() and kept, under the names it
// was made with, and it serves one publication at a time. Every call is made under the backend's
// lock for making that client.
class BackendPublishedClient {
public:
    // Makes the client with `make` if this is the first call, then installs
    // `on_input` in `slot`; returns the new publication's tag.
    template <class Make>
    std::expected<std::uint64_t, std::string> publish(const midi::PublishedPorts& names, CallbackSlot& slot,
                                                      midi::MessageCallback on_input, Make make) {
        if (!names_) {
            if (auto made = make(); !made) return std::unexpected(made.error());
            names_ = names;
        } else if (*names_ != names) {
            return std::unexpected("another client is published: " + names_->client);
        }
        if (slot.current() != 0) return std::unexpected("already published");
        return slot.set(std::move(on_input));
    }

private:
    std::optional<midi::PublishedPorts> names_;  // once the client is made
};

// What a backend's publish() hands out: sends go through that backend's
// published client, and dropping it ends the publication while the client
// stays. (The service wraps it in a publication of its own, which moves to
// another backend when the service does.)
template <class B>
class BackendPublishedHandle final : public midi::Published {
public:
    BackendPublishedHandle(std::shared_ptr<B> backend, std::uint64_t tag) : backend_(std::move(backend)), tag_(tag) {}
    ~BackendPublishedHandle() override { backend_->unpublish(tag_); }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        return backend_->send_published(tag_, message);
    }

private:
    std::shared_ptr<B> backend_;
    std::uint64_t tag_;
};

// One MIDI service's clients, made once and kept while the service runs.
class Backend {
public:
    virtual ~Backend() = default;
    // False once the service has gone away (a JACK server that shut down).
    virtual bool alive() const = 0;
    // As midi::Service::recover, on this service. From our threads only,
    // never from a callback of the service.
    virtual void recover() = 0;
    virtual std::expected<std::vector<midi::Port>, std::string> ports(bool outputs) = 0;
    virtual std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) = 0;
    virtual std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) = 0;
    // The published client is made on first use and kept too.
    virtual std::expected<std::unique_ptr<midi::Published>, std::string> publish(const midi::PublishedPorts& names,
                                                                                 midi::MessageCallback on_input) = 0;
    // At the end of the program, with the gate closed: release the clients
    // in the order the service requires.
    virtual void shut_down() = 0;
};

}  // namespace prismdeck::platform
