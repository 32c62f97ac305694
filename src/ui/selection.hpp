// Which pads the grid editor works on: the rules of clicks, shift-clicks,
// drags and the keyboard, without the window, so they can be tried alone.
#pragma once

#include <optional>
#include <vector>

#include "core/grid.hpp"

namespace prismdeck {

// The positions of the rectangle that `a` and `b` span, corners included,
// row by row from the top-left corner.
std::vector<Position> pad_range(Position a, Position b);

class Selection {
public:
    // A press on a pad: that pad alone becomes the selection and the anchor;
    // with `extend` (Shift held) and an anchor, the range from the anchor.
    void press(Position pad, bool extend);
    // The pointer dragged onto a pad with the button still down.
    void drag_to(Position pad);
    // An arrow key: one step from the pad last moved to, stopping at the
    // grid's edge. Alone it moves a one-pad selection (and the anchor);
    // with `extend` it grows or shrinks the range from the anchor. With
    // nothing selected the first arrow selects the top-left pad.
    void move(int rows, int cols, bool extend);
    void select_all();
    // Nothing selected and no anchor.
    void clear();
    // The selection becomes `pads`, as a paste leaves it; the anchor stays.
    void set(std::vector<Position> pads);

    const std::vector<Position>& pads() const { return pads_; }
    bool empty() const { return pads_.empty(); }
    bool contains(Position pad) const;
    const std::optional<Position>& anchor() const { return anchor_; }
    // The pad the panels show: the anchor, else the first selected pad.
    std::optional<Position> current() const;

private:
    std::optional<Position> anchor_;  // last pad pressed without extending the selection
    std::optional<Position> cursor_;  // the far corner of the last range, where arrows move from
    std::vector<Position> pads_;      // in selection order, no position twice
};

}  // namespace prismdeck
