#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/deleter.hpp"
#include "platform/abandon.hpp"
#include "platform/message_ring.hpp"
#include "virtual_apc/device.hpp"

namespace prismdeck::virtual_apc {
namespace {

using platform::MessageRing;

// One JACK client with the hardware's ports as a bridge brings them into
// JACK: each of Control and Notes as "(playback)", which receives what the
// app plays to the device, and "(capture)", which carries what the device
// sends. Bridges list a device's ports in any order; these are registered
// Notes first, so that the server lists them so and the app must pick the
// Control port by its name.
class JackDevice final : public Device {
public:
    JackDevice(const Options& options, Inbox& inbox) : options_(options), inbox_(inbox) {}
    ~JackDevice() override { unplug(); }

    std::expected<void, std::string> plug() override {
        unplug();
        client_.reset(jack_client_open(options_.client.c_str(), JackNoStartServer, nullptr));
        if (!client_) return std::unexpected("no JACK server answers");
        gone_.store(false);
        quiet_.store(false);
        cycles_.store(0);
        outbox_->clear();  // the client that would drain it is gone
        jack_set_process_callback(client_.get(), &JackDevice::process, this);
        jack_on_shutdown(client_.get(), &JackDevice::shutdown, this);
        if (jack_activate(client_.get()) != 0) {
            unplug();
            return std::unexpected("cannot activate the JACK client");
        }
        // The ports come once the client has run a few cycles, as a bridge's
        // ports for a plugged-in device appear on a client that has long
        // been running. A client is often late in its first cycles, and a
        // late client's input of a cycle is lost: what the app sends to a
        // port the moment it appears must reach the device.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (cycles_.load() < WARM_CYCLES && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto add = [&](std::string_view port, const char* suffix, unsigned long flags) {
            return jack_port_register(client_.get(), (std::string(port) + suffix).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                      flags, 0);
        };
        // Each wanted port, or none when one of them could not be registered.
        std::array<jack_port_t*, PORTS> ports{};
        bool registered = true;
        const auto pair = [&](std::string_view port, Port from_app, Port to_app) {
            ports[from_app] = add(port, " (playback)", JackPortIsInput);
            registered = registered && ports[from_app];
            if (options_.output_only) return;
            ports[to_app] = add(port, " (capture)", JackPortIsOutput);
            registered = registered && ports[to_app];
        };
        if (!options_.one_port) pair(NOTES_PORT, NOTES_FROM_APP, NOTES_TO_APP);
        pair(options_.port, CONTROL_FROM_APP, CONTROL_TO_APP);
        if (!registered) {
            unplug();
            return std::unexpected("cannot register the JACK ports");
        }
        // The Control port the app plays to comes last: the process callback
        // takes its being there as the sign that the others are.
        for (const Port port : {NOTES_FROM_APP, NOTES_TO_APP, CONTROL_TO_APP, CONTROL_FROM_APP})
            ports_[port].store(ports[port], std::memory_order_release);
        return {};
    }

    void unplug() override {
        // libjack stops the process thread by cancelling it wherever it is:
        // let the callback in flight finish and the next ones do nothing.
        if (client_ && !gone_.load()) {
            quiet_.store(true);
            const int seen = cycles_.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (cycles_.load() <= seen && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Closing unregisters the ports and waits for the process thread. A
        // client whose server has gone is not touched again: libjack may
        // already have freed it.
        if (gone_.load()) prismdeck::platform::abandon(client_);
        client_.reset();
        for (auto& port : ports_) port.store(nullptr);
    }

    bool alive() const override { return client_ && !gone_.load(); }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message, bool on_notes) override {
        if (!alive()) return std::unexpected("unplugged");
        if (!ports_[CONTROL_TO_APP].load()) return std::unexpected("output-only: no port to send on");
        if (on_notes && !ports_[NOTES_TO_APP].load()) return std::unexpected("one port: no Notes port");
        if (message.empty()) return std::unexpected("nothing to send");
        if (!outbox_->push(0, message, on_notes ? NOTES_TO_APP : CONTROL_TO_APP))
            return std::unexpected("send queue full or message too long");
        return {};
    }

    std::string describe() const override {
        const std::string ways = options_.output_only ? " (playback)" : " (playback, capture)";
        std::string ports = options_.client + ":" + options_.port + ways;
        if (!options_.one_port) ports += ", " + std::string(NOTES_PORT) + ways;
        return "JACK, " + ports;
    }

private:
    // JACK's realtime thread: copies and queues, nothing else.
    // Not noexcept: libjack stops this thread by cancelling it, and the
    // forced unwind of a cancel must be able to pass through.
    static int process(jack_nframes_t frames, void* self) {
        auto& device = *static_cast<JackDevice*>(self);
        device.cycles_.fetch_add(1, std::memory_order_release);
        const auto port = [&](Port which) { return device.ports_[which].load(std::memory_order_acquire); };
        // An output port's buffer holds what was written last cycle until it
        // is cleared: cleared every cycle, nothing is sent twice.
        const auto cleared = [&](Port which) -> void* {
            jack_port_t* to_app = port(which);
            if (to_app == nullptr) return nullptr;
            void* out = jack_port_get_buffer(to_app, frames);
            jack_midi_clear_buffer(out);
            return out;
        };
        if (device.quiet_.load(std::memory_order_acquire)) {
            cleared(CONTROL_TO_APP);
            cleared(NOTES_TO_APP);
            return 0;
        }
        if (port(CONTROL_FROM_APP) == nullptr) return 0;  // not registered yet
        const double now = monotonic_seconds();
        for (const Port from_app : {CONTROL_FROM_APP, NOTES_FROM_APP}) {
            jack_port_t* in_port = port(from_app);
            if (in_port == nullptr) continue;
            void* in = jack_port_get_buffer(in_port, frames);
            const jack_nframes_t count = jack_midi_get_event_count(in);
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in, i) != 0 || event.size == 0) continue;
                if (from_app == NOTES_FROM_APP)
                    device.inbox_.push_notes(now, {event.buffer, event.size});
                else
                    device.inbox_.push(now, {event.buffer, event.size});
            }
        }
        void* const outs[PORTS] = {nullptr, cleared(CONTROL_TO_APP), nullptr, cleared(NOTES_TO_APP)};
        while (const auto* message = device.outbox_->front()) {
            void* out = outs[message->tag];
            // A full port buffer keeps the rest for the next cycle.
            if (out != nullptr && jack_midi_event_write(out, 0, message->bytes.data(), message->size) != 0) break;
            device.outbox_->pop();
        }
        return 0;
    }

    // Runs like a signal handler: flags only.
    static void shutdown(void* self) noexcept {
        auto& device = *static_cast<JackDevice*>(self);
        device.gone_.store(true);
        device.inbox_.server_gone.store(true);
        device.inbox_.wake();
    }

    const Options options_;
    Inbox& inbox_;
    // Filled by the command thread, drained by the process thread.
    const std::unique_ptr<MessageRing<64, 1024>> outbox_ = std::make_unique<MessageRing<64, 1024>>();
    std::atomic<bool> gone_{false};
    static constexpr int WARM_CYCLES = 8;
    std::atomic<int> cycles_{0};  // process cycles run by the current client
    std::atomic<bool> quiet_{false};  // set before the client closes
    // Registered once the client runs; the process callback skips what is
    // not there yet.
    enum Port { CONTROL_FROM_APP, CONTROL_TO_APP, NOTES_FROM_APP, NOTES_TO_APP, PORTS };
    std::array<std::atomic<jack_port_t*>, PORTS> ports_{};
    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> client_;
};

}  // namespace

std::unique_ptr<Device> make_jack_device(const Options& options, Inbox& inbox) {
    return std::make_unique<JackDevice>(options, inbox);
}

}  // namespace prismdeck::virtual_apc
