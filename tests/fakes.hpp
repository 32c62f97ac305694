// An in-memory MIDI service with the same interface as the real one: ports
// listed in a chosen order, every client and every byte recorded, and the
// failures a real service will not produce on demand. Thread-safe, like the
// real one.
#pragma once

#include <algorithm>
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

// Sends go nowhere at the cost of a virtual call; for benchmarks that hold an
// output directly.
class DiscardingOutput final : public midi::Output {
public:
    std::vector<midi::Port> ports() override { return {}; }
    std::expected<void, std::string> open(const midi::Port&, const std::string&) override { return {}; }
    std::expected<void, std::string> send(std::span<const std::uint8_t>) override { return {}; }
};

class FakeMidiService final : public midi::Service {
public:
    struct Sent {
        std::string port_id;   // the port the output was opened on
        std::string own_name;  // the name we gave our own port
        std::vector<std::uint8_t> bytes;

        bool operator==(const Sent&) const = default;
    };

    FakeMidiService() : state_(std::make_shared<State>()) {}

    // Listed by Output::ports() and Input::ports(), in this order.
    void set_output_ports(std::vector<midi::Port> ports) {
        std::lock_guard lock(state_->mutex);
        state_->output_ports = std::move(ports);
    }
    void set_input_ports(std::vector<midi::Port> ports) {
        std::lock_guard lock(state_->mutex);
        state_->input_ports = std::move(ports);
    }

    // Every create_output and create_input fails.
    void fail_client_creation(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->refuse_all_clients = fail;
    }
    // Only clients of this name fail.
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
    // Off: successful sends are not kept, for benchmarks.
    void record_sends(bool record) {
        std::lock_guard lock(state_->mutex);
        state_->record_sends = record;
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
    // The name of every client created (not of those refused), in order.
    std::vector<std::string> created_clients() const {
        std::lock_guard lock(state_->mutex);
        return state_->created_clients;
    }
    // Clients created and not yet destroyed.
    int live_clients() const {
        std::lock_guard lock(state_->mutex);
        return state_->live_clients;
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

    std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) override {
        if (!admit(client_name)) return std::unexpected("MIDI support could not be initialized");
        return std::make_unique<Output>(state_);
    }

    std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) override {
        if (!admit(client_name)) return std::unexpected("MIDI support could not be initialized");
        return std::make_unique<Input>(state_);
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
        bool fail_output_open = false;
        bool fail_input_open = false;
        int failing_sends = 0;
        bool record_sends = true;
        std::vector<Sent> sent;
        std::vector<std::string> created_clients;
        int live_clients = 0;
        std::vector<std::shared_ptr<Connection>> inputs;

        bool listed(const std::vector<midi::Port>& ports, const midi::Port& port) const {
            return std::ranges::any_of(ports, [&](const midi::Port& p) { return p.id == port.id; });
        }
    };

    bool admit(const std::string& client_name) {
        std::lock_guard lock(state_->mutex);
        if (state_->refuse_all_clients || state_->refused_clients.contains(client_name)) return false;
        state_->created_clients.push_back(client_name);
        ++state_->live_clients;
        return true;
    }

    class Output final : public midi::Output {
    public:
        explicit Output(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Output() override {
            std::lock_guard lock(state_->mutex);
            --state_->live_clients;
        }

        std::vector<midi::Port> ports() override {
            std::lock_guard lock(state_->mutex);
            return state_->output_ports;
        }

        std::expected<void, std::string> open(const midi::Port& port, const std::string& own_name) override {
            std::lock_guard lock(state_->mutex);
            if (port_id_) return std::unexpected("port already open");
            if (state_->fail_output_open) return std::unexpected("error creating MIDI output port");
            if (!state_->listed(state_->output_ports, port)) return std::unexpected("invalid port");
            port_id_ = port.id;
            own_name_ = own_name;
            return {};
        }

        std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
            std::lock_guard lock(state_->mutex);
            if (!port_id_) return std::unexpected("port not open");
            if (state_->failing_sends > 0) {
                --state_->failing_sends;
                return std::unexpected("send failed");
            }
            if (state_->record_sends) state_->sent.push_back({*port_id_, own_name_, {message.begin(), message.end()}});
            return {};
        }

    private:
        std::shared_ptr<State> state_;
        std::optional<std::string> port_id_;  // guarded by state_->mutex
        std::string own_name_;                // guarded by state_->mutex
    };

    class Input final : public midi::Input {
    public:
        explicit Input(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Input() override {
            {
                std::lock_guard lock(state_->mutex);
                --state_->live_clients;
                std::erase(state_->inputs, connection_);
            }
            if (connection_) {
                std::lock_guard lock(connection_->mutex);
                connection_->callback = nullptr;
            }
        }

        std::vector<midi::Port> ports() override {
            std::lock_guard lock(state_->mutex);
            return state_->input_ports;
        }

        std::expected<void, std::string> open(const midi::Port& port, const std::string&,
                                              midi::MessageCallback callback) override {
            std::lock_guard lock(state_->mutex);
            if (connection_) return std::unexpected("port already open");
            if (state_->fail_input_open) return std::unexpected("error creating MIDI input port");
            if (!state_->listed(state_->input_ports, port)) return std::unexpected("invalid port");
            connection_ = std::make_shared<Connection>();
            connection_->port_id = port.id;
            connection_->callback = std::move(callback);
            state_->inputs.push_back(connection_);
            return {};
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Connection> connection_;  // guarded by state_->mutex
    };

    std::shared_ptr<State> state_;
};

}  // namespace prismdeck::testing
