/*
 * Tracks a selection through an anchor and a moving cursor. Extending presses, drags and arrow
 * keys fill the rectangle between the two, while set replaces the pads alone and leaves both
 * corners where they were.
 */
#include "ui/selection.hpp"

#include <algorithm>
#include <utility>

namespace prismdeck {

std::vector<Position> pad_range(Position a, Position b) {
    std::vector<Position> range;
    // These bounds are references into a and b, which live for the whole call. Corners (2, 5) and
    // (4, 3) give rows 2 to 4 and columns 3 to 5, nine pads.
    const auto [top, bottom] = std::minmax(a.row, b.row);
    const auto [left, right] = std::minmax(a.col, b.col);
    for (int row = top; row <= bottom; ++row)
        for (int col = left; col <= right; ++col)
            range.push_back({row, col});
    return range;
}

void Selection::press(Position pad, bool extend) {
    if (!is_valid_position(pad.row, pad.col))
        return;
    if (extend && anchor_) {
        // The anchor stays, so the next extending press pivots on the same pad.
        pads_ = pad_range(*anchor_, pad);
    } else {
        anchor_ = pad;
        pads_ = {pad};
    }
    cursor_ = pad;
}

void Selection::drag_to(Position pad) {
    if (!anchor_ || !is_valid_position(pad.row, pad.col))
        return;
    pads_ = pad_range(*anchor_, pad);
    cursor_ = pad;
}

void Selection::move(int rows, int cols, bool extend) {
    if (!cursor_) {
        // The first arrow only places the selection; its direction is ignored.
        press(anchor_.value_or(Position{0, 0}), false);
        return;
    }
    const Position to{std::clamp(cursor_->row + rows, 0, GRID_SIZE - 1),
                      std::clamp(cursor_->col + cols, 0, GRID_SIZE - 1)};
    press(to, extend);
}

// From an anchor at (0, 0) the cursor lands in the opposite corner, so Shift+Up then drops the
// bottom row.
void Selection::select_all() {
    pads_ = all_positions();
    if (!anchor_)
        anchor_ = Position{0, 0};
    // Shift+arrows then shrink the range from the anchor.
    cursor_ = Position{anchor_->row == 0 ? GRID_SIZE - 1 : 0, anchor_->col == 0 ? GRID_SIZE - 1 : 0};
}

void Selection::clear() {
    pads_.clear();
    anchor_.reset();
    cursor_.reset();
}

void Selection::set(std::vector<Position> pads) {
    pads_ = std::move(pads);
}

bool Selection::contains(Position pad) const {
    return std::ranges::find(pads_, pad) != pads_.end();
}

std::optional<Position> Selection::current() const {
    if (anchor_)
        return anchor_;
    if (!pads_.empty())
        return pads_.front();
    return std::nullopt;
}

}  // namespace prismdeck
