// The pad board: colours, behaviours and live on/off state of the 64 pads,
// the press and release rules, and the colour each pad shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace prismdeck {

inline constexpr int GRID_SIZE = 8;

struct Rgb {
    std::uint8_t r{}, g{}, b{};

    // One fifth of the brightness, rounded half up: what an unlit stateful
    // pad shows so the user still sees which colour it will light up in.
    constexpr Rgb dimmed() const noexcept {
        auto fifth = [](std::uint8_t c) { return static_cast<std::uint8_t>((c + 2) / 5); };
        return {fifth(r), fifth(g), fifth(b)};
    }

    bool operator==(const Rgb&) const = default;
};

struct PadMode {
    enum class Kind : std::uint8_t { Static, Momentary, Toggle, Radio };

    Kind kind = Kind::Static;
    std::uint8_t group = 0;  // the radio group, stored from 0; unused otherwise

    static constexpr PadMode momentary() noexcept { return {Kind::Momentary, 0}; }
    static constexpr PadMode toggle() noexcept { return {Kind::Toggle, 0}; }
    static constexpr PadMode radio(std::uint8_t group) noexcept { return {Kind::Radio, group}; }

    constexpr bool is_static() const noexcept { return kind == Kind::Static; }
    constexpr bool is_radio() const noexcept { return kind == Kind::Radio; }

    // The short label the grid editor draws on a pad: none, "M", "T", "R<g+1>".
    std::optional<std::string> marker() const;

    // The group only counts for radio pads.
    constexpr bool operator==(const PadMode& other) const noexcept {
        return kind == other.kind && (kind != Kind::Radio || group == other.group);
    }
};

struct Pad {
    Rgb color;
    PadMode mode;

    bool operator==(const Pad&) const = default;
};

struct Position {
    int row{}, col{};

    bool operator==(const Position&) const = default;
};

constexpr bool is_valid_position(int row, int col) noexcept {
    return row >= 0 && row < GRID_SIZE && col >= 0 && col < GRID_SIZE;
}

// Row 0 is the top row, column 0 the leftmost. A position outside the grid is
// rejected by every operation without touching the board.
struct Board {
    std::array<std::array<Pad, GRID_SIZE>, GRID_SIZE> pads{};
    std::array<std::array<bool, GRID_SIZE>, GRID_SIZE> lit{};

    // Positions whose lit state changed, pressed pad first, then any radio
    // pads it put out in row-major order.
    std::vector<Position> press(int row, int col);
    std::vector<Position> release(int row, int col);
    // A lit state set from outside (another program's feedback), by the
    // pad's behaviour: a Static pad stays as it is; any other pad takes the
    // state, and lighting a Radio pad puts out the others of its group as a
    // press does. The positions whose lit state changed, the pad first.
    std::vector<Position> set_lit(int row, int col, bool on);

    Pad pad(int row, int col) const noexcept;
    Rgb shown_color(int row, int col) const noexcept;

    void set_color(int row, int col, Rgb color) noexcept;
    void set_mode(int row, int col, PadMode mode) noexcept;
    void set_pad(int row, int col, Pad pad) noexcept;

    bool operator==(const Board&) const = default;
};

// All 64 positions, row by row from the top-left pad.
std::vector<Position> all_positions();

}  // namespace prismdeck
