// What the tests of this process's hub and watcher against the virtual
// controller share: a layout to show, the bytes of an LED update, the
// controller and the watcher started, and the board waited for, at the
// first connect and after a replug.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/led_button.hpp"
#include "core/midi.hpp"
#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "integration/harness.hpp"

namespace prismdeck::testing {

// The one RGB message that sets `updates`.
inline std::vector<std::uint8_t> rgb(std::initializer_list<led_button::LedUpdate> updates) {
    return led_button::encode_rgb(std::vector<led_button::LedUpdate>(updates)).at(0);
}

// A Toggle pad and a Radio group of two; the rest Static.
inline Preset layout() {
    std::vector<std::vector<Rgb>> grid(8, std::vector<Rgb>(8, Rgb{10, 20, 30}));
    std::vector<std::vector<PadMode>> modes(8, std::vector<PadMode>(8));
    grid[2][4] = {255, 0, 0};
    modes[2][4] = PadMode::toggle();
    grid[0][0] = {0, 0, 255};
    modes[0][0] = PadMode::radio(1);
    grid[0][1] = {0, 255, 0};
    modes[0][1] = PadMode::radio(1);
    return {"Layout", grid, modes};
}

// A virtual controller, put in `slot`, that has said it is ready.
inline VirtualController& plug(std::unique_ptr<VirtualController>& slot, std::vector<std::string> args = {}) {
    slot = std::make_unique<VirtualController>(std::move(args));
    EXPECT_TRUE(slot->wait_for("ready")) << slot->error();
    return *slot;
}

// The watcher on a thread of its own, stopped and joined when the thread goes.
inline std::jthread start_watcher(std::shared_ptr<Shared> hub, midi::Service& service, watcher::Timing timing = {}) {
    return std::jthread([hub = std::move(hub), &service, timing](std::stop_token stop) {
        watcher::run(hub, service, timing, stop);
    });
}

// Connected and the board shown: the 80 reset messages, then the two RGB
// messages of the board, every one of them.
inline void wait_until_shown(const Shared& hub, VirtualController& controller) {
    ASSERT_TRUE(eventually([&] { return hub.connected.load(); }));
    const auto rx = controller.wait_for_rx(82);
    std::size_t resets = 0;
    std::string sizes;
    for (const auto& message : rx) {
        resets += message.bytes.size() == 3;
        sizes += " " + std::to_string(message.bytes.size());
    }
    ASSERT_GE(rx.size(), 82u) << resets << " reset messages; sizes received:" << sizes;
    EXPECT_EQ(resets, 80u);
}

// Unplugged until the hub has seen it go, then plugged in again until the
// board is shown anew.
inline void replug(const Shared& hub, VirtualController& controller) {
    controller.command("unplug");
    ASSERT_TRUE(eventually([&] { return !hub.connected.load(); }));
    controller.clear();
    controller.command("replug");
    wait_until_shown(hub, controller);
}

}  // namespace prismdeck::testing
