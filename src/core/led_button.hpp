// The controller's message vocabulary: LED addresses, the exact bytes we send
// and the decoding of the notes it sends back. Pure data, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/grid.hpp"

namespace prismdeck::led_button {

using Bytes = std::vector<std::uint8_t>;

// Entry row * 8 + col belongs to board position (row, col); the controller
// numbers its pads from the bottom-left corner.
inline constexpr std::array<std::uint8_t, 64> LED_GRID = [] {
    std::array<std::uint8_t, 64> table{};
    for (int row = 0; row < GRID_SIZE; ++row)
        for (int col = 0; col < GRID_SIZE; ++col)
            table[row * GRID_SIZE + col] = static_cast<std::uint8_t>((7 - row) * 8 + col);
    return table;
}();
inline constexpr std::array<std::uint8_t, 8> LED_TRACK_BUTTONS{0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B};
inline constexpr std::array<std::uint8_t, 8> LED_SCENE_BUTTONS{0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77};
// The nine faders' control changes, the master fader last.
inline constexpr std::uint8_t FADER_FIRST = 0x30, FADER_LAST = 0x38;

struct LedUpdate {
    std::uint8_t address{}, r{}, g{}, b{};

    bool operator==(const LedUpdate&) const = default;
};

struct PadEvent {
    int row{}, col{};
    bool pressed{};

    bool operator==(const PadEvent&) const = default;
};

// Scene button 0 is the top one, beside pad row 0.
struct SceneEvent {
    int button{};
    bool pressed{};

    bool operator==(const SceneEvent&) const = default;
};

inline constexpr std::size_t MAX_RECORDS_PER_MESSAGE = 32;
inline constexpr std::array<std::uint8_t, 5> RGB_HEADER{0xF0, 0x47, 0x7F, 0x4F, 0x24};
inline constexpr std::array<std::uint8_t, 6> IDENTITY_REQUEST{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
inline constexpr std::uint8_t PAD_LED_STATUS = 0x96;     // note-on, channel 7
inline constexpr std::uint8_t BUTTON_LED_STATUS = 0x90;  // note-on, channel 1

constexpr std::uint8_t grid_address(int row, int col) noexcept {
    return LED_GRID[static_cast<std::size_t>(row * GRID_SIZE + col)];
}

// The pad an address names, or none for the buttons and anything above.
constexpr std::optional<Position> address_position(std::uint8_t address) noexcept {
    if (address >= 64) return std::nullopt;
    return Position{7 - address / 8, address % 8};
}

constexpr std::array<std::uint8_t, 3> pad_led_off(std::uint8_t address) noexcept {
    return {PAD_LED_STATUS, address, 0x00};
}

constexpr std::array<std::uint8_t, 3> button_led_off(std::uint8_t address) noexcept {
    return {BUTTON_LED_STATUS, address, 0x00};
}

// Scene button `button` (0 to 7, top to bottom) lit (velocity 1) or out.
constexpr std::array<std::uint8_t, 3> scene_led(int button, bool lit) noexcept {
    return {BUTTON_LED_STATUS, LED_SCENE_BUTTONS[static_cast<std::size_t>(button)], static_cast<std::uint8_t>(lit ? 0x01 : 0x00)};
}

// The 80 messages that put every pad and button LED out: the 64 pads in
// LED_GRID order, then the track buttons, then the scene buttons.
std::vector<std::array<std::uint8_t, 3>> led_reset_sequence();

// The record of one pad, with its shown colour; the position must be valid.
LedUpdate led_update(const Board& board, int row, int col) noexcept;

// One record per position, in the given order, each with the pad's shown colour.
std::vector<LedUpdate> led_updates(const Board& board, std::span<const Position> positions);

// The length of one RGB colour message of `records` records (1 to 32): the
// header, two length bytes, 8 bytes a record and the end byte.
constexpr std::size_t rgb_message_size(std::size_t records) noexcept { return RGB_HEADER.size() + 2 + 8 * records + 1; }

// Writes one RGB colour message of at most 32 records into `out` (cleared
// first). Returns the number of records consumed.
std::size_t encode_rgb_message(std::span<const LedUpdate> updates, Bytes& out);

// Every RGB colour message for the list, in order; none for an empty list.
std::vector<Bytes> encode_rgb(std::span<const LedUpdate> updates);

// Calls `send` with each RGB colour message in turn, reusing one buffer.
template <class Send>
void for_each_rgb_message(std::span<const LedUpdate> updates, Send&& send) {
    Bytes message;
    while (!updates.empty()) {
        updates = updates.subspan(encode_rgb_message(updates, message));
        send(std::span<const std::uint8_t>(message));
    }
}

// A note-on or note-off for one of the 64 pads; anything else is none.
std::optional<PadEvent> decode(std::span<const std::uint8_t> message) noexcept;

// A note-on or note-off for one of the eight scene buttons; anything else is none.
std::optional<SceneEvent> decode_scene(std::span<const std::uint8_t> message) noexcept;

// A fader moved (its control change on channel 1) or a track button pressed
// or released (its note-on or note-off on channel 1): the controls that are
// neither pads nor scene buttons.
bool is_fader_or_track_button(std::span<const std::uint8_t> message) noexcept;

}  // namespace prismdeck::led_button
