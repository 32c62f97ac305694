// The controller's LEDs as the app's messages leave them.
//
// This is a reading of the controller's wire protocol of its own, not the
// app's src/core/led_button: an independent reading is what makes the
// virtual controller a witness in the tests, where a mistake in the app's
// encoding shows up instead of being decoded back by the same mistake.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace prismdeck::virtual_apc {

constexpr int GRID = 8;

// The LED address, and note, of the pad at board row `row` (0 the top row)
// and column `col` (0 the leftmost).
constexpr std::uint8_t pad_address(int row, int col) { return static_cast<std::uint8_t>((7 - row) * GRID + col); }
// The note of scene button `button`, 0 the top one, beside pad row 0.
constexpr std::uint8_t scene_address(int button) { return static_cast<std::uint8_t>(0x70 + button); }

struct LedState {
    std::array<std::uint32_t, 64> pads{};  // by LED address, 0xRRGGBB
    std::array<bool, 16> buttons{};        // track buttons 0x64..0x6B, then scene buttons 0x70..0x77

    bool operator==(const LedState&) const = default;
};

// Applies one message from the app. False, with the state untouched, for
// anything the stand-in does not model.
bool apply_message(LedState& state, std::span<const std::uint8_t> message);

}  // namespace prismdeck::virtual_apc
