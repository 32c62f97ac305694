// An in-memory MIDI service with the same interface as the real one: ports
// listed in a chosen order, every client, connection and byte recorded, and
// the failures a real service will not produce on demand. Thread-safe, like
// the real one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/midi.hpp"

namespace prismdeck::testing {

class FakeMidiService final : public midi::Service {
public:
    struct Sent {
        std::string port_id;  // the port the output was opened on
        std::string client;   // the client (and own port) it was sent from
        std::vector<std::uint8_t> bytes;
        // When the send was made; not compared.
        std::chrono::steady_clock::time_point time{};

        bool operator==(const Sent& other) const {
            return port_id == other.port_id && client == other.client && bytes == other.bytes;
        }
    };

    FakeMidiService() : state_(std::make_shared<State>()) {}

    // Listed by output_ports() and input_ports(), in this order. A port whose
    // appearance changes counts as gone for the connections opened on it.
    void set_output_ports(std::vector<midi::Port> ports) {
        std::lock_guard lock(state_->mutex);
        state_->output_ports = std::move(ports);
    }
    void set_input_ports(std::vector<midi::Port> ports) {
        std::lock_guard lock(state_->mutex);
        state_->input_ports = std::move(ports);
    }

    // Every client creation (watch, output, input) fails.
    void fail_client_creation(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->refuse_all_clients = fail;
    }
    // Only clients of this name fail; one already made stays.
    void fail_client_creation(const std::string& client_name, bool fail) {
        std::lock_guard lock(state_->mutex);
        if (fail)
            state_->refused_clients.insert(client_name);
        else
            state_->refused_clients.erase(client_name);
    }
    // Output::open fails.
    void fail_open(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->fail_output_open = fail;
    }
    // Input::open fails.
    void fail_input_open(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->fail_input_open = fail;
    }
    // The next `count` sends fail; later ones succeed again.
    void fail_sends(int count) {
        std::lock_guard lock(state_->mutex);
        state_->failing_sends = count;
    }
    // Output::present cannot tell.
    void fail_presence(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->presence_unknown = fail;
    }
    // What Output::pace() says; none by default.
    void set_pace(std::optional<midi::Pace> pace) {
        std::lock_guard lock(state_->mutex);
        state_->pace = pace;
    }
    // Every send on an output takes this long, as a slow driver would; the
    // service is not locked meanwhile, so sends from several threads overlap.
    void set_send_delay(std::chrono::microseconds delay) {
        std::lock_guard lock(state_->mutex);
        state_->send_delay = delay;
    }
    // Off: successful sends are not kept, for benchmarks.
    void record_sends(bool record) {
        std::lock_guard lock(state_->mutex);
        state_->record_sends = record;
    }

    // The service drops this client, as a JACK server drops one whose
    // connection to it broke; it stays dropped until recover().
    void drop_client(const std::string& client_name) {
        std::lock_guard lock(state_->mutex);
        state_->dropped_clients.insert(client_name);
    }
    // The clients dropped and not made again yet.
    std::set<std::string> dropped_clients() const {
        std::lock_guard lock(state_->mutex);
        return state_->dropped_clients;
    }

    // Every successful send, in order.
    std::vector<Sent> sent() const {
        std::lock_guard lock(state_->mutex);
        return state_->sent;
    }
    void clear_sent() {
        std::lock_guard lock(state_->mutex);
        state_->sent.clear();
    }
    // The name of every client made, once each, in order.
    std::vector<std::string> created_clients() const {
        std::lock_guard lock(state_->mutex);
        return state_->created_clients;
    }
    // Output and input connections open now.
    int open_connections() const {
        std::lock_guard lock(state_->mutex);
        return state_->open_connections;
    }
    // The port identifiers of the input connections open now, oldest first.
    std::vector<std::string> open_input_ports() const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::string> ids;
        for (const auto& connection : state_->inputs) ids.push_back(connection->port_id);
        return ids;
    }

    // Hands the message to every open input's callback on the calling
    // thread, after the filter a real input applies. Do not destroy an input
    // from inside its own callback.
    void deliver(std::span<const std::uint8_t> message) {
        if (!midi::passes_input_filter(message)) return;
        std::vector<std::shared_ptr<Connection>> inputs;
        {
            std::lock_guard lock(state_->mutex);
            inputs = state_->inputs;
        }
        // No service lock is held during the callback: handlers send MIDI.
        for (const auto& connection : inputs) {
            std::lock_guard lock(connection->mutex);
            if (connection->callback) connection->callback(0.0, message);
        }
    }

    // The published client (publish()): its names once made, every message
    // sent on its output port, and messages to its input port as another
    // program would send them.
    std::optional<midi::PublishedPorts> published_names() const {
        std::lock_guard lock(state_->mutex);
        return state_->published_names;
    }
    std::vector<std::vector<std::uint8_t>> published() const {
        std::lock_guard lock(state_->mutex);
        return state_->published;
    }
    void clear_published() {
        std::lock_guard lock(state_->mutex);
        state_->published.clear();
        state_->published_count = 0;
    }
    // A reader connected to the output port that never drains, with room for
    // `messages` from now on: once it is full, sends fail as on a full
    // queue. None: a reader that keeps up.
    void limit_published(std::optional<std::size_t> messages) {
        std::lock_guard lock(state_->mutex);
        state_->published_room = messages;
        state_->published_count = 0;
    }
    // Hands the message to the published input's callback on the calling
    // thread, after the input filter. Not from inside that callback.
    void send_to_published(std::span<const std::uint8_t> message) {
        if (!midi::passes_input_filter(message)) return;
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(state_->mutex);
            connection = state_->publication;
        }
        if (!connection) return;
        std::lock_guard lock(connection->mutex);
        if (connection->callback) connection->callback(0.0, message);
    }

    std::expected<void, std::string> watch(const std::string& client_name) override {
        if (!admit(client_name)) return std::unexpected("MIDI support could not be initialized");
        std::lock_guard lock(state_->mutex);
        state_->watching = true;
        return {};
    }

    void recover() override {
        std::lock_guard lock(state_->mutex);
        state_->dropped_clients.clear();
    }

    std::expected<std::vector<midi::Port>, std::string> output_ports() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->watching) return std::unexpected("no watch client");
        return state_->output_ports;
    }

    std::expected<std::vector<midi::Port>, std::string> input_ports() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->watching) return std::unexpected("no watch client");
        return state_->input_ports;
    }

    std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) override {
        if (!admit(client_name)) return std::unexpected("MIDI support could not be initialized");
        return std::make_unique<Output>(state_, client_name);
    }

    std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) override {
        if (!admit(client_name)) return std::unexpected("MIDI support could not be initialized");
        return std::make_unique<Input>(state_);
    }

    std::expected<std::unique_ptr<midi::Published>, std::string> publish(const midi::PublishedPorts& names,
                                                                         midi::MessageCallback on_input) override {
        if (!admit(names.client)) return std::unexpected("MIDI support could not be initialized");
        std::lock_guard lock(state_->mutex);
        if (state_->published_names && *state_->published_names != names)
            return std::unexpected("another client is published");
        if (state_->publication) return std::unexpected("already published");
        state_->published_names = names;
        state_->publication = std::make_shared<Connection>();
        state_->publication->callback = std::move(on_input);
        return std::make_unique<Published>(state_, state_->publication);
    }

private:
    // One open input connection.
    struct Connection {
        std::string port_id;
        // Held while the callback runs, so calls never overlap and closing
        // waits for the call in flight.
        std::mutex mutex;
        midi::MessageCallback callback;  // guarded by mutex; empty once closed
    };

    struct State {
        mutable std::mutex mutex;  // guards every field below
        std::vector<midi::Port> output_ports;
        std::vector<midi::Port> input_ports;
        bool refuse_all_clients = false;
        std::set<std::string> refused_clients;
        std::set<std::string> dropped_clients;
        bool fail_output_open = false;
        bool fail_input_open = false;
        int failing_sends = 0;
        bool presence_unknown = false;
        std::optional<midi::Pace> pace;
        std::chrono::microseconds send_delay{0};
        bool record_sends = true;
        bool watching = false;
        std::vector<Sent> sent;
        std::vector<std::string> created_clients;
        int open_connections = 0;
        std::vector<std::shared_ptr<Connection>> inputs;
        std::optional<midi::PublishedPorts> published_names;
        std::shared_ptr<Connection> publication;  // the live Published's input
        std::vector<std::vector<std::uint8_t>> published;
        std::optional<std::size_t> published_room;
        std::size_t published_count = 0;  // since the room was set

        static bool listed(const std::vector<midi::Port>& ports, const midi::Port& port) {
            return std::ranges::any_of(
                ports, [&](const midi::Port& p) { return p.id == port.id && p.appearance == port.appearance; });
        }
    };

    // Clients are made once and kept, as the real service keeps them.
    bool admit(const std::string& client_name) {
        std::lock_guard lock(state_->mutex);
        auto& made = state_->created_clients;
        if (std::ranges::find(made, client_name) != made.end()) return true;
        if (state_->refuse_all_clients || state_->refused_clients.contains(client_name)) return false;
        made.push_back(client_name);
        return true;
    }

    class Output final : public midi::Output {
    public:
        Output(std::shared_ptr<State> state, std::string client) : state_(std::move(state)), client_(std::move(client)) {}
        ~Output() override {
            std::lock_guard lock(state_->mutex);
            if (port_) --state_->open_connections;
        }

        std::expected<void, std::string> open(const midi::Port& port) override {
            std::lock_guard lock(state_->mutex);
            if (port_) return std::unexpected("port already open");
            if (state_->fail_output_open) return std::unexpected("error creating MIDI output port");
            if (!State::listed(state_->output_ports, port)) return std::unexpected("invalid port");
            port_ = port;
            ++state_->open_connections;
            return {};
        }

        std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
            std::chrono::microseconds delay{0};
            {
                std::lock_guard lock(state_->mutex);
                delay = state_->send_delay;
            }
            // Busy, as a driver's copy is: a sleep this short oversleeps.
            if (delay.count() > 0) {
                const auto until = std::chrono::steady_clock::now() + delay;
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            std::lock_guard lock(state_->mutex);
            if (!port_) return std::unexpected("port not open");
            if (state_->failing_sends > 0) {
                --state_->failing_sends;
                return std::unexpected("send failed");
            }
            if (state_->record_sends)
                state_->sent.push_back(
                    {port_->id, client_, {message.begin(), message.end()}, std::chrono::steady_clock::now()});
            return {};
        }

        std::optional<bool> present() override {
            std::lock_guard lock(state_->mutex);
            if (state_->presence_unknown) return std::nullopt;
            return port_ && State::listed(state_->output_ports, *port_);
        }

        std::optional<midi::Pace> pace() const override {
            std::lock_guard lock(state_->mutex);
            return state_->pace;
        }

    private:
        std::shared_ptr<State> state_;
        const std::string client_;
        std::optional<midi::Port> port_;  // guarded by state_->mutex
    };

    class Input final : public midi::Input {
    public:
        explicit Input(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Input() override {
            {
                std::lock_guard lock(state_->mutex);
                if (connection_) --state_->open_connections;
                std::erase(state_->inputs, connection_);
            }
            if (connection_) {
                std::lock_guard lock(connection_->mutex);
                connection_->callback = nullptr;
            }
        }

        std::expected<void, std::string> open(const midi::Port& port, midi::MessageCallback callback) override {
            std::lock_guard lock(state_->mutex);
            if (connection_) return std::unexpected("port already open");
            if (state_->fail_input_open) return std::unexpected("error creating MIDI input port");
            if (!State::listed(state_->input_ports, port)) return std::unexpected("invalid port");
            connection_ = std::make_shared<Connection>();
            connection_->port_id = port.id;
            connection_->callback = std::move(callback);
            state_->inputs.push_back(connection_);
            ++state_->open_connections;
            port_ = port;
            return {};
        }

        std::optional<bool> present() override {
            std::lock_guard lock(state_->mutex);
            if (state_->presence_unknown) return std::nullopt;
            return port_ && State::listed(state_->input_ports, *port_);
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Connection> connection_;  // guarded by state_->mutex
        std::optional<midi::Port> port_;          // guarded by state_->mutex
    };

    class Published final : public midi::Published {
    public:
        Published(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
            : state_(std::move(state)), connection_(std::move(connection)) {}
        ~Published() override {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->publication == connection_) state_->publication.reset();
            }
            std::lock_guard lock(connection_->mutex);
            connection_->callback = nullptr;
        }

        std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
            std::lock_guard lock(state_->mutex);
            if (state_->published_room && state_->published_count >= *state_->published_room)
                return std::unexpected("send queue full");
            ++state_->published_count;
            if (state_->record_sends) state_->published.emplace_back(message.begin(), message.end());
            return {};
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Connection> connection_;
    };

    std::shared_ptr<State> state_;
};

}  // namespace prismdeck::testing
