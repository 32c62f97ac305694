/*
 * Checks the rules of an 8 by 8 board of coloured pads. A pad's PadMode decides what press(),
 * release() and set_lit() do to its lit state, and these calls return the positions whose state
 * changed. shown_color() combines colour, mode and lit state into what is displayed. Tests set up
 * a board, sometimes writing lit directly to reach states the calls would not produce, then
 * compare both the returned positions and the state left behind.
 */
#include "core/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace prismdeck {
namespace {

using Positions = std::vector<Position>;

// Positions not listed keep the default mode, Static, and colours stay black, so tests that use
// this helper look at lit states and returned positions only.
Board board_with(std::initializer_list<std::pair<Position, PadMode>> modes) {
    Board board;
    for (const auto& [p, mode] : modes) board.set_mode(p.row, p.col, mode);
    return board;
}

TEST(Board, DefaultBoardIgnoresPressesAndShowsBlack) {
    Board board;
    for (const Position& p : all_positions()) {
        EXPECT_TRUE(board.press(p.row, p.col).empty());
        EXPECT_TRUE(board.release(p.row, p.col).empty());
        EXPECT_EQ(board.shown_color(p.row, p.col), (Rgb{0, 0, 0}));
    }
    EXPECT_EQ(board, Board{});
}

// The steps of a case run in order on one board, so each expectation rests on the state the
// earlier steps left. A second press of a lit momentary or radio pad returns an empty list,
// because only changes are reported.
TEST(Board, PressAndReleaseFollowEachBehaviour) {
    struct Step {
        bool press;
        Positions changed;
        bool lit_after;
    };
    struct Case {
        const char* name;
        PadMode mode;
        std::vector<Step> steps;
    };
    const Position p{2, 3};
    const std::vector<Case> cases = {
        {"static", PadMode{}, {{true, {}, false}, {false, {}, false}}},
        {"momentary",
         PadMode::momentary(),
         {{true, {p}, true}, {true, {}, true}, {false, {p}, false}, {false, {}, false}}},
        {"toggle", PadMode::toggle(), {{true, {p}, true}, {false, {}, true}, {true, {p}, false}, {false, {}, false}}},
        {"radio alone", PadMode::radio(4), {{true, {p}, true}, {true, {}, true}, {false, {}, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board = board_with({{p, c.mode}});
        for (const Step& step : c.steps) {
            EXPECT_EQ(step.press ? board.press(p.row, p.col) : board.release(p.row, p.col), step.changed);
            EXPECT_EQ(board.lit[p.row][p.col], step.lit_after);
        }
    }
}

TEST(Board, RadioPressPutsOutTheGroupInRowMajorOrder) {
    Board board = board_with({{{0, 5}, PadMode::radio(2)}, {{3, 3}, PadMode::radio(2)}, {{6, 1}, PadMode::radio(2)}});
    // Written directly, so the group starts with a lit pad without a press having been made.
    board.lit[0][5] = true;

    // The pressed pad comes first, then the ones it put out: (6, 1) lights up and (0, 5) goes
    // dark.
    EXPECT_EQ(board.press(6, 1), (Positions{{6, 1}, {0, 5}}));
    EXPECT_EQ(board.press(6, 1), Positions{});
    EXPECT_TRUE(board.lit[6][1]);
    EXPECT_EQ(board.press(3, 3), (Positions{{3, 3}, {6, 1}}));
    EXPECT_FALSE(board.lit[0][5]);
    EXPECT_FALSE(board.lit[6][1]);
}

TEST(Board, RadioPressOnLitPadStillPutsOutOthersOfItsGroup) {
    // Two lit pads of one group can only come from outside the press rules
    // (e.g. direct edits); a press on either restores the invariant.
    Board board = board_with({{{1, 1}, PadMode::radio(0)}, {{7, 7}, PadMode::radio(0)}, {{0, 0}, PadMode::radio(0)}});
    board.lit[1][1] = board.lit[7][7] = board.lit[0][0] = true;
    // The pressed pad was lit already and so is not listed. The other two come by position, (0, 0)
    // before (7, 7), not in the order they were configured.
    EXPECT_EQ(board.press(1, 1), (Positions{{0, 0}, {7, 7}}));
}

TEST(Board, RadioGroupsAndOtherBehavioursDoNotMeet) {
    Board board = board_with({{{0, 0}, PadMode::radio(1)},
                              {{0, 1}, PadMode::radio(2)},
                              {{0, 2}, PadMode::toggle()},
                              {{0, 3}, PadMode::radio(2)}});
    board.lit[0][0] = board.lit[0][1] = board.lit[0][2] = true;

    // Only (0, 1) shares group 2 with the pressed pad, so the lit pads of group 1 and of the
    // toggle mode stay as they were.
    EXPECT_EQ(board.press(0, 3), (Positions{{0, 3}, {0, 1}}));
    EXPECT_TRUE(board.lit[0][0]);
    EXPECT_TRUE(board.lit[0][2]);
}

// Unlike press(), set_lit() is given the state wanted, so repeating a call changes nothing and
// returns an empty list.
TEST(Board, SetLitTakesTheStateByBehaviour) {
    Board board = board_with({{{0, 0}, PadMode::momentary()},
                              {{0, 1}, PadMode::toggle()},
                              {{1, 0}, PadMode::radio(4)},
                              {{1, 1}, PadMode::radio(4)}});
    EXPECT_EQ(board.set_lit(7, 7, true), Positions{}) << "a Static pad ignores it";
    EXPECT_FALSE(board.lit[7][7]);

    EXPECT_EQ(board.set_lit(0, 0, true), (Positions{{0, 0}}));
    EXPECT_EQ(board.set_lit(0, 0, true), Positions{}) << "only changes count";
    EXPECT_EQ(board.set_lit(0, 1, true), (Positions{{0, 1}}));
    EXPECT_EQ(board.set_lit(0, 1, true), Positions{}) << "a Toggle pad takes the state, it does not flip";
    EXPECT_EQ(board.set_lit(0, 1, false), (Positions{{0, 1}}));
    EXPECT_EQ(board.set_lit(0, 1, false), Positions{});

    EXPECT_EQ(board.set_lit(1, 1, true), (Positions{{1, 1}}));
    EXPECT_EQ(board.set_lit(1, 0, true), (Positions{{1, 0}, {1, 1}})) << "lighting a Radio pad is its press";
    EXPECT_EQ(board.set_lit(1, 0, false), (Positions{{1, 0}})) << "a group may be left with none lit";
    EXPECT_FALSE(board.lit[1][1]);
    // Row 8 is just past the last row, 7: the call is ignored and reports no change.
    EXPECT_EQ(board.set_lit(8, 0, true), Positions{});
}

TEST(Board, ShownColourIsFullWhenStaticOrLitAndDimmedOtherwise) {
    Board board;
    board.set_pad(0, 0, {{255, 0, 0}, PadMode::toggle()});
    // Unlit, the pad shows a fifth of its colour: 255 / 5 = 51.
    EXPECT_EQ(board.shown_color(0, 0), (Rgb{51, 0, 0}));
    board.press(0, 0);
    EXPECT_EQ(board.shown_color(0, 0), (Rgb{255, 0, 0}));
    board.press(0, 0);
    EXPECT_EQ(board.shown_color(0, 0), (Rgb{51, 0, 0}));

    board.set_pad(1, 1, {{10, 20, 30}, PadMode{}});
    EXPECT_EQ(board.shown_color(1, 1), (Rgb{10, 20, 30}));
    // The colour stays as stored; what changes is that an unlit momentary pad is dimmed where a
    // Static one is not, so 10, 20, 30 shows as 2, 4, 6.
    board.set_mode(1, 1, PadMode::momentary());
    EXPECT_EQ(board.shown_color(1, 1), (Rgb{2, 4, 6}));
}

// 13 / 5 = 2.6 gives 3 and 12 / 5 = 2.4 gives 2. A fifth of a whole number never ends in exactly
// one half, so what matters is which whole number is nearest.
TEST(Rgb, DimmedIsOneFifthRoundedHalfUp) {
    const std::vector<std::pair<int, int>> cases = {
        {255, 51}, {200, 40}, {100, 20}, {13, 3}, {12, 2}, {3, 1}, {2, 0}, {0, 0}};
    for (auto [in, out] : cases) {
        SCOPED_TRACE(in);
        const auto c = static_cast<std::uint8_t>(in);
        EXPECT_EQ((Rgb{c, c, c}.dimmed()), (Rgb{static_cast<std::uint8_t>(out), static_cast<std::uint8_t>(out),
                                                static_cast<std::uint8_t>(out)}));
    }
    // The single-precision rule c * 0.2, rounded half away from zero, for every value.
    for (int c = 0; c <= 255; ++c) {
        const auto expected = static_cast<std::uint8_t>(std::lround(static_cast<float>(c) * 0.2f));
        EXPECT_EQ(Rgb(static_cast<std::uint8_t>(c), 0, 0).dimmed().r, expected) << c;
    }
}

TEST(Board, ConfigurationChangesKeepTheInvariants) {
    Board board;
    board.set_pad(4, 4, {{255, 255, 255}, PadMode::toggle()});
    board.press(4, 4);
    board.set_color(4, 4, {1, 2, 3});
    EXPECT_TRUE(board.lit[4][4]) << "recolouring keeps a lit pad lit";
    // The pad was lit by the press above and kept that through the recolouring; changing the mode
    // is what clears it.
    board.set_mode(4, 4, PadMode::momentary());
    EXPECT_FALSE(board.lit[4][4]) << "a new behaviour starts unlit";

    board.set_pad(5, 5, {{}, PadMode::radio(3)});
    board.press(5, 5);
    // Joining does not disturb the group: (5, 5) stays lit, so there is still one lit pad at most.
    board.set_mode(6, 6, PadMode::radio(3));
    EXPECT_TRUE(board.lit[5][5]);
    EXPECT_FALSE(board.lit[6][6]) << "joining a group with a lit pad stays unlit";
}

TEST(Board, PositionsOutsideTheGridAreRejected) {
    Board board;
    // Gives (0, 0) a colour and mode of its own, so a bad position wrongly mapped onto it would
    // show up in the comparisons below.
    board.set_pad(0, 0, {{9, 9, 9}, PadMode::toggle()});
    const Board before = board;
    // -1 and 8 lie just outside the valid range 0 to 7, tried for row and column separately.
    for (const Position p : {Position{-1, 0}, Position{0, -1}, Position{8, 0}, Position{0, 8}, Position{100, 100}}) {
        SCOPED_TRACE(testing::Message() << p.row << "," << p.col);
        EXPECT_TRUE(board.press(p.row, p.col).empty());
        EXPECT_TRUE(board.release(p.row, p.col).empty());
        board.set_color(p.row, p.col, {1, 1, 1});
        board.set_mode(p.row, p.col, PadMode::toggle());
        board.set_pad(p.row, p.col, {{1, 1, 1}, PadMode::toggle()});
        EXPECT_EQ(board.pad(p.row, p.col), Pad{});
        EXPECT_EQ(board.shown_color(p.row, p.col), Rgb{});
    }
    EXPECT_EQ(board, before);
}

TEST(PadMode, MarkersAndEquality) {
    EXPECT_EQ(PadMode{}.marker(), std::nullopt);
    EXPECT_EQ(PadMode::momentary().marker(), "M");
    EXPECT_EQ(PadMode::toggle().marker(), "T");
    // The marker counts groups from one, so group 0 reads R1, and group 255 reads R256 instead of
    // wrapping round to R0.
    EXPECT_EQ(PadMode::radio(0).marker(), "R1");
    EXPECT_EQ(PadMode::radio(7).marker(), "R8");
    EXPECT_EQ(PadMode::radio(255).marker(), "R256");

    EXPECT_EQ(PadMode::radio(3), PadMode::radio(3));
    EXPECT_NE(PadMode::radio(3), PadMode::radio(4));
    EXPECT_NE(PadMode::radio(0), PadMode::toggle());
    EXPECT_EQ((PadMode{PadMode::Kind::Toggle, 9}), PadMode::toggle()) << "the group only counts for radio pads";
}

}  // namespace
}  // namespace prismdeck
