/*
 * Turns presses, releases and outside state changes into lit flags, and derives from those flags
 * the colour a pad shows. Calls that change a flag by these rules return just the positions that
 * flipped, the addressed pad first, so a caller can redraw those alone. The setters for colour,
 * mode and whole pads return nothing, so their caller must know itself what to redraw. Nothing
 * here locks, so threads sharing a board must take turns.
 */
#include "core/grid.hpp"

namespace prismdeck {

std::optional<std::string> PadMode::marker() const {
    switch (kind) {
    case Kind::Static: return std::nullopt;
    case Kind::Momentary: return "M";
    case Kind::Toggle: return "T";
    case Kind::Radio: {
        std::string text = "R";
        text += std::to_string(int{group} + 1);
        return text;
    }
    }
    return std::nullopt;
}

std::vector<Position> Board::press(int row, int col) {
    if (!is_valid_position(row, col)) return {};
    const PadMode mode = pads[row][col].mode;
    bool& on = lit[row][col];
    switch (mode.kind) {
    case PadMode::Kind::Static:
        return {};
    case PadMode::Kind::Momentary:
        // A second press with no release between changes nothing, so nothing is reported.
        if (on) return {};
        on = true;
        return {{row, col}};
    case PadMode::Kind::Toggle:
        on = !on;
        return {{row, col}};
    case PadMode::Kind::Radio: {
        std::vector<Position> changed;
        if (!on) {
            on = true;
            changed.push_back({row, col});
        }
        // Pressing the lit pad of a group never puts it out, but the scan
        // still runs so the group ends with exactly this pad lit.
        for (int r = 0; r < GRID_SIZE; ++r) {
            for (int c = 0; c < GRID_SIZE; ++c) {
                // Modes compare equal for Radio pads only when the group matches too, so other
                // groups stay lit. With (0, 5) lit in the same group, pressing (2, 3) returns (2,
                // 3), then (0, 5).
                if ((r == row && c == col) || !lit[r][c] || pads[r][c].mode != mode) continue;
                lit[r][c] = false;
                changed.push_back({r, c});
            }
        }
        return changed;
    }
    }
    return {};
}

std::vector<Position> Board::release(int row, int col) {
    if (!is_valid_position(row, col)) return {};
    // Toggle and Radio pads keep their state when let go.
    if (pads[row][col].mode.kind != PadMode::Kind::Momentary || !lit[row][col]) return {};
    lit[row][col] = false;
    return {{row, col}};
}

std::vector<Position> Board::set_lit(int row, int col, bool on) {
    if (!is_valid_position(row, col)) return {};
    const PadMode mode = pads[row][col].mode;
    if (mode.is_static()) return {};
    // Lighting a Radio pad is its press; every other change is the state itself.
    if (on && mode.is_radio()) return press(row, col);
    // Putting out a Radio pad also ends up here and may leave its group with none lit.
    if (lit[row][col] == on) return {};
    lit[row][col] = on;
    return {{row, col}};
}

Pad Board::pad(int row, int col) const noexcept {
    if (!is_valid_position(row, col)) return {};
    return pads[row][col];
}

Rgb Board::shown_color(int row, int col) const noexcept {
    if (!is_valid_position(row, col)) return {};
    const Pad& p = pads[row][col];
    // An unlit Toggle pad of red 255 shows (255 + 2) / 5 = 51.
    return p.mode.is_static() || lit[row][col] ? p.color : p.color.dimmed();
}

void Board::set_color(int row, int col, Rgb color) noexcept {
    if (!is_valid_position(row, col)) return;
    pads[row][col].color = color;
}

void Board::set_mode(int row, int col, PadMode mode) noexcept {
    if (!is_valid_position(row, col)) return;
    pads[row][col].mode = mode;
    // A flag kept from the old mode could give a radio group a second lit pad.
    lit[row][col] = false;
}

void Board::set_pad(int row, int col, Pad pad) noexcept {
    if (!is_valid_position(row, col)) return;
    pads[row][col] = pad;
    lit[row][col] = false;
}

std::vector<Position> all_positions() {
    std::vector<Position> positions;
    positions.reserve(GRID_SIZE * GRID_SIZE);
    for (int row = 0; row < GRID_SIZE; ++row)
        for (int col = 0; col < GRID_SIZE; ++col) positions.push_back({row, col});
    return positions;
}

}  // namespace prismdeck
