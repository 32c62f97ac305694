#include "platform/alsa_midi.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <map>
#include <thread>
#include <utility>
#include <vector>
#include "core/deleter.hpp"

namespace prismdeck::platform {
namespace {

using Sequencer = std::unique_ptr<snd_seq_t, Deleter<snd_seq_close>>;
using Coder = std::unique_ptr<snd_midi_event_t, Deleter<snd_midi_event_free>>;

struct Address {
    int client = -1, port = -1;
    auto operator<=>(const Address&) const = default;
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

// A sequencer client named `name` with one port of the same name.
std::expected<std::pair<Sequencer, int>, std::string> open_client(const std::string& name, int streams, int mode,
                                                                   unsigned caps) {
    snd_seq_t* raw = nullptr;
    if (const int r = snd_seq_open(&raw, "default", streams, mode); r < 0)
        return std::unexpected(failure("cannot open the ALSA sequencer", r));
    Sequencer seq(raw);
    if (const int r = snd_seq_set_client_name(seq.get(), name.c_str()); r < 0)
        return std::unexpected(failure("cannot name the sequencer client", r));
    const int port = snd_seq_create_simple_port(seq.get(), name.c_str(), caps, PORT_TYPE);
    if (port < 0) return std::unexpected(failure("cannot create the sequencer port", port));
    return std::pair{std::move(seq), port};
}

class AlsaBackend final : public Backend, public std::enable_shared_from_this<AlsaBackend> {
public:
    explicit AlsaBackend(Gate& gate) : gate_(gate) {}

    ~AlsaBackend() override {
        if (input_thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            input_thread_.join();
        }
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }

    std::expected<void, std::string> open_watch(const std::string& name) {
        auto client = open_client(name, SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK,
                                  SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
        if (!client) return std::unexpected(client.error());
        auto& [seq, port] = *client;
        // Ports starting and ending, clients coming and going: what tells a
        // replugged device from the one that was opened.
        if (const int r = snd_seq_connect_from(seq.get(), port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
            r < 0)
            return std::unexpected(failure("cannot follow the sequencer's announcements", r));
        watch_ = std::move(seq);
        // Ports that exist now were announced before we listened.
        for_each_port([&](Address a, snd_seq_client_info_t*, snd_seq_port_info_t*) {
            known_[a] = next_appearance();
        });
        return {};
    }

    bool alive() const override { return true; }

    std::expected<std::vector<midi::Port>, std::string> ports(bool outputs) override {
        const unsigned needed = outputs ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                        : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        auto pass = gate_.enter();
        std::scoped_lock lock(watch_mutex_);
        drain();
        std::vector<midi::Port> ports;
        std::vector<Address> addresses;
        for_each_port([&](Address a, snd_seq_client_info_t* client, snd_seq_port_info_t* port) {
            const unsigned caps = snd_seq_port_info_get_capability(port);
            if ((caps & needed) != needed || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) return;
            // What people see in a patchbay: "client name:port name".
            std::string name = std::string(snd_seq_client_info_get_name(client)) + ":" +
                               snd_seq_port_info_get_name(port);
            ports.push_back({std::move(name), address_text(a), 0});
            addresses.push_back(a);
        });
        // A port that appeared a moment ago may be listed before its start is
        // announced: give the announcement a moment to arrive, so that the
        // port is not taken for a new appearance of itself later.
        const auto unknown = [&] {
            return std::ranges::any_of(addresses, [&](Address a) { return !known_.contains(a); });
        };
        if (unknown()) {
            pollfd ready{};
            if (snd_seq_poll_descriptors(watch_.get(), &ready, 1, POLLIN) == 1) (void)::poll(&ready, 1, 20);
            drain();
        }
        for (std::size_t i = 0; i < ports.size(); ++i) {
            auto [it, added] = known_.try_emplace(addresses[i], 0);
            if (added) it->second = next_appearance();
            ports[i].appearance = it->second;
        }
        return ports;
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
        auto pass = gate_.enter();
        std::scoped_lock lock(output_mutex_);
        // Fails when the device has gone, and its subscriptions with it.
        (void)snd_seq_disconnect_to(output_.get(), output_port_, to.client, to.port);
    }

    std::expected<void, std::string> send(Address to, std::span<const std::uint8_t> message) {
        if (message.empty()) return std::unexpected("empty message");
        auto pass = gate_.enter();
        std::scoped_lock lock(output_mutex_);
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        if (message[0] == 0xF0) {
            if (message.back() != 0xF7) return std::unexpected("unterminated system exclusive message");
            snd_seq_ev_set_sysex(&event, message.size(), const_cast<std::uint8_t*>(message.data()));
        } else {
            snd_midi_event_reset_encode(encoder_.get());
            const long used = snd_midi_event_encode(encoder_.get(), message.data(), static_cast<long>(message.size()),
                                                    &event);
            if (used != static_cast<long>(message.size()) || event.type == SND_SEQ_EVENT_NONE)
                return std::unexpected("not one complete MIDI message");
        }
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
        std::scoped_lock lock(input_mutex_);
        if (slot_.current() != 0) return std::unexpected("the input client is already connected");
        const int r = snd_seq_connect_from(input_.get(), input_port_, from.client, from.port);
        if (r < 0 && r != -EBUSY) return std::unexpected(failure("cannot subscribe to the port", r));
        source_ = from;
        return slot_.set(std::move(callback));
    }

    void disconnect_input(Address from, std::uint64_t tag) {
        {
            auto pass = gate_.enter();
            std::scoped_lock lock(input_mutex_);
            (void)snd_seq_disconnect_from(input_.get(), input_port_, from.client, from.port);
            source_ = {};
        }
        slot_.clear(tag);
    }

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

    // Takes in every announcement that has arrived.
    void drain() {
        for (;;) {
            snd_seq_event_t* event = nullptr;
            const int r = snd_seq_event_input(watch_.get(), &event);
            if (r == -ENOSPC) {
                // Announcements were lost: no port can be vouched for.
                known_.clear();
                continue;
            }
            if (r < 0 || event == nullptr) return;
            const Address a{event->data.addr.client, event->data.addr.port};
            switch (event->type) {
            case SND_SEQ_EVENT_PORT_START: known_[a] = next_appearance(); break;
            case SND_SEQ_EVENT_PORT_EXIT: known_.erase(a); break;
            case SND_SEQ_EVENT_CLIENT_START:
            case SND_SEQ_EVENT_CLIENT_EXIT:
                std::erase_if(known_, [&](const auto& entry) { return entry.first.client == a.client; });
                break;
            default: break;
            }
        }
    }

    bool present_locked(Address a, std::uint64_t appearance) {
        drain();
        const auto it = known_.find(a);
        if (it == known_.end() || it->second != appearance) return false;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_port_info_alloca(&port);
        return snd_seq_get_any_port_info(watch_.get(), a.client, a.port, port) >= 0;
    }

    void receive() {
        std::vector<pollfd> fds;
        {
            std::scoped_lock lock(input_mutex_);
            const int count = snd_seq_poll_descriptors_count(input_.get(), POLLIN);
            fds.resize(static_cast<std::size_t>(count) + 1);
            snd_seq_poll_descriptors(input_.get(), fds.data() + 1, static_cast<unsigned>(count), POLLIN);
        }
        fds[0] = {stop_fd_, POLLIN, 0};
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
                std::scoped_lock lock(input_mutex_);
                read_events(batch);
            }
            for (const auto& message : batch) slot_.deliver(message.tag, 0.0, message.bytes);
        }
    }

    template <class Batch>
    void read_events(Batch& batch) {
        for (;;) {
            snd_seq_event_t* event = nullptr;
            const int r = snd_seq_event_input(input_.get(), &event);
            if (r == -ENOSPC) continue;  // the device outran us; what is left is still good
            if (r < 0 || event == nullptr) return;
            // Only what the connected device sends; a patchbay may connect others.
            if (Address{event->source.client, event->source.port} != source_) continue;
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
            const long size = snd_midi_event_decode(decoder_.get(), bytes, sizeof bytes, event);
            if (size <= 0) continue;  // not a MIDI message
            const std::span<const std::uint8_t> message(bytes, static_cast<std::size_t>(size));
            if (midi::passes_input_filter(message)) batch.push_back({slot_.current(), {message.begin(), message.end()}});
        }
    }

    Gate& gate_;

    std::mutex watch_mutex_;  // guards watch_ and known_
    Sequencer watch_;
    std::map<Address, std::uint64_t> known_;  // the appearance of every port known to exist

    std::mutex output_mutex_;  // guards the output client, its encoder and port
    Sequencer output_;
    Coder encoder_;
    int output_port_ = -1;

    std::mutex input_mutex_;  // guards the input client, its decoder, port and source
    Sequencer input_;
    Coder decoder_;
    int input_port_ = -1;
    Address source_;
    CallbackSlot slot_;
    int stop_fd_ = -1;
    std::thread input_thread_;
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
        return {};
    }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (!port_) return std::unexpected("port not open");
        return backend_->send(address_, message);
    }

    std::optional<bool> present() override { return port_ && backend_->present(address_, port_->appearance); }

private:
    std::shared_ptr<AlsaBackend> backend_;
    std::optional<midi::Port> port_;
    Address address_;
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
        return {};
    }

private:
    std::shared_ptr<AlsaBackend> backend_;
    std::uint64_t tag_ = 0;
    Address address_;
};

std::expected<std::unique_ptr<midi::Output>, std::string> AlsaBackend::create_output(const std::string& client_name) {
    auto pass = gate_.enter();
    std::scoped_lock lock(output_mutex_);
    if (!output_) {
        auto client = open_client(client_name, SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK,
                                  SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        if (!client) return std::unexpected(client.error());
        snd_midi_event_t* encoder = nullptr;
        if (const int r = snd_midi_event_new(16, &encoder); r < 0)
            return std::unexpected(failure("cannot make a MIDI encoder", r));
        encoder_.reset(encoder);
        output_ = std::move(client->first);
        output_port_ = client->second;
    }
    return std::make_unique<AlsaOutput>(shared_from_this());
}

std::expected<std::unique_ptr<midi::Input>, std::string> AlsaBackend::create_input(const std::string& client_name) {
    auto pass = gate_.enter();
    std::scoped_lock lock(input_mutex_);
    if (!input_) {
        auto client = open_client(client_name, SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK,
                                  SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        if (!client) return std::unexpected(client.error());
        snd_midi_event_t* decoder = nullptr;
        if (const int r = snd_midi_event_new(16, &decoder); r < 0)
            return std::unexpected(failure("cannot make a MIDI decoder", r));
        snd_midi_event_no_status(decoder, 1);  // every message with its status byte
        const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop < 0) return std::unexpected(std::string("cannot make an event descriptor: ") + std::strerror(errno));
        decoder_.reset(decoder);
        input_ = std::move(client->first);
        input_port_ = client->second;
        stop_fd_ = stop;
        // Runs for as long as the backend: a device change only subscribes.
        input_thread_ = std::thread([this] { receive(); });
        slot_.set_delivery_thread(input_thread_.get_id());
    }
    return std::make_unique<AlsaInput>(shared_from_this());
}

}  // namespace

std::expected<std::shared_ptr<Backend>, std::string> open_alsa(Gate& gate, const std::string& watch_name) {
    auto pass = gate.enter();
    auto backend = std::make_shared<AlsaBackend>(gate);
    if (auto opened = backend->open_watch(watch_name); !opened) return std::unexpected(opened.error());
    return backend;
}

}  // namespace prismdeck::platform
