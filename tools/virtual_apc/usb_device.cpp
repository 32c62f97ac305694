#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "virtual_apc/device.hpp"

namespace prismdeck::virtual_apc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// gadgetfs' folder, mounted by the test VM; it holds one file named after the
// device controller (ep0) and, while that is open and set up, one per
// endpoint of the controller, named as dummy_hcd names them.
constexpr const char* GADGET_FOLDER = "/dev/gadget";
constexpr const char* EP_IN = "ep1in-bulk";    // pads, to the host
constexpr const char* EP_OUT = "ep2out-bulk";  // lights, from the host
constexpr std::uint8_t ADDRESS_IN = 0x81, ADDRESS_OUT = 0x02;

// The hardware's identity.
constexpr std::uint16_t VENDOR = 0x09E8, PRODUCT = 0x004F;
constexpr const char* MANUFACTURER = "Akai Professional";

// String descriptor indexes.
enum : std::uint8_t { MANUFACTURER_STRING = 1, PRODUCT_STRING, CONTROL_JACK_STRING, NOTES_JACK_STRING };

// The jacks of cable `c`: what the host sends comes in through its embedded
// IN jack to the external OUT jack (the lights); the external IN jack (the
// pads) goes out through the embedded OUT jack to the host.
constexpr std::uint8_t embedded_in(int c) { return static_cast<std::uint8_t>(1 + 4 * c); }
constexpr std::uint8_t embedded_out(int c) { return static_cast<std::uint8_t>(2 + 4 * c); }
constexpr std::uint8_t external_in(int c) { return static_cast<std::uint8_t>(3 + 4 * c); }
constexpr std::uint8_t external_out(int c) { return static_cast<std::uint8_t>(4 + 4 * c); }

void append(Bytes& to, std::initializer_list<std::uint8_t> bytes) { to.insert(to.end(), bytes); }
std::uint8_t low(std::size_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t high(std::size_t value) { return static_cast<std::uint8_t>(value >> 8 & 0xFF); }

Bytes endpoint_descriptor(std::uint8_t address, std::uint16_t packet) {
    return {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK, low(packet), high(packet), 0};
}

// The configuration at one speed: an Audio Control interface, which the
// class requires, and the MIDI Streaming interface with a cable for each
// port, the Control port's first.
Bytes configuration(const Options& options, std::uint16_t packet) {
    const int cables = options.one_port ? 1 : 2;
    const bool to_host = !options.output_only;
    const auto jack_string = [&](int c) -> std::uint8_t {
        if (options.usb == UsbJacks::none) return 0;
        return c == 0 ? CONTROL_JACK_STRING : NOTES_JACK_STRING;
    };
    Bytes streaming;
    for (int c = 0; c < cables; ++c) {
        const std::uint8_t name = jack_string(c);
        append(streaming, {6, 0x24, 0x02, 0x01, embedded_in(c), name});  // MIDI IN jack, embedded
        append(streaming, {6, 0x24, 0x02, 0x02, external_in(c), 0});     // MIDI IN jack, external
        append(streaming, {9, 0x24, 0x03, 0x01, embedded_out(c), 1, external_in(c), 1, name});  // OUT, embedded
        append(streaming, {9, 0x24, 0x03, 0x02, external_out(c), 1, embedded_in(c), 1, 0});     // OUT, external
    }
    const auto endpoint = [&](std::uint8_t address, std::uint8_t (*jack)(int)) {
        const Bytes standard = endpoint_descriptor(address, packet);
        streaming.insert(streaming.end(), standard.begin(), standard.end());
        append(streaming, {static_cast<std::uint8_t>(4 + cables), 0x25, 0x01, static_cast<std::uint8_t>(cables)});
        for (int c = 0; c < cables; ++c) streaming.push_back(jack(c));
    };
    endpoint(ADDRESS_OUT, &embedded_in);
    if (to_host) endpoint(ADDRESS_IN, &embedded_out);
    const std::size_t streaming_total = 7 + streaming.size();

    Bytes config{USB_DT_CONFIG_SIZE, USB_DT_CONFIG, 0, 0, 2, 1, 0, USB_CONFIG_ATT_ONE, 50};
    append(config, {9, USB_DT_INTERFACE, 0, 0, 0, USB_CLASS_AUDIO, 1, 0, 0});  // Audio Control
    append(config, {9, 0x24, 0x01, 0x00, 0x01, 9, 0, 1, 1});                  // its header: interface 1
    append(config, {9, USB_DT_INTERFACE, 1, 0, static_cast<std::uint8_t>(to_host ? 2 : 1), USB_CLASS_AUDIO, 3, 0, 0});
    append(config, {7, 0x24, 0x01, 0x00, 0x01, low(streaming_total), high(streaming_total)});
    config.insert(config.end(), streaming.begin(), streaming.end());
    config[2] = low(config.size());
    config[3] = high(config.size());
    return config;
}

// What gadgetfs takes on its ep0 file: a tag of 0, the configuration at
// full speed, then at high speed, then the device descriptor.
Bytes device_setup(const Options& options) {
    Bytes setup{0, 0, 0, 0};
    for (const std::uint16_t packet : {64, 512}) {
        const Bytes config = configuration(options, packet);
        setup.insert(setup.end(), config.begin(), config.end());
    }
    append(setup, {USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64, low(VENDOR), high(VENDOR),
                   low(PRODUCT), high(PRODUCT), 0x00, 0x01, MANUFACTURER_STRING, PRODUCT_STRING, 0, 1});
    return setup;
}

// What gadgetfs takes on an endpoint's file: a tag of 1, the descriptor at
// full speed, then at high speed.
Bytes endpoint_setup(std::uint8_t address) {
    Bytes setup{1, 0, 0, 0};
    for (const std::uint16_t packet : {64, 512}) {
        const Bytes descriptor = endpoint_descriptor(address, packet);
        setup.insert(setup.end(), descriptor.begin(), descriptor.end());
    }
    return setup;
}

// A string descriptor: its text in UTF-16, ASCII being all we name.
Bytes string_descriptor(const std::string& text) {
    Bytes descriptor{0, USB_DT_STRING};
    for (const char c : text.substr(0, 126)) append(descriptor, {static_cast<std::uint8_t>(c), 0});
    descriptor[0] = static_cast<std::uint8_t>(descriptor.size());
    return descriptor;
}

// One MIDI message as USB-MIDI event packets of four bytes on `cable`: the
// cable and a code index saying how many of the three bytes after it count.
Bytes usb_packets(std::span<const std::uint8_t> message, int cable) {
    Bytes packets;
    const auto packet = [&](std::uint8_t code, std::span<const std::uint8_t> bytes) {
        packets.push_back(static_cast<std::uint8_t>(cable << 4 | code));
        for (std::size_t i = 0; i < 3; ++i) packets.push_back(i < bytes.size() ? bytes[i] : 0);
    };
    const std::uint8_t status = message[0];
    if (status == 0xF0) {
        for (std::size_t at = 0; at < message.size(); at += 3) {
            const auto chunk = message.subspan(at, std::min<std::size_t>(3, message.size() - at));
            const bool last = at + chunk.size() == message.size();
            packet(last ? static_cast<std::uint8_t>(0x4 + chunk.size()) : 0x4, chunk);
        }
    } else if (status >= 0x80 && status < 0xF0 && message.size() <= 3) {
        packet(status >> 4, message);
    } else if ((status == 0xF1 || status == 0xF3) && message.size() == 2) {
        packet(0x2, message);
    } else if (status == 0xF2 && message.size() == 3) {
        packet(0x3, message);
    } else {
        for (std::size_t i = 0; i < message.size(); ++i) packet(0xF, message.subspan(i, 1));
    }
    return packets;
}

// Puts the USB-MIDI event packets from the host back together into MIDI
// messages, cable by cable.
class PacketReader {
public:
    // Calls `done(cable, message)` for each message that the packet ends.
    template <class Done>
    void read(const std::uint8_t* packet, Done&& done) {
        const int cable = packet[0] >> 4;
        const int code = packet[0] & 0xF;
        Bytes& sysex = sysex_[static_cast<std::size_t>(cable)];
        const auto bytes = [&](std::size_t count) { return std::span<const std::uint8_t>(packet + 1, count); };
        switch (code) {
        case 0x4: sysex.insert(sysex.end(), packet + 1, packet + 4); return;
        case 0x5:
        case 0x6:
        case 0x7: {
            const std::size_t count = code == 0x5 ? 1 : code - 0x4;
            if (sysex.empty() && code == 0x5 && packet[1] != 0xF7) {
                done(cable, bytes(1));  // a one-byte system common message
                return;
            }
            sysex.insert(sysex.end(), packet + 1, packet + 1 + count);
            done(cable, std::span<const std::uint8_t>(sysex));
            sysex.clear();
            return;
        }
        case 0x2: done(cable, bytes(2)); return;
        case 0x3: done(cable, bytes(3)); return;
        case 0xC:
        case 0xD: done(cable, bytes(2)); return;
        case 0x8:
        case 0x9:
        case 0xA:
        case 0xB:
        case 0xE: done(cable, bytes(3)); return;
        case 0xF: done(cable, bytes(1)); return;
        default: return;  // reserved codes carry nothing
        }
    }

private:
    std::array<Bytes, 16> sysex_;
};

// The kernel's sequencer client of a USB MIDI device named `product`, with
// its ports: none until the driver and the sequencer's rawmidi bridge have
// both taken the device up.
int kernel_client_ports(const std::string& product) {
    std::ifstream clients("/proc/asound/seq/clients");
    bool ours = false;
    int ports = -1;
    for (std::string line; std::getline(clients, line);) {
        if (line.starts_with("Client")) {
            if (ours) break;
            ours = line.find(": \"" + product + "\" [Kernel") != std::string::npos;
            if (ours) ports = 0;
        } else if (ours && line.starts_with("  Port")) {
            ++ports;
        }
    }
    return ports;
}

// The controller as a USB device on a device controller of gadgetfs' (in the
// test VM, dummy_hcd's, whose host side is the same machine): it writes the
// hardware's identity and USB-MIDI descriptors, answers the host's requests
// for their names, and carries the lights and the pads over two bulk
// endpoints. The kernel's USB MIDI driver then serves it, and the sequencer's
// rawmidi bridge lists its ports, exactly as for the hardware. Unplugging
// closes gadgetfs' files, which disconnects the device from the bus.
class UsbDevice final : public Device {
public:
    UsbDevice(const Options& options, Inbox& inbox) : options_(options), inbox_(inbox) {}
    ~UsbDevice() override { unplug(); }

    std::expected<void, std::string> plug() override {
        unplug();
        const auto controller = controller_file();
        if (!controller) return std::unexpected(controller.error());
        ep0_ = ::open(controller->c_str(), O_RDWR | O_CLOEXEC);
        if (ep0_ < 0) return std::unexpected("cannot open " + *controller + ": " + std::strerror(errno));
        const Bytes setup = device_setup(options_);
        if (::write(ep0_, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) {
            const std::string reason = std::strerror(errno);
            unplug();
            return std::unexpected("gadgetfs refused the device's descriptors: " + reason);
        }
        stopping_.store(false);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        control_ = std::thread([this] { serve_control(); });
        // Ready once the sequencer lists the ports, as the hardware's would
        // be a moment after it was plugged in.
        const int ports = options_.one_port ? 1 : 2;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (kernel_client_ports(options_.client) < ports) {
            if (std::chrono::steady_clock::now() > deadline) {
                unplug();
                return std::unexpected("the kernel's USB MIDI driver did not take the device up within 10 s");
            }
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    void unplug() override {
        if (ep0_ < 0) return;
        stopping_.store(true);
        if (control_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            control_.join();
        }
        stop_endpoints();
        // Closing ep0 takes the device off the bus.
        ::close(ep0_);
        ep0_ = -1;
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        // Gone once the driver has let go of it, as the hardware would be.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (kernel_client_ports(options_.client) >= 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }

    bool alive() const override { return ep0_ >= 0; }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message, bool on_notes) override {
        if (!alive()) return std::unexpected("unplugged");
        if (options_.output_only) return std::unexpected("output-only: no port to send on");
        if (on_notes && options_.one_port) return std::unexpected("one port: no Notes port");
        if (message.empty()) return std::unexpected("nothing to send");
        {
            std::lock_guard lock(outbox_mutex_);
            outbox_.push_back(usb_packets(message, on_notes ? 1 : 0));
        }
        outbox_ready_.notify_one();
        return {};
    }

    std::string describe() const override {
        std::string jacks;
        switch (*options_.usb) {
        case UsbJacks::device: jacks = "the hardware's jack names"; break;
        case UsbJacks::short_names: jacks = "short jack names"; break;
        case UsbJacks::none: jacks = "unnamed jacks"; break;
        }
        return "USB " + std::string(options_.output_only ? "output-only " : "") + "device " + options_.client +
               " (09e8:004f), " + std::to_string(options_.one_port ? 1 : 2) + " cable(s), " + jacks +
               (options_.drain > 0 ? ", taking " + std::to_string(options_.drain) + " bytes/s" : "");
    }

private:
    static std::expected<std::string, std::string> controller_file() {
        DIR* dir = ::opendir(GADGET_FOLDER);
        if (dir == nullptr)
            return std::unexpected(std::string("no gadgetfs at ") + GADGET_FOLDER +
                                   " (modprobe dummy_hcd gadgetfs; mount -t gadgetfs gadgetfs " + GADGET_FOLDER + ")");
        std::optional<std::string> found;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with('.') || name.starts_with("ep")) continue;
            found = std::string(GADGET_FOLDER) + "/" + std::string(name);
        }
        ::closedir(dir);
        if (!found) return std::unexpected(std::string("gadgetfs at ") + GADGET_FOLDER + " has no device controller");
        return *found;
    }

    std::string string_for(std::uint8_t index) const {
        const bool full = options_.usb == UsbJacks::device;
        switch (index) {
        case MANUFACTURER_STRING: return MANUFACTURER;
        case PRODUCT_STRING: return options_.client;
        case CONTROL_JACK_STRING: return full ? "APC mini mk2 Control" : "Control";
        case NOTES_JACK_STRING: return full ? "APC mini mk2 Notes" : "Notes";
        default: return {};
        }
    }

    // The control endpoint: the host's requests that gadgetfs hands on.
    void serve_control() {
        std::array<pollfd, 2> fds{{{stop_, POLLIN, 0}, {ep0_, POLLIN, 0}}};
        std::array<usb_gadgetfs_event, 5> events{};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            if ((fds[1].revents & POLLIN) == 0) continue;
            const ssize_t n = ::read(ep0_, events.data(), sizeof events);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EIDRM) continue;
                return;
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i)
                if (events[i].type == GADGETFS_SETUP) answer(events[i].u.setup);
        }
    }

    void answer(const usb_ctrlrequest& request) {
        std::uint8_t none = 0;
        const std::uint16_t value = request.wValue;
        if (request.bRequestType == USB_DIR_IN && request.bRequest == USB_REQ_GET_DESCRIPTOR &&
            value >> 8 == USB_DT_STRING) {
            const std::uint8_t index = value & 0xFF;
            Bytes reply = index == 0 ? Bytes{4, USB_DT_STRING, 0x09, 0x04}  // US English
                                     : string_descriptor(string_for(index));
            if (index != 0 && string_for(index).empty()) {
                (void)!::read(ep0_, &none, 0);  // stalls: no such string
                return;
            }
            reply.resize(std::min<std::size_t>(reply.size(), request.wLength));
            (void)!::write(ep0_, reply.data(), reply.size());
        } else if (request.bRequestType == USB_RECIP_DEVICE && request.bRequest == USB_REQ_SET_CONFIGURATION) {
            // The endpoints are up before the request completes, so that the
            // driver's first transfers find them.
            if ((value & 0xFF) != 0) start_endpoints();
            (void)!::read(ep0_, &none, 0);
        } else if (request.bRequestType == USB_RECIP_INTERFACE && request.bRequest == USB_REQ_SET_INTERFACE) {
            (void)!::read(ep0_, &none, 0);
        } else if ((request.bRequestType & USB_DIR_IN) != 0) {
            (void)!::read(ep0_, &none, 0);  // a read stalls a request for data
        } else {
            (void)!::write(ep0_, &none, 0);  // and a write one that brings it
        }
    }

    static int open_endpoint(const char* name, std::uint8_t address) {
        const std::string path = std::string(GADGET_FOLDER) + "/" + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return -1;
        const Bytes setup = endpoint_setup(address);
        if (::write(fd, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // On the control thread. A second configuration keeps what the first set up.
    void start_endpoints() {
        if (out_ < 0 && (out_ = open_endpoint(EP_OUT, ADDRESS_OUT)) >= 0) {
            lights_ended_.store(false);
            lights_ = std::thread([this] {
                take_lights();
                lights_ended_.store(true);
            });
        }
        if (!options_.output_only && in_ < 0 && (in_ = open_endpoint(EP_IN, ADDRESS_IN)) >= 0) {
            pads_ended_.store(false);
            pads_ = std::thread([this] {
                give_pads();
                pads_ended_.store(true);
            });
        }
    }

    // Signals the thread until it has ended: the signal may come just
    // before it starts to wait.
    static void interrupt(std::thread& thread, const std::atomic<bool>& ended) {
        if (!thread.joinable()) return;
        static const bool handled = [] {
            struct sigaction action{};
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            return ::sigaction(SIGUSR1, &action, nullptr) == 0;  // no SA_RESTART: the wait ends
        }();
        (void)handled;
        while (!ended.load()) {
            ::pthread_kill(thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
        thread.join();
    }

    // Once the control thread has ended. gadgetfs waits for a transfer in
    // progress before it lets go of an endpoint, even as the device goes
    // (the host may never come for it), and only a signal ends the wait.
    void stop_endpoints() {
        { std::lock_guard lock(outbox_mutex_); }  // the pads' thread is waiting, or sees stopping_
        outbox_ready_.notify_all();
        interrupt(lights_, lights_ended_);
        interrupt(pads_, pads_ended_);
        for (int* fd : {&out_, &in_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        std::lock_guard lock(outbox_mutex_);
        outbox_.clear();
    }

    // What the host sends, one packet a read, at most `drain` MIDI bytes a
    // second when the device is to be slow: the driver's transfers then wait
    // for the device, and what the host sends meanwhile waits in the
    // driver's buffer.
    void take_lights() {
        PacketReader reader;
        std::array<std::uint8_t, 512> packet{};
        auto next = std::chrono::steady_clock::now();
        while (!stopping_.load()) {
            const ssize_t n = ::read(out_, packet.data(), packet.size());
            if (n < 0) {
                if (errno == ENODEV || stopping_.load()) return;
                std::this_thread::sleep_for(1ms);  // a reset of the bus ended the transfer; wait for the next
                continue;
            }
            std::size_t bytes = 0;
            for (ssize_t at = 0; at + 4 <= n; at += 4) {
                reader.read(packet.data() + at, [&](int cable, std::span<const std::uint8_t> message) {
                    bytes += message.size();
                    if (cable == 1)
                        inbox_.push_notes(monotonic_seconds(), message);
                    else if (cable == 0)
                        inbox_.push(monotonic_seconds(), message);
                });
            }
            if (options_.drain > 0) {
                next = std::max(next, std::chrono::steady_clock::now()) +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(options_.drain)));
                std::this_thread::sleep_until(next);
            }
        }
    }

    // The pads' messages, each in one transfer, as the host's driver asks.
    void give_pads() {
        for (;;) {
            Bytes packets;
            {
                std::unique_lock lock(outbox_mutex_);
                outbox_ready_.wait(lock, [&] { return stopping_.load() || !outbox_.empty(); });
                if (stopping_.load()) return;
                packets = std::move(outbox_.front());
                outbox_.pop_front();
            }
            while (::write(in_, packets.data(), packets.size()) < 0) {
                if (errno == ENODEV || stopping_.load()) return;
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    const Options options_;
    Inbox& inbox_;
    int ep0_ = -1;
    int stop_ = -1;                       // tells the control thread to end
    std::atomic<bool> stopping_{false};  // tells the endpoints' threads to end
    std::thread control_;
    int out_ = -1, in_ = -1;  // the endpoints, opened by the control thread
    std::thread lights_, pads_;
    std::atomic<bool> lights_ended_{true}, pads_ended_{true};
    std::mutex outbox_mutex_;  // guards outbox_
    std::condition_variable outbox_ready_;
    std::deque<Bytes> outbox_;  // the pads' messages, to the host
};

}  // namespace

std::unique_ptr<Device> make_usb_device(const Options& options, Inbox& inbox) {
    return std::make_unique<UsbDevice>(options, inbox);
}

}  // namespace prismdeck::virtual_apc
