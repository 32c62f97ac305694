#include "virtual_apc/controller.hpp"

#include <utility>
#include <vector>

namespace prismdeck::virtual_apc {

Controller::Controller(const Options& options, Log& log) : log_(log), device_(make_device(options, *inbox_)) {
    receiver_ = std::thread([this] { receive(); });
}

Controller::~Controller() {
    device_->unplug();
    // Set before the wake: a receiver woken earlier would read false, wait again and leave the
    // join blocked.
    inbox_->stopping.store(true);
    inbox_->wake();
    receiver_.join();
}

std::expected<void, std::string> Controller::plug() {
    // A JACK device whose server has gone is no longer alive, so it can be plugged again without
    // an unplug.
    if (device_->alive()) return std::unexpected("already plugged");
    return device_->plug();
}

std::expected<void, std::string> Controller::unplug() {
    if (!device_->alive()) return std::unexpected("already unplugged");
    device_->unplug();
    return {};
}

std::expected<void, std::string> Controller::send(std::span<const std::uint8_t> message, bool on_notes) {
    auto sent = device_->send(message, on_notes);
    if (sent) log_.line((on_notes ? "tx-notes " : "tx ") + stamp(monotonic_seconds()) + " " + hex(message));
    return sent;
}

void Controller::receive() {
    for (;;) {
        // Each push releases once, but one pass drains both rings, so later passes may find them
        // empty.
        inbox_->ready.acquire();
        if (inbox_->stopping.load()) return;
        if (const unsigned dropped = inbox_->dropped.exchange(0))
            log_.line("error dropped " + std::to_string(dropped) + " incoming message(s)");
        if (inbox_->server_gone.exchange(false)) log_.line("error the JACK server has shut down");
        while (const auto* message = inbox_->ring.front()) {
            const auto bytes = message->view();
            bool decoded = false;
            {
                // Released before logging, so that a screen callback run by the log can call
                // leds() without deadlock.
                std::lock_guard lock(leds_mutex_);
                decoded = apply_message(leds_, bytes);
            }
            std::vector<std::string> lines{"rx " + stamp(message->timestamp) + " " + hex(bytes)};
            if (!decoded) lines.push_back("undecoded " + hex(bytes));
            log_.lines(std::move(lines));
            inbox_->ring.pop();
        }
        // The hardware lights nothing from its Notes port; what arrives
        // there is only reported, apart from the "rx" lines.
        while (const auto* message = inbox_->notes.front()) {
            log_.line("rx-notes " + stamp(message->timestamp) + " " + hex(message->view()));
            inbox_->notes.pop();
        }
    }
}

}  // namespace prismdeck::virtual_apc
