#include "core/led_button.hpp"

#include <algorithm>

namespace prismdeck::led_button {

std::vector<std::array<std::uint8_t, 3>> led_reset_sequence() {
    std::vector<std::array<std::uint8_t, 3>> messages;
    messages.reserve(LED_GRID.size() + LED_TRACK_BUTTONS.size() + LED_SCENE_BUTTONS.size());
    for (std::uint8_t address : LED_GRID) messages.push_back(pad_led_off(address));
    for (std::uint8_t address : LED_TRACK_BUTTONS) messages.push_back(button_led_off(address));
    for (std::uint8_t address : LED_SCENE_BUTTONS) messages.push_back(button_led_off(address));
    return messages;
}

LedUpdate led_update(const Board& board, int row, int col) noexcept {
    const Rgb color = board.shown_color(row, col);
    return {grid_address(row, col), color.r, color.g, color.b};
}

std::vector<LedUpdate> led_updates(const Board& board, std::span<const Position> positions) {
    std::vector<LedUpdate> updates;
    updates.reserve(positions.size());
    for (const Position& p : positions) {
        // Positions outside the grid are dropped here because grid_address indexes its table
        // without a check.
        if (is_valid_position(p.row, p.col)) updates.push_back(led_update(board, p.row, p.col));
    }
    return updates;
}

std::size_t encode_rgb_message(std::span<const LedUpdate> updates, Bytes& out) {
    out.clear();
    // Callers loop by cutting the returned count off the front of their list: 40 updates go as 32,
    // then 8. Zero comes back for an empty list alone, otherwise such a loop would never end.
    const std::size_t n = std::min(updates.size(), MAX_RECORDS_PER_MESSAGE);
    if (n == 0) return 0;
    const std::size_t length = n * 8;
    out.reserve(RGB_HEADER.size() + 2 + length + 1);
    out.assign(RGB_HEADER.begin(), RGB_HEADER.end());
    // The payload length is sent as two 7-bit halves, high one first: 32 records make 256 bytes,
    // sent as 2 and 0.
    out.push_back(static_cast<std::uint8_t>(length >> 7));
    out.push_back(static_cast<std::uint8_t>(length & 0x7F));
    // Each channel is split into its top bit and its lower seven bits, so the
    // full 8-bit value survives the 7-bit sysex payload.
    for (const LedUpdate& u : updates.first(n)) {
        // A channel of 200 goes out as 1 and 72, since 128 + 72 = 200.
        out.insert(out.end(), {u.address, u.address,
                               static_cast<std::uint8_t>(u.r >> 7), static_cast<std::uint8_t>(u.r & 0x7F),
                               static_cast<std::uint8_t>(u.g >> 7), static_cast<std::uint8_t>(u.g & 0x7F),
                               static_cast<std::uint8_t>(u.b >> 7), static_cast<std::uint8_t>(u.b & 0x7F)});
    }
    out.push_back(0xF7);
    return n;
}

std::vector<Bytes> encode_rgb(std::span<const LedUpdate> updates) {
    std::vector<Bytes> messages;
    // Each message is copied because the buffer behind the span is overwritten by the next one.
    for_each_rgb_message(updates, [&](std::span<const std::uint8_t> m) { messages.emplace_back(m.begin(), m.end()); });
    return messages;
}

namespace {

// Whether a message is a note-on or note-off, on any channel, and if so
// whether it presses: a note-on of velocity 0 is a release.
std::optional<bool> note_pressed(std::span<const std::uint8_t> message) noexcept {
    // Both decoders read the note number at index 1 without a size check of their own, relying on
    // this one.
    if (message.size() < 3) return std::nullopt;
    switch (message[0] & 0xF0) {
    case 0x80: return false;
    case 0x90: return message[2] != 0;
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<SceneEvent> decode_scene(std::span<const std::uint8_t> message) noexcept {
    const auto pressed = note_pressed(message);
    // The button table is contiguous and ascending, so its ends bound the range and subtraction
    // gives the index: note 0x72 is button 2.
    if (!pressed || message[1] < LED_SCENE_BUTTONS.front() || message[1] > LED_SCENE_BUTTONS.back()) return std::nullopt;
    return SceneEvent{message[1] - LED_SCENE_BUTTONS.front(), *pressed};
}

bool is_fader_or_track_button(std::span<const std::uint8_t> message) noexcept {
    if (message.size() != 3 || message[1] > 0x7F || message[2] > 0x7F) return false;
    if (message[0] == 0xB0) return message[1] >= FADER_FIRST && message[1] <= FADER_LAST;
    if (message[0] != 0x90 && message[0] != 0x80) return false;
    return message[1] >= LED_TRACK_BUTTONS.front() && message[1] <= LED_TRACK_BUTTONS.back();
}

std::optional<PadEvent> decode(std::span<const std::uint8_t> message) noexcept {
    const auto note = note_pressed(message);
    if (!note) return std::nullopt;
    const bool pressed = *note;
    // Rows flip on the way in, as addresses count from the bottom: note 0 is row 7, column 0, and
    // note 63 is row 0, column 7.
    const auto position = address_position(message[1]);
    if (!position) return std::nullopt;
    return PadEvent{position->row, position->col, pressed};
}

}  // namespace prismdeck::led_button
