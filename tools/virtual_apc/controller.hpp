// The virtual controller: its device, its LED state and the thread that
// decodes what arrives from the app and logs it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "virtual_apc/device.hpp"
#include "virtual_apc/inbox.hpp"
#include "virtual_apc/led_state.hpp"
#include "virtual_apc/log.hpp"
#include "virtual_apc/options.hpp"

namespace prismdeck::virtual_apc {

// Plug, unplug and send are called from one thread, the command thread.
class Controller {
public:
    Controller(const Options& options, Log& log);
    ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    std::expected<void, std::string> plug();
    std::expected<void, std::string> unplug();
    bool plugged() const { return device_->alive(); }

    // Logs a "tx" line (or "tx-notes") for what went out.
    std::expected<void, std::string> send(std::span<const std::uint8_t> message, bool on_notes = false);

    LedState leds() const {
        std::lock_guard lock(leds_mutex_);
        return leds_;
    }

    std::string describe() const { return device_->describe(); }

private:
    void receive();

    Log& log_;
    const std::unique_ptr<Inbox> inbox_ = std::make_unique<Inbox>();
    std::unique_ptr<Device> device_;
    mutable std::mutex leds_mutex_;  // guards leds_
    LedState leds_;
    std::thread receiver_;
};

}  // namespace prismdeck::virtual_apc
