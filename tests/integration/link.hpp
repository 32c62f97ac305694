// What the tests of this process's hub and watcher against the virtual
// controller share: a layout to show, the bytes of an LED update, the
// controller and the watcher started, and the board waited for, at the
// first connect and after a replug.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sstream>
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

// The RGB colour messages the controller received since its last clear():
// its LEDs, without the watcher's identity requests. Waits for `count`.
inline std::vector<std::vector<std::uint8_t>> leds(VirtualController& controller, std::size_t count = 0,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::vector<std::uint8_t>> found;
    eventually(
        [&] {
            found.clear();
            for (auto& rx : controller.received())
                if (rx.bytes.size() > 2 && rx.bytes[0] == 0xF0 && rx.bytes[1] == 0x47) found.push_back(rx.bytes);
            return found.size() >= count;
        },
        timeout);
    return found;
}

// 64 colours as RRGGBB, row by row: what the controller's LEDs show and what
// the board says they should.
using Colors = std::array<std::string, GRID_SIZE * GRID_SIZE>;

inline std::string rrggbb(Rgb color) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", color.r, color.g, color.b);
    return text;
}

inline Colors shown_colors(const Board& board) {
    Colors colors;
    for (int row = 0; row < GRID_SIZE; ++row)
        for (int col = 0; col < GRID_SIZE; ++col) colors[row * GRID_SIZE + col] = rrggbb(board.shown_color(row, col));
    return colors;
}

// The last colour each pad's LED received, from the controller's own dump;
// all empty when no dump came.
inline Colors led_colors(VirtualController& controller) {
    Colors colors;
    controller.command("dump");
    const auto line = controller.wait_for("pads ");
    if (!line) return colors;
    std::istringstream words(line->substr(5));
    for (std::string& color : colors) words >> color;
    return colors;
}

// The pads whose LED differs from the board, as "row,col LED≠board" for a message.
inline std::vector<std::string> disagreeing(const Colors& leds, const Colors& board) {
    std::vector<std::string> pads;
    for (int i = 0; i < GRID_SIZE * GRID_SIZE; ++i)
        if (leds[i] != board[i])
            pads.push_back(std::to_string(i / GRID_SIZE) + "," + std::to_string(i % GRID_SIZE) + " " + leds[i] +
                           "!=" + board[i]);
    return pads;
}

// Waits until the LEDs show the board, which must stay as it is meanwhile,
// and stay so a while longer: nothing late paints over it. The pads that
// disagree at the end.
inline std::vector<std::string> leds_settle_on_board(VirtualController& controller, const Shared& hub) {
    const Colors board = shown_colors(hub.board());
    Colors shown;
    eventually([&] { return (shown = led_colors(controller)) == board; }, std::chrono::seconds(10));
    if (shown == board) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shown = led_colors(controller);
    }
    return disagreeing(shown, board);
}

// A virtual controller, put in `slot`, that has said it is ready.
inline VirtualController& plug(std::unique_ptr<VirtualController>& slot, std::vector<std::string> args = {},
                               VirtualController::Kind kind = VirtualController::Kind::as_the_run_says) {
    slot = std::make_unique<VirtualController>(std::move(args), kind);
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
