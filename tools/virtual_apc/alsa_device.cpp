#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/deleter.hpp"
#include "virtual_apc/device.hpp"

namespace prismdeck::virtual_apc {
namespace {

// One sequencer client of the device's name with the hardware's ports, each
// going both ways: 0 Control and 1 Notes, as a USB device's ports are
// numbered. Unplugging deletes the client, so that the sequencer announces
// the ports' and the client's exit as it does when the USB device goes;
// plugging in again usually gets the same client number back, as a
// replugged device does.
class AlsaDevice final : public Device {
public:
    AlsaDevice(const Options& options, Inbox& inbox) : options_(options), inbox_(inbox) {}
    ~AlsaDevice() override { unplug(); }

    std::expected<void, std::string> plug() override {
        // Replugging starts from nothing: the old receiver must be joined before the coder and
        // descriptor it uses are replaced.
        unplug();
        snd_seq_t* raw = nullptr;
        if (const int r = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); r < 0)
            return std::unexpected(std::string("cannot open the sequencer: ") + snd_strerror(r));
        // Held locally until every fallible ALSA step has passed, so an early return closes the
        // half-built client and alive() stays false.
        Sequencer seq(raw);
        if (const int r = snd_seq_set_client_name(seq.get(), options_.client.c_str()); r < 0)
            return std::unexpected(std::string("cannot name the client: ") + snd_strerror(r));
        // The app paces its LED messages to what the hardware's 4,096-byte
        // buffer holds, up to 1,365 three-byte messages at once. The kernel's
        // default queue of 200 would overflow and be emptied where the
        // hardware takes them all: 2,000, the most it allows.
        if (const int r = snd_seq_set_client_pool_input(seq.get(), 2000); r < 0)
            return std::unexpected(std::string("cannot size the input queue: ") + snd_strerror(r));
        if (auto added = add_port(seq.get(), CONTROL, options_.port); !added) return added;
        if (!options_.one_port)
            if (auto added = add_port(seq.get(), NOTES, std::string(NOTES_PORT)); !added) return added;
        snd_midi_event_t* coder = nullptr;
        if (snd_midi_event_new(1024, &coder) < 0) return std::unexpected("cannot make a MIDI coder");
        coder_.reset(coder);
        // Turns off running status when decoding, so each decoded message carries its own status
        // byte and can be read alone.
        snd_midi_event_no_status(coder, 1);
        stop_ = eventfd(0, EFD_CLOEXEC);
        seq_ = std::move(seq);
        // Started last, because receive() uses seq_, coder_ and stop_ from its first lines.
        receiver_ = std::thread([this] { receive(); });
        return {};
    }

    // Can be called repeatedly: a second call finds no thread, no descriptor and no client. It
    // must not hold mutex_ while joining, since the receiver may need that lock to finish its
    // pass, and must not run on the receiver thread itself. The descriptor and client are released
    // only after the join because the receiver polls both.
    void unplug() override {
        if (receiver_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            receiver_.join();
        }
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
        seq_.reset();
    }

    bool alive() const override { return seq_ != nullptr; }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message, bool on_notes) override {
        if (!alive()) return std::unexpected("unplugged");
        if (options_.output_only) return std::unexpected("output-only: no port to send on");
        if (on_notes && options_.one_port) return std::unexpected("one port: no Notes port");
        if (message.empty()) return std::unexpected("nothing to send");
        std::lock_guard lock(mutex_);
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_midi_event_reset_encode(coder_.get());
        const long used = snd_midi_event_encode(coder_.get(), message.data(), static_cast<long>(message.size()), &event);
        if (used != static_cast<long>(message.size()) || event.type == SND_SEQ_EVENT_NONE)
            return std::unexpected("not one complete MIDI message");
        snd_seq_ev_set_source(&event, on_notes ? NOTES : CONTROL);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        if (const int r = snd_seq_event_output_direct(seq_.get(), &event); r < 0)
            return std::unexpected(std::string("send failed: ") + snd_strerror(r));
        return {};
    }

    std::string describe() const override {
        std::string ports = options_.client + ":" + options_.port;
        if (!options_.one_port) ports += ", " + std::string(NOTES_PORT);
        return "ALSA sequencer, " + ports + (options_.output_only ? " (input only)" : " (both ways)");
    }

private:
    using Sequencer = std::unique_ptr<snd_seq_t, Deleter<snd_seq_close>>;

    static constexpr int CONTROL = 0, NOTES = 1;

    std::expected<void, std::string> add_port(snd_seq_t* seq, int number, const std::string& name) const {
        // Other clients can write to the port in either mode; output_only withholds the read side,
        // so they cannot subscribe to hear from it.
        unsigned caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        if (!options_.output_only) caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        snd_seq_port_info_set_port(info, number);
        // Without this the sequencer picks the number itself, while send() and receive() rely on
        // CONTROL and NOTES being the real port numbers.
        snd_seq_port_info_set_port_specified(info, 1);
        snd_seq_port_info_set_name(info, name.c_str());
        snd_seq_port_info_set_capability(info, caps);
        snd_seq_port_info_set_type(info, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
        snd_seq_port_info_set_midi_channels(info, 16);
        if (const int r = snd_seq_create_port(seq, info); r < 0)
            return std::unexpected("cannot create the port " + name + ": " + snd_strerror(r));
        return {};
    }

    void receive() {
        std::vector<pollfd> fds(1);
        {
            std::lock_guard lock(mutex_);
            const int count = snd_seq_poll_descriptors_count(seq_.get(), POLLIN);
            fds.resize(static_cast<std::size_t>(count) + 1);
            snd_seq_poll_descriptors(seq_.get(), fds.data() + 1, static_cast<unsigned>(count), POLLIN);
        }
        // Slot 0 is the stop signal and the sequencer's descriptors follow it. The eventfd stays
        // readable once written, so a stop requested before poll() begins is still seen.
        fds[0] = {stop_, POLLIN, 0};
        std::vector<std::uint8_t> bytes(1024);
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            std::lock_guard lock(mutex_);
            // Reads until nothing is left, because the library may have buffered several events
            // that poll() would not report again. The client is non-blocking, so the last read
            // returns an error instead of waiting with the mutex held.
            for (;;) {
                snd_seq_event_t* event = nullptr;
                const int r = snd_seq_event_input(seq_.get(), &event);
                // The input queue overflowed and events were lost. The counter goes up by one per
                // overflow, not per lost message, and reading goes on.
                if (r == -ENOSPC) {
                    inbox_.dropped.fetch_add(1);
                    continue;
                }
                if (r < 0 || event == nullptr) break;
                const long size = snd_midi_event_decode(coder_.get(), bytes.data(), static_cast<long>(bytes.size()), event);
                // Events with no MIDI form, such as port subscription notices, decode to no bytes
                // and are skipped.
                if (size <= 0) continue;
                // A view into the buffer that the next decode overwrites.
                const std::span<const std::uint8_t> message(bytes.data(), static_cast<std::size_t>(size));
                if (event->dest.port == NOTES)
                    inbox_.push_notes(monotonic_seconds(), message);
                else
                    inbox_.push(monotonic_seconds(), message);
            }
        }
    }

    // A copy, so later changes to the caller's options do not reach the device; the inbox is a
    // reference and must outlive it.
    const Options options_;
    Inbox& inbox_;
    std::mutex mutex_;  // guards the client and its coder between the command and receiver threads
    // Null while unplugged, which is what alive() tests.
    Sequencer seq_;
    std::unique_ptr<snd_midi_event_t, Deleter<snd_midi_event_free>> coder_;
    int stop_ = -1;
    std::thread receiver_;
};

}  // namespace

// The device is returned unplugged; no client exists until plug() succeeds.
std::unique_ptr<Device> make_alsa_device(const Options& options, Inbox& inbox) {
    return std::make_unique<AlsaDevice>(options, inbox);
}

}  // namespace prismdeck::virtual_apc
