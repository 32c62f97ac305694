// The grid editor's selection rules, without the window.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/selection.hpp"

namespace prismdeck {
namespace {

using ::testing::ElementsAreArray;

// Replays short scripts of user input against a fresh Selection and compares the pads and anchor
// it ends with to a table of expected results. Small helpers build the acts, and block builds the
// expected rectangles. The test loop turns each act into one Selection call, in script order, so
// later acts depend on the state that earlier ones left. No window or event is involved.
std::vector<Position> block(int top, int left, int bottom, int right) {
    std::vector<Position> positions;
    // Both bounds are inclusive and rows are the outer loop, so block(2, 1, 4, 3) gives nine pads
    // from {2, 1} to {4, 3}, row by row. The order matters because the final match is ordered.
    // Swapped corners would give an empty list, so pass the top-left one first.
    for (int row = top; row <= bottom; ++row)
        for (int col = left; col <= right; ++col)
            positions.push_back({row, col});
    return positions;
}

// One thing a person does: a press (Shift with `extend`), a drag onto a
// pad, an arrow (Shift with `extend`), Ctrl+A or Escape.
struct Act {
    enum class Kind { Press, Drag, Arrow, All, Escape } kind;
    // For an arrow this is a row and column offset, not a pad, so {-1, 0} means one row up.
    Position at{};  // the pad pressed or dragged onto; the arrow's step
    bool extend = false;
};
Act press(int row, int col, bool shift = false) { return {Act::Kind::Press, {row, col}, shift}; }
Act drag(int row, int col) { return {Act::Kind::Drag, {row, col}}; }
Act up(bool shift = false) { return {Act::Kind::Arrow, {-1, 0}, shift}; }
Act down(bool shift = false) { return {Act::Kind::Arrow, {1, 0}, shift}; }
Act left(bool shift = false) { return {Act::Kind::Arrow, {0, -1}, shift}; }
Act right(bool shift = false) { return {Act::Kind::Arrow, {0, 1}, shift}; }
// Select-all and Escape carry no position or Shift; the switch reads neither field for them.
const Act ALL{Act::Kind::All};
const Act ESCAPE{Act::Kind::Escape};

TEST(SelectionTest, ClicksDragsArrowsSelectAllAndEscape) {
    struct Case {
        const char* name;
        std::vector<Act> acts;
        std::vector<Position> pads;
        // std::nullopt expects no anchor at all, which differs from an anchor at {0, 0}.
        std::optional<Position> anchor;
    };
    // In the case that shrinks past the anchor, the moving corner starts at column 2 and goes to
    // 3, 2, then 1. The range ends as columns 1 to 2 while the anchor stays at {2, 2}, now its
    // right end.
    const Case cases[] = {
        {"a press selects one pad and anchors", {press(2, 3)}, {{2, 3}}, Position{2, 3}},
        {"shift-press: the range from the anchor, row by row", {press(2, 3), press(4, 1, true)}, block(2, 1, 4, 3),
         Position{2, 3}},
        {"shift-press without an anchor is a press", {press(4, 1, true)}, {{4, 1}}, Position{4, 1}},
        {"a drag spans from the anchor", {press(1, 1), drag(5, 5), drag(6, 7)}, block(1, 1, 6, 7), Position{1, 1}},
        {"the first arrow selects the top-left pad", {right()}, {{0, 0}}, Position{0, 0}},
        {"an arrow moves a one-pad selection", {press(3, 3), right(), down(), down()}, {{5, 4}}, Position{5, 4}},
        {"arrows stop at the top-left edges", {press(0, 1), up(), left(), left(), up()}, {{0, 0}}, Position{0, 0}},
        {"arrows stop at the bottom-right edges", {press(7, 6), down(), right(), right()}, {{7, 7}}, Position{7, 7}},
        {"an arrow after a range moves on from its far corner", {press(2, 2), press(3, 4, true), right()}, {{3, 5}},
         Position{3, 5}},
        {"shift+arrows extend from the anchor", {press(2, 2), right(true), down(true), down(true)}, block(2, 2, 4, 3),
         Position{2, 2}},
        {"shift+arrows shrink back past the anchor", {press(2, 2), right(true), left(true), left(true)},
         block(2, 1, 2, 2), Position{2, 2}},
        {"shift+arrow goes on from a shift-click", {press(1, 1), press(2, 2, true), down(true)}, block(1, 1, 3, 2),
         Position{1, 1}},
        {"shift+arrows stop at the edge", {press(6, 6), down(true), down(true), down(true)}, block(6, 6, 7, 6),
         Position{6, 6}},
        {"Ctrl+A selects all 64 pads", {press(5, 5), ALL}, block(0, 0, 7, 7), Position{5, 5}},
        {"Ctrl+A with nothing selected", {ALL}, block(0, 0, 7, 7), Position{0, 0}},
        {"shift+arrow after Ctrl+A shrinks from the corner", {ALL, up(true)}, block(0, 0, 6, 7), Position{0, 0}},
        {"Escape clears the selection and the anchor", {press(2, 2), press(4, 4, true), ESCAPE}, {}, std::nullopt},
        {"an arrow after Escape starts again at the top-left", {press(4, 4), ESCAPE, down()}, {{0, 0}},
         Position{0, 0}},
        {"a press off the grid changes nothing", {press(1, 1), press(8, 0), press(-1, 3, true)}, {{1, 1}},
         Position{1, 1}},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure below, since all cases share the same two checks.
        SCOPED_TRACE(c.name);
        Selection selection;
        // Only the state after the last act is checked, so a wrong step that later acts undo goes
        // unnoticed.
        for (const Act& act : c.acts) {
            switch (act.kind) {
                case Act::Kind::Press: selection.press(act.at, act.extend); break;
                case Act::Kind::Drag: selection.drag_to(act.at); break;
                case Act::Kind::Arrow: selection.move(act.at.row, act.at.col, act.extend); break;
                case Act::Kind::All: selection.select_all(); break;
                case Act::Kind::Escape: selection.clear(); break;
            }
        }
        // Compares in order as well as by content, so the pads must come row by row even when a
        // range was extended up or left from its anchor.
        EXPECT_THAT(selection.pads(), ElementsAreArray(c.pads));
        EXPECT_EQ(selection.anchor(), c.anchor);
    }
}

}  // namespace
}  // namespace prismdeck
