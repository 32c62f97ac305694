// The window frame and the pad grid editor, driven headless (app_frames.hpp).
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app_frames.hpp"
#include "process.hpp"

namespace prismdeck {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// RED and BLUE share no lit channel, so a swapped or mixed-up pad shows at once in a comparison,
// and as clipboard text they read #FF0000 and #0000FF.
constexpr Rgb RED{255, 0, 0};
constexpr Rgb BLUE{0, 0, 255};

using AppTest = AppFrames;

// The expected lists are in reading order, not in order of clicking: a press at (2, 3) and a
// shift-press at (4, 1) give rows 2 to 4 by columns 1 to 3, nine pads starting at (2, 1). The
// anchor stays at (2, 3), though it is neither first nor last in the list.
TEST_F(AppTest, PressSelectsAndAnchorsShiftPressSelectsTheRangeRowByRow) {
    struct Case {
        const char* name;
        std::optional<Position> first;  // plain press before the shift-press
        Position shift_pressed;
        std::vector<Position> selection;
        Position anchor;
    };
    const Case cases[] = {
        {"range from the anchor", Position{2, 3}, {4, 1}, block(2, 1, 4, 3), {2, 3}},
        {"no anchor yet: a plain press", std::nullopt, {4, 1}, {{4, 1}}, {4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own open(): the second expects no anchor, which holds only if the
        // first case's selection is gone.
        App& app = open();
        if (c.first) {
            click(*c.first);
            EXPECT_EQ(app.selection.anchor(), c.first);
            EXPECT_THAT(app.selection.pads(), ElementsAre(*c.first));
        }
        click(c.shift_pressed, true);
        EXPECT_THAT(app.selection.pads(), ElementsAreArray(c.selection));
        EXPECT_EQ(app.selection.anchor(), c.anchor);
    }
}

// The check sits between press and release on purpose. A selection made on button-up would pass
// the tests that use whole clicks but fail here.
TEST_F(AppTest, SelectionTakesEffectWhenTheButtonGoesDown) {
    App& app = open();
    press_at(pad_center({6, 2}));
    EXPECT_THAT(app.selection.pads(), ElementsAre(Position{6, 2}));
    release();
}

// A drag spans the rectangle between the anchor and the pad now under the pointer, worked out
// afresh on each move. It can therefore shrink or flip to the other side of the anchor, and pads
// passed on the way do not stay selected.
TEST_F(AppTest, DragSelectsFromTheAnchorLeavesTheGridAndComesBack) {
    App& app = open();
    const GridGeometry grid = app.grid_geometry();
    press_at(pad_center({5, 5}));
    move_to(pad_center({3, 3}));
    move_to(pad_center({1, 1}));
    EXPECT_THAT(app.selection.pads(), ElementsAreArray(block(1, 1, 5, 5)));

    // Outside the pads nothing changes, wherever the pointer goes.
    move_to({grid.left - 10, pad_center({7, 7}).y});
    // Eight pad heights and the seven 6-point gaps between them reach the bottom edge of the grid;
    // 30 more points are clearly below it, under column 6.
    move_to({pad_center({0, 6}).x, grid.top + 8 * grid.pad_height + 7 * 6 + 30});
    EXPECT_THAT(app.selection.pads(), ElementsAreArray(block(1, 1, 5, 5)));

    // Back inside with the button still down, the drag goes on from (5, 5): rows 5 to 6 by columns
    // 5 to 7, with nothing left of the earlier 25 pads.
    move_to(pad_center({6, 7}));
    EXPECT_THAT(app.selection.pads(), ElementsAreArray(block(5, 5, 6, 7)));
    release();
    EXPECT_EQ(app.selection.anchor(), (Position{5, 5}));
    EXPECT_THAT(app.selection.pads(), ElementsAreArray(block(5, 5, 6, 7)));
}

TEST_F(AppTest, APointInTheGapCountsAsThePadLeftOfOrAboveIt) {
    struct Case {
        const char* name;
        float dx, dy;  // from pad (0, 0)'s top-left corner, in pad sizes plus points
        Position pressed;
    };
    // One window serves all the cases, because a plain press replaces the previous selection.
    App& app = open();
    const GridGeometry grid = app.grid_geometry();
    // The gap is 6 points wide, so offsets 3 and 5.5 past the pad's edge still belong to (0, 0),
    // while 7 is already one point into (0, 1).
    const Case cases[] = {
        {"gap right of (0, 0)", grid.pad_width + 3, grid.pad_height / 2, {0, 0}},
        {"gap below (0, 0)", grid.pad_width / 2, grid.pad_height + 3, {0, 0}},
        {"corner gap of (0, 0)", grid.pad_width + 5.5f, grid.pad_height + 5.5f, {0, 0}},
        // ImGui rounds the pointer down to whole points.
        {"just inside (0, 1)", grid.pad_width + 7, grid.pad_height / 2, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        press_at({grid.left + c.dx, grid.top + c.dy});
        release();
        EXPECT_THAT(app.selection.pads(), ElementsAre(c.pressed));
    }
}

// Text order follows the grid and not the direction of the selection: anchoring at (0, 1) and
// shift-pressing (0, 0) still gives red before blue. In hex, 200, 100, 50 is C8, 64, 32.
TEST_F(AppTest, CopyPutsTheStoredColoursOnTheClipboardInSelectionOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<Position, Pad>> pads;
        Position press, shift_press;
        std::string text;
        std::string status;
    };
    const Case cases[] = {
        {"two pads", {{{0, 0}, {RED, {}}}, {{0, 1}, {BLUE, {}}}}, {0, 0}, {0, 1}, "#FF0000 #0000FF",
         "Copied 2 pads"},
        {"selected leftwards", {{{0, 0}, {RED, {}}}, {{0, 1}, {BLUE, {}}}}, {0, 1}, {0, 0}, "#FF0000 #0000FF",
         "Copied 2 pads"},
        // An unlit toggle pad shows a fifth of its colour; the copy is the colour itself.
        {"one unlit toggle pad", {{{4, 4}, {{200, 100, 50}, PadMode::toggle()}}}, {4, 4}, {4, 4}, "#C86432",
         "Copied 1 pads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paint(c.pads);
        App& app = open();
        click(c.press);
        // In the last case this hits the same pad as the press before it, so the range is that
        // single pad.
        click(c.shift_press, true);
        key(ImGuiKey_C, true);
        EXPECT_EQ(window_.clipboard, c.text);
        EXPECT_STREQ(app.status_line(), c.status.c_str());
    }
}

// Each copied pad is stored relative to the anchor, so the anchor's own pad lands exactly on the
// paste target. With anchor (3, 3), pad (1, 1) gets offsets 1 - 3 = -2 in both directions.
TEST_F(AppTest, CopyTakesOffsetsFromTheAnchorAndPasteDropsWhatFallsOffTheGrid) {
    paint({{{3, 3}, {RED, PadMode::radio(2)}}});
    App& app = open();
    click({3, 3});
    click({1, 1}, true);
    key(ImGuiKey_C, true);
    ASSERT_EQ(app.clipboard.size(), 9u);
    EXPECT_EQ(app.clipboard.front().row_offset, -2);
    EXPECT_EQ(app.clipboard.front().col_offset, -2);
    EXPECT_EQ(app.clipboard.back().row_offset, 0);
    EXPECT_EQ(app.clipboard.back().col_offset, 0);

    // Pasting at (0, 0) sends the eight pads with a negative offset to row or column -1 or -2,
    // where they are dropped. Only the anchor's red radio pad lands, so it alone is selected and
    // (0, 1) keeps its default.
    click({0, 0});
    key(ImGuiKey_V, true);
    EXPECT_THAT(app.selection.pads(), ElementsAre(Position{0, 0}));
    EXPECT_EQ(shared_->board().pad(0, 0), (Pad{RED, PadMode::radio(2)}));
    EXPECT_EQ(shared_->board().pad(0, 1), Pad{});
}

// With the target at (7, 7), pad a lands there, while b, c and d would need column 8 or row 8 and
// are dropped. At (6, 6) all four fit, and the new selection lists them row by row.
TEST_F(AppTest, PasteOfABlockIsClippedAtTheGridsEdge) {
    const Pad a{RED, PadMode::toggle()};
    const Pad b{BLUE, PadMode::momentary()};
    const Pad c{{0, 255, 0}, {}};
    const Pad d{{9, 9, 9}, PadMode::radio(0)};
    struct Case {
        const char* name;
        Position target;
        std::vector<Position> selection;
        std::vector<Pad> pads;  // at the selected positions after the paste
    };
    const Case cases[] = {
        {"corner", {7, 7}, {{7, 7}}, {a}},
        {"fits", {6, 6}, block(6, 6, 7, 7), {a, b, c, d}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // A fresh hub for each case keeps pads pasted in the previous one off the board. It has to
        // come before paint() and open(), so that both work on the new hub.
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        paint({{{0, 0}, a}, {{0, 1}, b}, {{1, 0}, c}, {{1, 1}, d}});
        App& app = open();
        // Lit pads in the source: a paste never carries the lit state over.
        shared_->pad_input(0, 0, true);
        click({0, 0});
        click({1, 1}, true);
        key(ImGuiKey_C, true);
        // Taken after the copy, so it holds the copy's message; the paste must leave exactly this
        // value in place.
        const std::optional<std::string> status = app.status;
        click(cs.target);
        key(ImGuiKey_V, true);

        EXPECT_THAT(app.selection.pads(), ElementsAreArray(cs.selection));
        EXPECT_EQ(app.selection.anchor(), cs.target);
        EXPECT_EQ(app.status, status) << "paste sets no message";
        // One snapshot for the whole loop, so colours, behaviours and lit states are all compared
        // at the same moment.
        const Board board = shared_->board();
        for (std::size_t i = 0; i < cs.selection.size(); ++i) {
            const auto [row, col] = cs.selection[i];
            EXPECT_EQ(board.pad(row, col), cs.pads[i]);
            EXPECT_FALSE(board.lit[row][col]);
        }
        EXPECT_EQ(app.board, board) << "the window's copy follows the hub";
    }
}

// A paste that lands moves the selection to the pasted pads, so an unchanged two-by-two selection
// shows, together with the unchanged board, that the key did nothing.
TEST_F(AppTest, PasteWithAnEmptyClipboardChangesNothing) {
    App& app = open();
    click({2, 2});
    click({3, 3}, true);
    const Board before = shared_->board();
    key(ImGuiKey_V, true);
    EXPECT_THAT(app.selection.pads(), ElementsAreArray(block(2, 2, 3, 3)));
    EXPECT_EQ(shared_->board(), before);
}

// Clearing sets the colour to black and touches nothing else: mode, lit state, selection and
// anchor all survive. Pad (0, 3) lies just outside the range and must keep its blue.
TEST_F(AppTest, DeleteAndBackspaceClearTheSelectedColoursAndKeepBehaviours) {
    for (const ImGuiKey clear_key : {ImGuiKey_Delete, ImGuiKey_Backspace}) {
        SCOPED_TRACE(clear_key == ImGuiKey_Delete ? "Delete" : "Backspace");
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        paint({{{0, 0}, {RED, PadMode::toggle()}}, {{0, 1}, {BLUE, {}}}, {{0, 2}, {RED, PadMode::radio(3)}},
               {{0, 3}, {BLUE, {}}}});
        App& app = open();
        // Pressing the toggle pad lights it before the clear, so there is a lit state that could
        // get lost.
        shared_->pad_input(0, 0, true);
        click({0, 0});
        click({0, 2}, true);
        key(clear_key);

        const Board board = shared_->board();
        EXPECT_EQ(board.pad(0, 0), (Pad{{0, 0, 0}, PadMode::toggle()}));
        EXPECT_TRUE(board.lit[0][0]) << "lit states stay";
        EXPECT_EQ(board.pad(0, 1), (Pad{{0, 0, 0}, {}}));
        EXPECT_EQ(board.pad(0, 2), (Pad{{0, 0, 0}, PadMode::radio(3)}));
        EXPECT_EQ(board.pad(0, 3), (Pad{BLUE, {}}));
        EXPECT_STREQ(app.status_line(), "Cleared 3 pads");
        EXPECT_THAT(app.selection.pads(), ElementsAreArray(block(0, 0, 0, 2)));
        EXPECT_EQ(app.selection.anchor(), (Position{0, 0}));
    }
}

TEST_F(AppTest, KeysGoToATextFieldThatHoldsTheKeyboard) {
    paint({{{0, 0}, {RED, {}}}});
    std::string field = "abc";
    ImVec2 field_point{};
    // The lambda outlives this statement and runs while frames are drawn, so it captures by
    // reference: field and field_point must live as long as frames are run.
    extra_ui_ = [&] {
        ImGui::SetNextWindowPos({300, 700});
        ImGui::SetNextWindowSize({300, 60});
        ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoDecoration);
        char buffer[64] = {};
        // std::string::copy writes no terminator. The zeroed buffer and the one byte held back
        // supply it, which InputText relies on.
        field.copy(buffer, sizeof buffer - 1);
        if (ImGui::InputText("##name", buffer, sizeof buffer))
            field = buffer;
        // Five points in from the right edge is past the short text, so a click there puts the
        // caret behind "abc". The point is known only once a frame has drawn the field.
        field_point = {ImGui::GetItemRectMax().x - 5, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2};
        ImGui::End();
    };
    open();
    frame();
    // Selecting the red pad first gives the editing keys something to change if they reached the
    // grid in spite of the focused field.
    click({0, 0});
    press_at(field_point);
    release();
    // The field's text goes in as a function because it changes from frame to frame; a plain
    // string would be a stale copy.
    expect_editing_keys_go_to_the_field([&] { return field; }, {RED, {}});
}

TEST_F(AppTest, TheHintShowsUntilTheFirstMessage) {
    App& app = open();
    EXPECT_STREQ(app.status_line(), HINT_TEXT);
    EXPECT_THAT(app.status_line(), ::testing::HasSubstr("Ctrl+C / Ctrl+V to copy pads"));
    key(ImGuiKey_C, true);  // nothing selected: no message
    EXPECT_STREQ(app.status_line(), HINT_TEXT);
    click({1, 1});
    key(ImGuiKey_Delete);
    EXPECT_STREQ(app.status_line(), "Cleared 1 pads");
    click({1, 2});
    key(ImGuiKey_V, true);  // empty clipboard: nothing happens, the message stays
    EXPECT_STREQ(app.status_line(), "Cleared 1 pads");
}

// Closing hides the window while a status bar shows the tray; otherwise it
// asks to quit, as every other way out does, and the loop ends a frame later.
TEST_F(AppTest, ClosingHidesTheWindowOnlyWhileAHostShowsTheTray) {
    struct Case {
        const char* name;
        bool tray;
        bool hosted;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"with tray", true, true, {"cancel_close", "hide"}},
        {"without tray", false, false, {"cancel_close", "quit"}},
        {"a tray no status bar shows (yet, or any more)", true, false, {"cancel_close", "quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_ = FakeWindow{};
        App& app = open(c.tray);
        tray_icon_.shown = c.hosted;
        EXPECT_EQ(app.tray.has_value(), c.tray);
        window_.close = true;
        frame();
        frame();
        EXPECT_EQ(window_.calls, c.calls);
        EXPECT_FALSE(window_.close);
    }
}

// The status bar went away (a panel restart, log-out): the hidden window
// comes back, but the keyboard stays where the person is typing. A user's
// action (Show Window, a second launch) does ask for the focus, with the
// time of that action.
TEST_F(AppTest, AShowRequestFocusesOnlyForAUsersAction) {
    struct Case {
        const char* name;
        bool host_lost;
        std::optional<std::uint32_t> shown_with;  // a show chosen in the menu, with its time
        std::vector<std::string> calls;
        std::vector<std::uint32_t> focus_times;
    };
    const Case cases[] = {
        {"the host went", true, std::nullopt, {"show"}, {}},
        {"Show Window chosen", false, 987654, {"show", "focus"}, {987654}},
        {"a click that carried no time", false, 0, {"show", "focus"}, {0}},
        {"both before the same frame", true, 4242, {"show", "show", "focus"}, {4242}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_ = FakeWindow{};
        App& app = open(true);
        (void)app;
        if (c.host_lost) tray_icon_.handlers.host_lost();
        if (c.shown_with) {
            // Carried out on the tray's thread.
            tray_icon_.handlers.chosen({"show", *c.shown_with});
            ASSERT_TRUE(testing::eventually([&] {
                frame();
                return std::ranges::find(window_.calls, "focus") != window_.calls.end();
            }));
        }
        frame();
        EXPECT_EQ(window_.calls, c.calls);
        EXPECT_EQ(window_.focus_times, c.focus_times);
    }
}

// A second launch asks through the hub's events; once a quit is under way
// it is told so, and nothing asks for the window any more.
TEST_F(AppTest, ASecondLaunchIsRefusedOnceQuitting) {
    open(true);
    EXPECT_TRUE(shared_->events().post(event::ShowRequested{true, 77}));
    EXPECT_TRUE(shared_->events().post(event::QuitRequested{event::QuitSource::Tray}));
    EXPECT_FALSE(shared_->events().post(event::ShowRequested{true, 78}));
    frame();
    EXPECT_THAT(window_.calls, ElementsAre("show", "focus", "quit"));
    EXPECT_THAT(window_.focus_times, ElementsAre(77));
}

TEST_F(AppTest, QuitFromTheTrayEndsTheLoop) {
    open(true);
    tray_icon_.handlers.chosen({"quit", 0});
    ASSERT_TRUE(testing::eventually([&] {
        frame();
        return std::ranges::find(window_.calls, "quit") != window_.calls.end();
    }));
}

TEST_F(AppTest, CtrlQEndsTheLoopAsTheTraysQuitDoes) {
    open(true);
    press_key('Q');
    frame();
    EXPECT_TRUE(std::ranges::find(window_.calls, "quit") == window_.calls.end()) << "Q alone is no command";
    press_key('Q', true);
    frame();
    EXPECT_TRUE(std::ranges::find(window_.calls, "quit") != window_.calls.end());
}

TEST_F(AppTest, ActivationsFromTheTrayAreReportedOnTheNextFrame) {
    shared_->activate(Preset{"Live", {}, {}}, Chooser::Tray);  // before the window existed: not news
    App& app = open(true);
    EXPECT_EQ(app.status, std::nullopt);

    for (int round = 0; round < 2; ++round) {
        app.status = "something else";
        shared_->activate(Preset{"Live", {}, {}}, Chooser::Tray);
        frame();
        EXPECT_EQ(app.status, "Activated 'Live'");
    }
    shared_->activate(Preset{"Live", {}, {}}, Chooser::Scene);
    frame();
    EXPECT_EQ(app.status, "Activated 'Live'") << "a scene button as the tray";
    EXPECT_EQ(app.history.size(), 3u) << "each one a step to undo";
}

TEST_F(AppTest, TheTrayFollowsTheListAndTheConnection) {
    open(true);
    const auto menus = tray_icon_.menus.size();
    frame();
    EXPECT_EQ(tray_icon_.menus.size(), menus) << "nothing changed";
    (void)shared_->save_preset({"New", {}, {}});
    frame();
    EXPECT_EQ(tray_icon_.menus.size(), menus + 1);
    shared_->events().post(event::ConnectionChanged{true});
    frame();
    EXPECT_EQ(tray_icon_.menus.size(), menus + 2);
    EXPECT_THAT(window_.repaint_delays, ::testing::Contains(500ms));

    // The hub wakes the window through the handle the window gave it.
    const int wakes = window_.wakes->load();
    shared_->wake_ui();
    EXPECT_EQ(window_.wakes->load(), wakes + 1);
}

// The pad is painted and pressed after the window opened, so the match proves that a frame fetches
// the board again. Lit, the toggle pad shows its full red; unlit it would show a fifth, 51 in
// place of 255.
TEST_F(AppTest, TheWindowDrawsTheHubsBoardAsItIsNow) {
    App& app = open();
    paint({{{7, 0}, {RED, PadMode::toggle()}}});
    shared_->pad_input(7, 0, true);
    frame();
    EXPECT_EQ(app.board, shared_->board());
    EXPECT_EQ(app.board.shown_color(7, 0), RED);
}

}  // namespace
}  // namespace prismdeck
