#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/deleter.hpp"
#include "platform/abandon.hpp"
#include "platform/message_ring.hpp"
#include "virtual_apc/device.hpp"

namespace prismdeck::virtual_apc {
namespace {

using platform::MessageRing;

// One JACK client with two ports, as close to the hardware as JACK gets. The
// suffixes follow the bridge that brings hardware MIDI ports into JACK:
// "(playback)" receives what the app plays to the device, "(capture)" carries
// what the device sends.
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
        jack_port_t* from_app = jack_port_register(client_.get(), (options_.port + " (playback)").c_str(),
                                                   JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_port_t* to_app = nullptr;
        if (!options_.output_only)
            to_app = jack_port_register(client_.get(), (options_.port + " (capture)").c_str(), JACK_DEFAULT_MIDI_TYPE,
                                        JackPortIsOutput, 0);
        if (!from_app || (!options_.output_only && !to_app)) {
            unplug();
            return std::unexpected("cannot register the JACK ports");
        }
        to_app_.store(to_app, std::memory_order_release);
        from_app_.store(from_app, std::memory_order_release);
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
        from_app_.store(nullptr);
        to_app_.store(nullptr);
    }

    bool alive() const override { return client_ && !gone_.load(); }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (!alive()) return std::unexpected("unplugged");
        if (!to_app_.load()) return std::unexpected("output-only: no port to send on");
        if (message.empty()) return std::unexpected("nothing to send");
        if (!outbox_->push(0, message)) return std::unexpected("send queue full or message too long");
        return {};
    }

    std::string describe() const override {
        const std::string base = options_.client + ":" + options_.port;
        return "JACK, " + base + " (playback)" + (options_.output_only ? "" : ", " + base + " (capture)");
    }

private:
    // JACK's realtime thread: copies and queues, nothing else.
    // Not noexcept: libjack stops this thread by cancelling it, and the
    // forced unwind of a cancel must be able to pass through.
    static int process(jack_nframes_t frames, void* self) {
        auto& device = *static_cast<JackDevice*>(self);
        device.cycles_.fetch_add(1, std::memory_order_release);
        if (device.quiet_.load(std::memory_order_acquire)) {
            // Nothing goes out, and what went out last cycle is not sent again.
            if (jack_port_t* to_app = device.to_app_.load(std::memory_order_acquire))
                jack_midi_clear_buffer(jack_port_get_buffer(to_app, frames));
            return 0;
        }
        jack_port_t* from_app = device.from_app_.load(std::memory_order_acquire);
        if (from_app == nullptr) return 0;  // not registered yet
        void* in = jack_port_get_buffer(from_app, frames);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        if (count > 0) {
            const double now = monotonic_seconds();
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in, i) == 0 && event.size > 0)
                    device.inbox_.push(now, {event.buffer, event.size});
            }
        }
        if (jack_port_t* to_app = device.to_app_.load(std::memory_order_acquire)) {
            void* out = jack_port_get_buffer(to_app, frames);
            jack_midi_clear_buffer(out);
            while (const auto* message = device.outbox_->front()) {
                // A full port buffer keeps the rest for the next cycle.
                if (jack_midi_event_write(out, 0, message->bytes.data(), message->size) != 0) break;
                device.outbox_->pop();
            }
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
    std::atomic<jack_port_t*> from_app_{nullptr};
    std::atomic<jack_port_t*> to_app_{nullptr};
    std::unique_ptr<jack_client_t, Deleter<jack_client_close>> client_;
};

}  // namespace

std::unique_ptr<Device> make_jack_device(const Options& options, Inbox& inbox) {
    return std::make_unique<JackDevice>(options, inbox);
}

}  // namespace prismdeck::virtual_apc
