// The colour, behaviour and preset columns, driven headless on their real
// widgets: found by the text they draw and clicked where that text is.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include "app_frames.hpp"
#include "core/apc.hpp"
#include "core/settings.hpp"
#include "core/safe_file.hpp"
#include "fakes.hpp"
#include "process.hpp"

namespace prismdeck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The same port is listed as output and as input by the tests that connect a controller, so the
// device finds both of its directions.
const midi::Port CONTROL{"APC mini mk2 Control", "24:0"};

// Keeps the order of the list, so one matcher checks both which presets exist and where a save has
// put them.
std::vector<std::string> names_of(const std::vector<Preset>& presets) {
    std::vector<std::string> names;
    for (const Preset& preset : presets)
        names.push_back(preset.name);
    return names;
}

// A preset whose pad (0, 0) has `color` and the rest is black.
Preset preset_with(std::string name, Rgb color) {
    // A pad that is not set keeps its default, black and static, so loading this preset changes
    // the look of pad (0, 0) and empties the others.
    Board board;
    board.set_color(0, 0, color);
    return Preset(std::move(name), board);
}

// A style colour painted where nothing else is: the panels paint no background.
Rgb over_black(ImGuiCol color) {
    // The colour comes from the current ImGui style with the alpha packed in, so this needs a live
    // ImGui context.
    const ImU32 c = ImGui::GetColorU32(color);
    const float alpha = (c >> IM_COL32_A_SHIFT & 0xFF) / 255.0f;
    // Scales one channel by the alpha, which is what blending over black comes to: a channel of
    // 200 at alpha 128 gives 200 * 128 / 255 = 100.4, so 100. The shift binds tighter than the &,
    // so the byte is moved down first and masked afterwards.
    auto byte = [&](int shift) { return static_cast<std::uint8_t>(std::lround((c >> shift & 0xFF) * alpha)); };
    return {byte(IM_COL32_R_SHIFT), byte(IM_COL32_G_SHIFT), byte(IM_COL32_B_SHIFT)};
}

class PanelsTest : public AppFrames {
protected:
    const fs::path& data_folder() const { return data_folder_; }

    // What the files hold once every write asked for has finished.
    std::vector<Preset> stored() {
        // Saves are written apart from the frames, so the file may lag behind the list in memory
        // until this returns. A Store made here reads the disk itself and not the hub's copy.
        shared_->finish_saves();
        return presets::Store(data_folder()).load();
    }
    std::optional<std::string> stored_last_name() {
        shared_->finish_saves();
        return presets::Store(data_folder()).load_last_name();
    }

    // The centre of `text` as the last frame drew it in the named window.
    ImVec2 where(std::string_view text, std::string_view window) {
        const auto found = find_text(text, window);
        // The failure is recorded without ending the test. The point returned lies outside the
        // window, so a click that follows hits no control and cannot set off a second, misleading
        // effect.
        if (!found) {
            ADD_FAILURE() << "'" << text << "' is not drawn in " << window;
            return {-100, -100};
        }
        return found->center();
    }

    // Whether the text was drawn in the greyed style of disabled controls.
    bool greyed(std::string_view text, std::string_view window) {
        const auto found = find_text(text, window);
        EXPECT_TRUE(found) << text;
        // Only the alpha byte is looked at: ImGui draws disabled controls with a lowered alpha,
        // whatever their colour. Text that is not drawn fails the expectation above and counts as
        // not greyed.
        return found && (found->color >> IM_COL32_A_SHIFT & 0xFF) < 255;
    }

    // A button drawn as selected shows the pressed colour, fully opaque.
    bool highlighted(std::string_view label) {
        // Samples the last frame at the middle of the label. Move the pointer away first, since a
        // hovered button is drawn in another colour and would not match.
        return color_at(where(label, "/behavior_")) == over_black(ImGuiCol_ButtonActive);
    }

    void click_text(std::string_view text, std::string_view window) { click_at(where(text, window)); }

    // Away from every control, so nothing shows hovered.
    void rest_pointer() { move_to({880, 10}); }

    // Gives the hub now in shared_ a connected device, so call it after replacing the hub and not
    // before. It returns void because ASSERT_TRUE needs that; a failed assertion leaves this
    // helper but not the test that called it.
    void connect_controller() {
        midi_.set_output_ports({CONTROL});
        EXPECT_TRUE(midi_.watch(apc::WATCH_CLIENT));
        midi_.set_input_ports({CONTROL});
        auto device = apc::ApcDevice::connect(midi_, [](int, int, bool) {});
        ASSERT_TRUE(device);
        shared_->set_device(std::move(*device));
        // Drops whatever connecting has sent, so the tests count just the messages their own
        // clicks cause.
        midi_.clear_sent();
    }

    static ImGuiWindow* picker_window() {
        // ImGui keeps a window's record after the window has closed, so finding it by name is not
        // enough. Active tells whether it is still being drawn.
        ImGuiWindow* window = ImGui::FindWindowByName("##color picker");
        return window && window->Active ? window : nullptr;
    }

    // The top-left corner of the picker's square.
    static ImVec2 square_origin() {
        // Needs an open picker, as the window is used without a check; the tests assert that it is
        // open first. The square begins where the window's padding ends, so points a few units
        // less than this lie in the pop-up's margin.
        ImGuiWindow* window = picker_window();
        return {window->Pos.x + ImGui::GetStyle().WindowPadding.x, window->Pos.y + ImGui::GetStyle().WindowPadding.y};
    }

    // The rows of the preset list as drawn: each row's text and the centre
    // of its "×" button, top to bottom.
    struct Row {
        // Holds no blanks, as text_within leaves them out: a preset "Stage two" reads "Stagetwo"
        // here.
        std::string text;
        // A point on the part of the row that loads the preset, 100 points left of the cross.
        ImVec2 name;
        ImVec2 cross;
    };
    std::vector<Row> rows() {
        std::vector<Row> found;
        // A row is found through its cross, so a row scrolled out of sight is not in the result.
        // The text is gathered from a band 26 points high, the height of a row, and rows are 34
        // points apart, so neighbours do not mix. With a cross starting at x = 690 the band runs
        // from 420 to 678 and the click point is at 590.
        for (const DrawnText& cross : find_all_text("\u00D7", "/presets_")) {
            const float y = cross.center().y;
            const float left = cross.min.x - 270;
            found.push_back({text_within({left, y - 13}, {cross.min.x - 12, y + 13}, "/presets_"),
                             {cross.min.x - 100, y}, cross.center()});
        }
        return found;
    }

    std::vector<Row> rows_named(const std::string& name) {
        // Compares with the text as drawn, which has no blanks, so a name with a space would not
        // be found. Callers take the result with at(0), which throws when the row is missing.
        std::vector<Row> found;
        for (const Row& row : rows())
            if (row.text == name) found.push_back(row);
        return found;
    }

    // The window, drawn in the last frame, whose name holds `part` (a
    // column: "/color_", "/behavior_", "/presets_"; the preset list:
    // "/list_"); null when there is none.
    static ImGuiWindow* window_named(std::string_view part) {
        // ImGui builds a child window's name from its parent's, so the list's name holds
        // "/presets_" as well. Without the second condition a search for the column could return
        // the list inside it.
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->Active && std::string_view(window->Name).find(part) != std::string_view::npos &&
                (part == "/list_" || std::string_view(window->Name).find("/list_") == std::string_view::npos))
                return window;
        return nullptr;
    }

    // Scrolls whatever is under `point` by `notches` of the mouse wheel.
    void wheel_at(ImVec2 point, float notches) {
        // The pointer must be over the window before the wheel turns, because ImGui scrolls the
        // one that is hovered. Negative notches scroll down. The wheel is set back to zero so that
        // the last frame shows the new position without scrolling further.
        move_to(point);
        ImGui::GetIO().MouseWheel = notches;
        frame();
        ImGui::GetIO().MouseWheel = 0;
        frame();
    }

    // The hover text (tooltip) on show, blanks aside; empty when none is.
    // A new one shows from its second frame, once ImGui knows its size.
    std::string hover_text_shown() {
        frame();
        // The rectangle is far larger than any window, so the tooltip is found wherever ImGui has
        // placed it.
        return text_within({-10000, -10000}, {10000, 10000}, "##Tooltip");
    }

    testing::FakeMidiService midi_;
};

// text_within returns text without blanks, so an expected sentence goes through here before the
// two are compared.
std::string without_blanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

// The board has one coloured Toggle pad that is not selected. Zeros on the sliders and a black
// swatch therefore show that the panel takes nothing from an unselected pad.
TEST_F(PanelsTest, WithoutASelectionTheControlsAreGreyedAndDoNothing) {
    paint({{{3, 3}, {{200, 10, 10}, PadMode::toggle()}}});
    App& app = open();
    EXPECT_TRUE(find_text("Select a pad to edit its colour.", "/color_"));
    EXPECT_EQ(find_all_text("0", "/color_").size(), 3u) << "the three sliders show 0";
    EXPECT_FALSE(text_within({0, 0}, {2000, 2000}, "/behavior_").contains("Offstate"));
    EXPECT_FALSE(find_text("Group", "/behavior_"));

    // The whole board is compared at the end, so a click on a disabled control that changed any
    // pad, its mode or its lit state would be noticed.
    const Board before = shared_->board();
    struct Control {
        const char* label;
        const char* window;
    };
    const Control controls[] = {
        {"R", "/color_"},         {"G", "/color_"},      {"B", "/color_"},           {"Static", "/behavior_"},
        {"Momentary", "/behavior_"}, {"Toggle", "/behavior_"}, {"Radio group", "/behavior_"},
    };
    for (const Control& control : controls) {
        SCOPED_TRACE(control.label);
        EXPECT_TRUE(greyed(control.label, control.window));
        // On the label, and left of it: a slider's frame lies there.
        const ImVec2 label = where(control.label, control.window);
        click_at(label);
        click_at({label.x - 60, label.y});
    }
    // The swatch carries no text to search for, so its place is taken from the heading above it:
    // 40 points below the middle of "COLOR".
    const ImVec2 swatch{where("COLOR", "/color_").x, where("COLOR", "/color_").y + 40};
    EXPECT_EQ(color_at(swatch), (Rgb{0, 0, 0}));
    click_at(swatch);
    EXPECT_EQ(picker_window(), nullptr);
    EXPECT_EQ(shared_->board(), before);
    EXPECT_EQ(app.status, std::nullopt);
}

TEST_F(PanelsTest, TheSwatchShowsTheAnchorPadAndASliderColoursEverySelectedPad) {
    struct Case {
        const char* typed;
        Rgb result;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {"200", {10, 200, 30}, std::nullopt},
        {"999", {10, 255, 30}, "999 taken as 255: R, G and B go from 0 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        paint({{{2, 2}, {{10, 20, 30}, {}}}, {{1, 2}, {{0, 0, 255}, PadMode::toggle()}}});
        shared_->pad_input(1, 2, true);
        App& app = open();
        click({2, 2});
        click({1, 1}, true);  // the anchor (2, 2) is the current pad, not the first selected
        const ImVec2 swatch{where("COLOR", "/color_").x, where("COLOR", "/color_").y + 40};
        EXPECT_EQ(color_at(swatch), (Rgb{10, 20, 30}));
        EXPECT_FALSE(find_text("Select a pad to edit its colour.", "/color_"));

        // A single click puts the field's number up for typing over.
        const ImVec2 label = where("G", "/color_");
        click_at({label.x - 60, label.y});
        type(c.typed);
        key(ImGuiKey_Enter);

        const Board board = shared_->board();
        for (const Position p : block(1, 1, 2, 2))
            EXPECT_EQ(board.pad(p.row, p.col).color, c.result) << p.row << ", " << p.col;
        EXPECT_TRUE(board.lit[1][2]) << "a lit pad stays lit in its new colour";
        EXPECT_EQ(board.pad(1, 2).mode, PadMode::toggle());
        EXPECT_EQ(app.status, c.status);
        rest_pointer();
        EXPECT_EQ(color_at(swatch), c.result);
    }
}

// RGB records as the controller takes them: pad, pad, then each channel
// in two 7-bit halves.
std::vector<std::uint8_t> rgb_message(std::vector<std::pair<std::uint8_t, Rgb>> records) {
    std::vector<std::uint8_t> bytes{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x00, static_cast<std::uint8_t>(8 * records.size())};
    for (const auto& [pad, c] : records)
        for (const std::uint8_t byte : {pad, pad, static_cast<std::uint8_t>(c.r >> 7), static_cast<std::uint8_t>(c.r & 0x7F),
                                        static_cast<std::uint8_t>(c.g >> 7), static_cast<std::uint8_t>(c.g & 0x7F),
                                        static_cast<std::uint8_t>(c.b >> 7), static_cast<std::uint8_t>(c.b & 0x7F)})
            bytes.push_back(byte);
    bytes.push_back(0xF7);
    return bytes;
}

// Pads (0, 0) and (0, 1) selected, (0, 0) the current one; an entry typed
// into a field and ended with Enter, Tab or a click on another pad. What it
// leaves: both pads, the messages to the controller, the undo steps, the
// status line. An entry that ends with a click on a pad still goes to the
// pads selected when the typing began.
TEST_F(PanelsTest, ATypedColourIsAppliedOnceWhenTheEntryEnds) {
    enum class End { Enter, Tab, ClickOnAPad };
    struct Case {
        const char* field;
        const char* typed;
        End end;
        Rgb first, second;  // (0, 0), (0, 1) afterwards
        std::vector<std::vector<std::uint8_t>> sent;
        std::size_t steps;
        std::optional<std::string> status;
    };
    const Rgb first{10, 20, 30}, second{255, 128, 0};
    const Case cases[] = {
        {"R", "300", End::Enter, {255, 20, 30}, {255, 20, 30},
         {rgb_message({{0x38, {255, 20, 30}}, {0x39, {255, 20, 30}}})}, 1,  // (0, 0) is 0x38, (0, 1) 0x39
         "300 taken as 255: R, G and B go from 0 to 255"},
        {"G", "-4", End::Tab, {10, 0, 30}, {10, 0, 30},
         {rgb_message({{0x38, {10, 0, 30}}, {0x39, {10, 0, 30}}})}, 1,
         "-4 taken as 0: R, G and B go from 0 to 255"},
        {"B", "12a", End::Enter, first, second, {}, 0, "Not a colour: '12a'"},
        {"B", "77", End::ClickOnAPad, {10, 20, 77}, {10, 20, 77},
         {rgb_message({{0x38, {10, 20, 77}}, {0x39, {10, 20, 77}}})}, 1, std::nullopt},
        // (0, 1) has the colour already: only (0, 0) changes and is sent.
        {"Hex", "#FF8000", End::Enter, second, second, {rgb_message({{0x38, second}})}, 1, std::nullopt},
        {"Hex", "ff8000", End::Tab, second, second, {rgb_message({{0x38, second}})}, 1, std::nullopt},
        {"Hex", " #ff8000 ", End::ClickOnAPad, second, second, {rgb_message({{0x38, second}})}, 1, std::nullopt},
        {"Hex", "#FFF", End::Enter, first, second, {}, 0, "Not a colour: '#FFF'"},
        {"Hex", "", End::Enter, first, second, {}, 0, "Not a colour: ''"},
        // What it was: (0, 1) keeps its own colour.
        {"R", "10", End::Enter, first, second, {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " '" + c.typed + "'");
        shared_ = make_hub();
        paint({{{0, 0}, {first, {}}}, {{0, 1}, {second, {}}}});
        connect_controller();
        App& app = open();
        click({0, 0});
        click({0, 1}, true);
        const std::size_t steps = app.history.size();

        const ImVec2 label = where(c.field, "/color_");
        click_at({label.x - 60, label.y});  // selects the whole entry, to be typed over
        key(ImGuiKey_Backspace);
        if (*c.typed)
            type(c.typed);
        EXPECT_THAT(midi_.sent(), IsEmpty()) << "nothing while typing";
        EXPECT_EQ(shared_->board().pad(0, 0).color, first);
        switch (c.end) {
            case End::Enter: key(ImGuiKey_Enter); break;
            case End::Tab: key(ImGuiKey_Tab); break;
            case End::ClickOnAPad: click({4, 4}); break;
        }
        frame();

        const Board board = shared_->board();
        EXPECT_EQ(board.pad(0, 0).color, c.first);
        EXPECT_EQ(board.pad(0, 1).color, c.second);
        EXPECT_EQ(board.pad(4, 4).color, (Rgb{0, 0, 0}));
        std::vector<std::vector<std::uint8_t>> sent;
        for (const auto& message : midi_.sent())
            sent.push_back(message.bytes);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(app.history.size() - steps, c.steps);
        EXPECT_EQ(app.status, c.status);
        // Tab goes on into the next field, ready for typing; after the hex
        // field come the behaviour buttons.
        EXPECT_EQ(ImGui::GetIO().WantTextInput, c.end == End::Tab && std::string_view(c.field) != "Hex");
    }
}

TEST_F(PanelsTest, TheSwatchOpensAndClosesThePickerAndAClickOnAPadStillSelects) {
    App& app = open();
    click({0, 0});
    const ImVec2 swatch{where("COLOR", "/color_").x, where("COLOR", "/color_").y + 40};
    // Asks both ImGui and the app, since the app keeps its own flag and the two must agree after
    // each way of opening or closing.
    auto is_open = [&] { return picker_window() != nullptr && app.picker_open; };

    click_at(swatch);
    ASSERT_TRUE(is_open());
    click_at({square_origin().x - 4, square_origin().y - 4});  // its margin
    EXPECT_TRUE(is_open());
    // ImGui closes a pop-up on a click outside it, and the swatch is outside. The same click must
    // not close the picker and then open it again.
    click_at(swatch);
    EXPECT_FALSE(is_open()) << "the swatch closes what it opened";

    click_at(swatch);
    key(ImGuiKey_Escape);
    EXPECT_FALSE(is_open());

    click_at(swatch);
    // One click has two effects here: it closes the picker and still reaches the grid, where it
    // selects the pad.
    click({4, 5});
    EXPECT_FALSE(is_open());
    EXPECT_THAT(app.selection.pads(), ElementsAre(Position{4, 5}));
}

// Counts messages to the controller. Opening the picker, hovering over it and clicking its margin
// must send none, while a drag sends one a frame that covers both selected pads.
TEST_F(PanelsTest, ADragInThePickerSendsEveryFrameAndNothingWhileItIsMerelyOpen) {
    paint({{{0, 0}, {{255, 0, 0}, {}}}});
    connect_controller();
    App& app = open();
    click({0, 0});
    click({0, 1}, true);
    const ImVec2 swatch{where("COLOR", "/color_").x, where("COLOR", "/color_").y + 40};
    click_at(swatch);
    ASSERT_NE(picker_window(), nullptr);
    const ImVec2 square = square_origin();
    move_to({square.x + 90, square.y + 90});
    move_to({square.x + 100, square.y + 120});
    click_at({square.x - 4, square.y + 90});  // the pop-up's margin
    EXPECT_THAT(midi_.sent(), IsEmpty());

    // Down near the top-right corner, two moves, up on the bottom edge (black).
    press_at({square.x + 170, square.y + 10});
    move_to({square.x + 120, square.y + 60});
    move_to({square.x + 60, square.y + 120});
    // The position is set directly so that the last move and the release fall in the same frame. A
    // move_to here would draw a frame of its own and the count below would no longer stand for
    // four steps.
    ImGui::GetIO().MousePos = {square.x + 60, square.y + 180};
    release();
    ASSERT_EQ(midi_.sent().size(), 4u) << "press, two moves and the release";
    // The picker is still open and the pointer rests on it, yet frames without a button held must
    // add no messages.
    frame();
    frame();
    EXPECT_EQ(midi_.sent().size(), 4u);
    const Board board = shared_->board();
    EXPECT_EQ(board.pad(0, 0).color, (Rgb{0, 0, 0}));
    EXPECT_EQ(board.pad(0, 1).color, (Rgb{0, 0, 0}));
    EXPECT_TRUE(app.picker_open);
}

TEST_F(PanelsTest, BehaviourClicksSetEverySelectedPadAndSayWhat) {
    struct Case {
        const char* name;
        PadMode before;  // of every selected pad
        const char* button;
        PadMode after;
        const char* status;
    };
    const Case cases[] = {
        {"toggle", {}, "Toggle", PadMode::toggle(), "3 pads set to toggle"},
        {"momentary", PadMode::toggle(), "Momentary", PadMode::momentary(), "3 pads set to momentary"},
        {"static", PadMode::radio(1), "Static", {}, "3 pads set to static"},
        {"radio from static", {}, "Radio group", PadMode::radio(0), "3 pads set to radio group 1"},
        {"radio keeps group 4", PadMode::radio(4), "Radio group", PadMode::radio(4), "3 pads set to radio group 5"},
        {"group button", PadMode::radio(4), "2", PadMode::radio(1), "3 pads set to radio group 2"},
        {"group 200", PadMode::radio(200), "Radio group", PadMode::radio(200), "3 pads set to radio group 201"},
        {"group 255", PadMode::radio(255), "Radio group", PadMode::radio(255), "3 pads set to radio group 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        const Rgb color{0, 200, 0};
        paint({{{5, 0}, {color, c.before}}, {{5, 1}, {color, c.before}}, {{5, 2}, {color, c.before}},
               {{5, 3}, {color, PadMode::toggle()}}});
        shared_->pad_input(5, 3, true);
        if (!c.before.is_static())
            shared_->pad_input(5, 0, true);
        App& app = open();
        click({5, 0});
        click({5, 2}, true);
        click_text(c.button, "/behavior_");

        const Board board = shared_->board();
        for (int col = 0; col < 3; ++col) {
            EXPECT_EQ(board.pad(5, col), (Pad{color, c.after})) << col;
            // A pad given the behaviour it has is left alone, lit or not.
            const bool kept = c.after == c.before && col == 0 && !c.before.is_static();
            EXPECT_EQ(board.lit[5][col], kept) << col;
        }
        EXPECT_EQ(board.pad(5, 3).mode, PadMode::toggle()) << "not selected";
        EXPECT_TRUE(board.lit[5][3]);
        EXPECT_EQ(app.status, c.status);
    }
}

TEST_F(PanelsTest, TheButtonsGroupRowAndHintFollowTheCurrentPad) {
    // Tall enough for the whole column, hint included, without scrolling it.
    ImGui::GetIO().DisplaySize = {900, 1000};
    const std::vector<std::string> plain{"Static", "Momentary", "Toggle"};
    struct Case {
        const char* name;
        PadMode anchor_mode;
        std::vector<std::string> highlighted;  // of the buttons above and the group buttons
        bool group_row;
        bool hint;
    };
    const Case cases[] = {
        {"static", {}, {"Static"}, false, false},
        {"momentary", PadMode::momentary(), {"Momentary"}, false, true},
        {"radio group 4", PadMode::radio(4), {"Radio group", "5"}, true, true},
        {"radio group 200", PadMode::radio(200), {"Radio group"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        // Pressed first, the anchor is the current pad although the range
        // selected later starts at (0, 0), a toggle pad.
        paint({{{2, 2}, {{}, c.anchor_mode}}, {{0, 0}, {{}, PadMode::toggle()}}});
        open();
        click({2, 2});
        click({0, 0}, true);
        rest_pointer();

        std::vector<std::string> shown;
        std::vector<std::string> labels = plain;
        labels.push_back("Radio group");
        // The group buttons are looked up only when their row should be there, because asking for
        // text that is not drawn counts as a failure.
        if (c.group_row)
            for (int n = 1; n <= 8; ++n)
                labels.push_back(std::to_string(n));
        for (const std::string& label : labels)
            if (highlighted(label))
                shown.push_back(label);
        // With radio(200) just "Radio group" is highlighted: its number, 201, has no button among
        // 1 to 8, yet the row is still shown.
        EXPECT_EQ(shown, c.highlighted);
        EXPECT_EQ(find_text("Group", "/behavior_").has_value(), c.group_row);
        EXPECT_EQ(find_all_text("8", "/behavior_").size(), c.group_row ? 1u : 0u);
        // Wrapped onto two lines, so looked for in all the column's text.
        EXPECT_EQ(text_within({0, 0}, {2000, 2000}, "/behavior_").contains("Offstateisthesamecolour,dimmed."),
                  c.hint);
    }
}

// The blanks trimmed are not just ASCII spaces: the second case begins with a no-break space and
// ends with an em space. The field holds the text as typed until the save, and the trimmed name is
// what the list, the status line and the remembered name get.
TEST_F(PanelsTest, SavingTrimsTheNameSelectsItAndEmptiesTheField) {
    struct Case {
        const char* name;
        const char* typed;
        bool by_enter;  // otherwise the Save button
        const char* saved;
    };
    const Case cases[] = {
        {"Enter", "  Live  ", true, "Live"},
        {"Save button", "\u00A0Stage two\u2003", false, "Stage two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one data folder, so both files are removed; what is read back later can
        // then come only from this case's save.
        for (const char* file : {presets::PRESETS_FILE, presets::LAST_PRESET_FILE})
            fs::remove(data_folder() / file);
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        paint({{{0, 0}, {{1, 2, 3}, PadMode::toggle()}}});
        App& app = open();
        EXPECT_TRUE(find_text("No presets saved yet.", "/presets_"));
        EXPECT_TRUE(greyed("Save", "/presets_")) << "nothing to save yet";

        click_text("Preset name...", "/presets_");
        type(c.typed);
        EXPECT_EQ(app.preset_name, c.typed);
        if (c.by_enter)
            key(ImGuiKey_Enter);
        else
            click_text("Save", "/presets_");
        // The status, the emptied field and the active name follow the finished write, so they are
        // checked after it and not right after the click.
        settle();

        EXPECT_EQ(app.status, std::string("Saved '") + c.saved + "'");
        EXPECT_EQ(app.preset_name, "");
        EXPECT_EQ(shared_->active(), c.saved);
        ASSERT_THAT(names_of(shared_->presets()), ElementsAre(c.saved));
        EXPECT_EQ(shared_->presets().front().to_board().pad(0, 0), (Pad{{1, 2, 3}, PadMode::toggle()}));
        EXPECT_EQ(stored_last_name(), c.saved);
        EXPECT_EQ(names_of(stored()), names_of(shared_->presets()));
        rest_pointer();
        ASSERT_EQ(rows().size(), 1u);
        EXPECT_EQ(color_at(rows()[0].name), over_black(ImGuiCol_Header)) << "the active preset's row is selected";
    }
}

// ImGui's 16-bit characters would store an emoji as U+FFFD: typed or
// pasted, it is left out and said, and the file holds the name as shown.
TEST_F(PanelsTest, CharactersBeyondTheBasicPlaneAreLeftOutOfNamesAndSaid) {
    struct Case {
        const char* name;
        bool paste;
    };
    for (const Case& c : {Case{"typed", false}, Case{"pasted", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(data_folder() / presets::PRESETS_FILE);
        shared_ = make_hub(std::vector<Preset>{}, std::nullopt);
        App& app = open();
        click_text("Preset name...", "/presets_");
        if (c.paste) {
            ImGui::SetClipboardText("Set \U0001F3B9 two");
            key(ImGuiKey_V, true);
        } else {
            type("Set \U0001F3B9 two");
        }
        EXPECT_EQ(app.preset_name, "Set  two");
        EXPECT_EQ(app.status, BEYOND_BMP_TEXT);
        key(ImGuiKey_Enter);
        settle();
        EXPECT_THAT(names_of(stored()), ElementsAre("Set  two"));
        EXPECT_EQ(app.status, "Saved 'Set  two'");
    }
}

// The "×" that moves up under the pointer after a deletion does nothing
// until the pointer has left it: a double click deletes one preset.
TEST_F(PanelsTest, ADoubleClickOnACrossDeletesOnePreset) {
    shared_ = make_hub({preset_with("A", {}), preset_with("B", {}), preset_with("C", {})}, std::nullopt);
    App& app = open();
    const ImVec2 cross = rows().at(0).cross;
    click_at(cross);
    click_at(cross);
    settle();
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("B", "C"));
    EXPECT_THAT(names_of(stored()), ElementsAre("B", "C"));
    EXPECT_EQ(app.status, "Deleted 'A' \u2014 Ctrl+Z to undo");
    EXPECT_TRUE(greyed("\u00D7", "/presets_")) << "B's, under the pointer";

    move_to({cross.x, cross.y + 60});  // onto C's, which deletes
    move_to(cross);                    // and back: B's deletes again
    click_at(cross);
    settle();
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("C"));
}

// A row's context menu gives its preset a scene button, whose number the
// row and the tray menu then show, wherever a save moves the preset.
TEST_F(PanelsTest, ARowsContextMenuGivesItsPresetASceneButton) {
    shared_ = make_hub({preset_with("A", {10, 0, 0}), preset_with("B", {20, 0, 0})}, "A");
    shared_->set_scene_buttons(true);
    App& app = open(true);
    rest_pointer();
    EXPECT_THAT(rows().at(0).text, ::testing::HasSubstr("1"));

    const ImVec2 row_b = rows().at(1).name;
    move_to(row_b);
    ImGui::GetIO().MouseDown[1] = true;
    frame();
    ImGui::GetIO().MouseDown[1] = false;
    frame();
    frame();
    click_at(where("Scene button 4", "##Popup"));
    EXPECT_EQ(shared_->scene_button_of("B"), 3);
    EXPECT_EQ(app.status, "Scene button 4 chooses 'B'");
    press_key('S', true);  // A saved over: to the end, with its button
    settle();
    rest_pointer();
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[0].text, "4B") << "the badge, then the name";
    EXPECT_EQ(rows()[1].text, "1A");
    const auto& items = tray_icon_.menus.back()[4].children;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].label, "B  [4]");
    EXPECT_EQ(items[1].label, "A  [1]");
}

// A row's badge dragged onto another row gives that preset the button; let
// go over its own row, it loads nothing and moves nothing.
TEST_F(PanelsTest, ABadgeDraggedOntoAnotherRowMovesTheSceneButton) {
    shared_ = make_hub({preset_with("A", {10, 0, 0}), preset_with("B", {20, 0, 0}), preset_with("C", {30, 0, 0})},
                       "A");
    shared_->set_scene_buttons(true);
    App& app = open();
    rest_pointer();
    const auto badge_of = [&](const Row& row) {
        for (const DrawnText& digit : find_all_text("1", "/presets_"))
            if (std::abs(digit.center().y - row.cross.y) < 6 && digit.center().x < row.cross.x) return digit.center();
        ADD_FAILURE() << "no badge on " << row.text;
        return ImVec2{-100, -100};
    };
    const auto drag = [&](ImVec2 from, ImVec2 to) {
        press_at(from);
        for (int step = 1; step <= 4; ++step)
            move_to({from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4});
        release();
        frame();
    };

    const ImVec2 badge = badge_of(rows().at(0));
    drag(badge, {badge.x - 60, badge.y});  // let go over its own row
    EXPECT_EQ(shared_->scene_button_of("A"), 0);
    EXPECT_EQ(app.history.size(), 0u) << "no load";

    drag(badge, rows().at(2).name);
    EXPECT_EQ(shared_->scene_button_of("C"), 0);
    EXPECT_EQ(shared_->scene_button_of("A"), std::nullopt);
    EXPECT_EQ(app.status, "Scene button 1 chooses 'C'");
    EXPECT_EQ(shared_->active(), "A") << "a drag loads nothing";
}

// A name made of blanks trims to nothing. The button is greyed and Enter must be refused too; the
// field keeps its three blanks and the status line stays empty.
TEST_F(PanelsTest, EnterOnABlankNameDoesNothing) {
    App& app = open();
    click_text("Preset name...", "/presets_");
    type("   ");
    EXPECT_TRUE(greyed("Save", "/presets_"));
    key(ImGuiKey_Enter);
    EXPECT_EQ(app.status, std::nullopt);
    EXPECT_THAT(shared_->presets(), IsEmpty());
    EXPECT_EQ(app.preset_name, "   ");
}

// Saving over "A" in [A, B, C] gives [B, C, A]: the old entry goes and the new one is appended,
// with the board as painted here.
TEST_F(PanelsTest, SavingUnderAnExistingNameReplacesItAtTheEnd) {
    shared_ = make_hub(
        std::vector<Preset>{preset_with("A", {1, 1, 1}), preset_with("B", {2, 2, 2}), preset_with("C", {3, 3, 3})},
        std::nullopt);
    paint({{{0, 0}, {{9, 9, 9}, {}}}});
    App& app = open();
    click_text("Preset name...", "/presets_");
    type("A");
    key(ImGuiKey_Enter);
    settle();
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("B", "C", "A"));
    EXPECT_EQ(shared_->presets().back().to_board().pad(0, 0).color, (Rgb{9, 9, 9}));
    EXPECT_EQ(app.status, "Saved 'A'");
    std::vector<std::string> shown;
    for (const Row& row : rows())
        shown.push_back(row.text);
    EXPECT_THAT(shown, ElementsAre("B", "C", "A")) << "listed in the same frame";
}

TEST_F(PanelsTest, ARowLoadsItsPresetAndItsCrossDeletesIt) {
    shared_ = make_hub(
        std::vector<Preset>{preset_with("Warm", {250, 120, 0}), preset_with("Cold", {0, 80, 250})}, std::nullopt);
    connect_controller();
    App& app = open();
    // Clicks the second row, "Cold". The rows are read afresh for each click, because a deletion
    // moves the ones below it.
    click_at(rows()[1].name);
    EXPECT_EQ(app.status, "Loaded 'Cold'");
    EXPECT_EQ(shared_->active(), "Cold");
    EXPECT_EQ(app.board.pad(0, 0).color, (Rgb{0, 80, 250}));
    EXPECT_FALSE(midi_.sent().empty()) << "the whole board went to the controller";
    EXPECT_EQ(stored_last_name(), "Cold");

    // Deleting the active preset leaves the pads as they are.
    click_at(rows()[1].cross);
    settle();
    EXPECT_EQ(app.status, "Deleted 'Cold' \u2014 Ctrl+Z to undo");
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("Warm"));
    EXPECT_EQ(shared_->active(), std::nullopt);
    EXPECT_EQ(shared_->board().pad(0, 0).color, (Rgb{0, 80, 250}));
    rest_pointer();
    ASSERT_EQ(rows().size(), 1u);
    // An unselected row paints no background, so black is what its name is expected to stand on.
    EXPECT_EQ(color_at(rows()[0].name), (Rgb{0, 0, 0})) << "no row is selected";

    click_at(rows()[0].cross);
    frame();  // a deletion shows from the frame after the click
    EXPECT_TRUE(find_text("No presets saved yet.", "/presets_"));
    EXPECT_THAT(stored(), IsEmpty());
}

// The checkbox turns the scene buttons on and off, for now and in
// settings.json; a scene press then reads in the window as the tray's choice.
TEST_F(PanelsTest, TheSceneButtonsCheckboxIsRememberedAndAScenePressSaysActivated) {
    shared_ = make_hub({preset_with("Warm", {250, 120, 0}), preset_with("Cold", {0, 80, 250})}, "Warm");
    const fs::path file = data_folder() / settings::FILE_NAME;
    shared_->use_settings(settings::Store(file));
    midi_.set_output_ports({CONTROL});
    ASSERT_TRUE(midi_.watch(apc::WATCH_CLIENT));
    midi_.set_input_ports({CONTROL});
    auto device = apc::ApcDevice::connect(midi_, [](int, int, bool) {}, 0, scene_handler(shared_));
    ASSERT_TRUE(device);
    shared_->set_device(std::move(*device));
    midi_.clear_sent();
    App& app = open();
    const auto last_sent = [&] { return midi_.sent().empty() ? std::vector<std::uint8_t>{} : midi_.sent().back().bytes; };

    click_text("Scene buttons choose presets", "/presets_");
    EXPECT_TRUE(shared_->scene_buttons());
    shared_->finish_saves();
    EXPECT_TRUE(settings::Store(file).load().scene_buttons);
    EXPECT_EQ(last_sent(), (std::vector<std::uint8_t>{0x90, 0x70, 0x01})) << "Warm's button lit";

    const std::uint8_t press[3]{0x90, 0x71, 0x7F};  // the second scene button
    midi_.deliver(press);
    ASSERT_TRUE(testing::eventually([&] { return shared_->active() == "Cold"; }));
    frame();
    EXPECT_EQ(app.status, "Activated 'Cold'");

    click_text("Scene buttons choose presets", "/presets_");
    shared_->finish_saves();
    EXPECT_FALSE(settings::Store(file).load().scene_buttons);
    EXPECT_EQ(last_sent(), (std::vector<std::uint8_t>{0x90, 0x71, 0x00})) << "put out";
}

TEST_F(PanelsTest, AFailedWriteSaysWhyAndKeepsTheName) {
    // Root writes through permissions; a data folder under a plain file cannot be made by anyone.
    std::ofstream(data_folder() / "plain-file") << "not a folder";
    // Making "data" below a plain file fails with "Not a directory", the system's own text, which
    // the status line is expected to repeat.
    shared_ = std::make_shared<Shared>(std::vector<Preset>{preset_with("Old", {5, 5, 5})}, std::string("Old"),
                                       data_folder() / "plain-file" / "data");
    App& app = open();
    click_text("Preset name...", "/presets_");
    type("Live");
    key(ImGuiKey_Enter);
    settle();
    EXPECT_EQ(app.status, "Save failed: Not a directory");
    EXPECT_EQ(app.preset_name, "Live");
    // A new name becomes active only once it is written, so after the failure "Old" is still the
    // active one although "Live" is already listed.
    EXPECT_EQ(shared_->active(), "Old");
    std::vector<std::string> shown;
    for (const Row& row : rows())
        shown.push_back(row.text);
    EXPECT_THAT(shown, ElementsAre("Old", "Live")) << "the hub keeps what it could not write";

    click_at(rows()[0].cross);
    settle();
    EXPECT_EQ(app.status, "Delete failed: Not a directory");
    EXPECT_EQ(shared_->active(), std::nullopt) << "the active name follows the list in memory";
}

// These names would go wrong if they were used as printf formats or as ImGui labels, where "##"
// hides what follows and "###" sets the identity. Two names are the same on purpose, so rows must
// be told apart by position and not by name.
TEST_F(PanelsTest, NamesShowAsTypedAndNeverChangeWhichRowIsWhich) {
    const std::string long_name = "Long " + std::string(3000, 'x') + " end";
    const std::vector<std::string> names{
        "100%s %n %d%%", "a##b", "###x", "###x", "Tab\tand\nline", "\u00C6r\u00F8 \u00F7 \u00BF", long_name,
    };
    std::vector<Preset> list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list.push_back(preset_with(names[i], {static_cast<std::uint8_t>(10 * (i + 1)), 0, 0}));
    shared_ = make_hub(list, std::nullopt);
    ImGui::GetIO().DisplaySize = {900, 1000};  // room for every row without scrolling
    App& app = open();

    std::vector<std::string> shown;
    for (const Row& row : rows())
        shown.push_back(row.text);
    // Blanks draw nothing; control characters show as U+FFFD, which the
    // built-in font of these tests draws as '?'.
    ASSERT_EQ(shown.size(), 7u) << "one row and one delete button per preset, twins included";
    EXPECT_THAT(std::vector(shown.begin(), shown.begin() + 6),
                ElementsAre("100%s%n%d%%", "a##b", "###x", "###x", "Tab?and?line", "\u00C6r\u00F8\u00F7\u00BF"));
    EXPECT_THAT(shown[6], ::testing::StartsWith("Longxxx"));
    EXPECT_THAT(shown[6], ::testing::EndsWith("x...")) << "cut off, with its delete button still there";

    // The status line must give each name exactly as stored, control characters and full length
    // included, although the row shows it altered or cut.
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        click_at(rows()[i].name);
        EXPECT_EQ(app.status, "Loaded '" + names[i] + "'");
        EXPECT_EQ(app.board.pad(0, 0).color.r, 10 * (i + 1));
    }
}

// Twelve rows of 26 points with 8 between them need 12 * 26 + 11 * 8 = 400 points, more than the
// 260 the list may take, so some rows must be out of sight.
TEST_F(PanelsTest, ALongListScrollsBelowAHeadingThatStaysPut) {
    std::vector<Preset> list;
    for (int i = 1; i <= 12; ++i) {
        std::string name = "P";
        name += std::to_string(i);  // not "P" + ...: g++ 12 at -O3 warns falsely about that
        list.push_back(preset_with(name, {}));
    }
    shared_ = make_hub(list, std::nullopt);
    open();
    const ImVec2 heading = where("PRESETS", "/presets_");
    std::vector<Row> shown = rows();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().text, "P1");
    EXPECT_LT(shown.size(), 12u);
    EXPECT_LE(shown.back().cross.y, heading.y + 320) << "at most 260 points of rows";

    move_to(shown.front().name);
    // More notches than the list is long; ImGui stops at the end, which brings "P12" into view.
    ImGui::GetIO().MouseWheel = -20;
    frame();
    ImGui::GetIO().MouseWheel = 0;
    frame();
    shown = rows();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text, "P12");
    EXPECT_EQ(where("PRESETS", "/presets_").y, heading.y);
}


std::vector<Preset> numbered_presets(int count) {
    std::vector<Preset> list;
    for (int i = 1; i <= count; ++i) {
        std::string name = "P";
        name += std::to_string(i);
        list.push_back(preset_with(name, {}));
    }
    return list;
}

// Whoever makes a preset active, its row comes into view in the list, and
// the header names it after the model, with the unsaved mark as the row has.
TEST_F(PanelsTest, TheActivePresetsRowComesIntoViewAndTheHeaderNamesIt) {
    const float stride = 26 + 8;
    // Whether the list's rows at `index` lies wholly inside its visible
    // part, by the list's scroll: a window so wide that its grid leaves the
    // column below the display's edge draws no row, yet scrolls as ever.
    const auto in_view = [&](int index) {
        const ImGuiWindow* list = window_named("/list_");
        const float top = index * stride - list->Scroll.y;
        return top >= 0 && top + 26 <= list->InnerRect.GetHeight();
    };
    for (const ImVec2 display : {ImVec2{1920, 1080}, ImVec2{720, 640}}) {
        SCOPED_TRACE(display.x);
        ImGui::GetIO().DisplaySize = display;
        shared_ = make_hub(numbered_presets(50), "P1");
        open();
        rest_pointer();
        ASSERT_NE(window_named("/list_"), nullptr);
        EXPECT_TRUE(in_view(0));
        EXPECT_FALSE(in_view(49));
        EXPECT_EQ(text_within({0, 0}, {2000, 200}, "/header_"), "PRISMDECKAPCminimk2P1Waitingfordevice");

        shared_->activate(*shared_->find_preset("P50"), Chooser::Tray);
        frame();
        frame();  // a scroll asked for in one frame shows in the next
        EXPECT_TRUE(in_view(49));
        EXPECT_FALSE(in_view(0));
        EXPECT_EQ(text_within({0, 0}, {2000, 200}, "/header_"), "PRISMDECKAPCminimk2P50Waitingfordevice");

        paint({{{0, 0}, {{1, 2, 3}, {}}}});
        frame();
        // The title, the model and the name make one run of text.
        const auto name = find_text("PRISMDECK APC mini mk2 P50", "/header_");
        ASSERT_TRUE(name);
        EXPECT_EQ(color_at({name->max.x + 8 + 3.5f, name->center().y}), over_black(ImGuiCol_Text))
            << "the unsaved mark after the name";
    }

    // At the smallest window the row is drawn inside the list, which
    // scrolls and its column does not.
    const ImGuiWindow* list = window_named("/list_");
    const auto row = find_text("P50", "/list_");
    ASSERT_TRUE(row);
    EXPECT_GE(row->min.y, list->InnerRect.Min.y);
    EXPECT_LE(row->max.y, list->InnerRect.Max.y);
    EXPECT_EQ(window_named("/presets_")->ScrollMax.y, 0.0f);
    // A click on a row wholly in view leaves the list where it is.
    wheel_at(list->Rect().GetCenter(), 1);
    rest_pointer();
    ASSERT_TRUE(in_view(48));
    const float scroll = window_named("/list_")->Scroll.y;
    click_at(rows_named("P49").at(0).name);
    frame();
    EXPECT_EQ(shared_->active(), "P49");
    EXPECT_EQ(window_named("/list_")->Scroll.y, scroll);
}

// From ten presets on, a filter field above the list keeps the rows whose
// name holds what is typed, ASCII letters in either case.
TEST_F(PanelsTest, AFilterAboveALongListKeepsTheRowsThatHoldItsText) {
    std::vector<Preset> list;
    for (const char* name : {"Warm Lights", "warmup", "Cold", "STAGE left", "Backstage", "Éclair", "Drums",
                             "Bass", "Keys", "100% red"})
        list.push_back(preset_with(name, {}));
    shared_ = make_hub(list, std::nullopt);
    ImGui::GetIO().DisplaySize = {900, 1000};
    App& app = open();
    struct Case {
        const char* typed;
        std::vector<std::string> shown;  // blanks aside, as drawn
    };
    const Case cases[] = {
        {"warm", {"WarmLights", "warmup"}},
        {"STAGE", {"STAGEleft", "Backstage"}},
        {"s l", {}},
        {"e l", {"STAGEleft"}},
        {"\u00E9", {}},  // letters beyond ASCII match only as typed
        {"\u00C9c", {"\u00C9clair"}},
        {"%", {"100%red"}},
        {"zz", {}},
    };
    const ImVec2 field = where("Filter...", "/presets_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        click_at(field);
        key(ImGuiKey_A, true);  // what the last case typed, replaced
        type(c.typed);
        rest_pointer();
        std::vector<std::string> shown;
        for (const Row& row : rows())
            shown.push_back(row.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(app.preset_filter, c.typed);
        const std::string none = without_blanks("No preset's name contains '" + std::string(c.typed) + "'");
        EXPECT_EQ(c.shown.empty(), find_text(none, "/presets_").has_value());
    }

    // Then the list falls below ten: no field, every row.
    click_at(field);
    key(ImGuiKey_A, true);
    type("war");
    rest_pointer();
    EXPECT_EQ(rows().size(), 2u);
    click_at(rows()[0].cross);
    settle();
    rest_pointer();
    EXPECT_FALSE(find_text("Filter...", "/presets_"));
    EXPECT_EQ(app.preset_filter, "");
    ASSERT_GE(rows().size(), 3u);
    EXPECT_EQ(rows()[0].text, "warmup");
    EXPECT_EQ(rows()[1].text, "Cold");
}

// Each notch of the mouse wheel over the list scrolls it by one row,
// fractions adding up, and it stops at either end.
TEST_F(PanelsTest, TheWheelScrollsTheListOneRowANotch) {
    shared_ = make_hub(numbered_presets(20), std::nullopt);
    open();
    const float stride = 26 + 8;
    const ImGuiWindow* list = window_named("/list_");
    ASSERT_NE(list, nullptr);
    const ImVec2 inside = list->Rect().GetCenter();
    struct Case {
        float notches;
        float scroll;  // in rows, after it
    };
    for (const Case c : {Case{-1, 1}, Case{-3, 4}, Case{-0.5f, 4}, Case{-0.5f, 5}, Case{2, 3}, Case{10, 0}}) {
        SCOPED_TRACE(c.notches);
        wheel_at(inside, c.notches);
        EXPECT_FLOAT_EQ(window_named("/list_")->Scroll.y, c.scroll * stride);
    }
    wheel_at(inside, -100);
    EXPECT_FLOAT_EQ(window_named("/list_")->Scroll.y, window_named("/list_")->ScrollMax.y) << "to the last row";
}

TEST_F(PanelsTest, SixControlsShowTheirHoverTexts) {
    shared_ = make_hub(std::vector<Preset>{preset_with("Live", {})}, std::nullopt);
    open();
    const ImVec2 swatch{where("COLOR", "/color_").x, where("COLOR", "/color_").y + 40};
    rest_pointer();
    EXPECT_EQ(hover_text_shown(), "");
    move_to(swatch);
    EXPECT_EQ(hover_text_shown(), "") << "not while the colour controls are disabled";
    // Selecting a pad enables the colour controls, without which the swatch would show no text in
    // the first case below.
    click({0, 0});

    struct Case {
        const char* control;
        ImVec2 point;
        const char* text;
    };
    const Case cases[] = {
        {"swatch", swatch, "Click to open the colour picker"},
        {"Static", where("Static", "/behavior_"), "Just a colour; presses do nothing"},
        {"Momentary", where("Momentary", "/behavior_"), "Lit only while it is held down"},
        {"Toggle", where("Toggle", "/behavior_"), "Each press flips it on or off"},
        {"Radio group", where("Radio group", "/behavior_"), "Only one pad per group stays lit"},
        {"\u00D7", rows()[0].cross, "Delete preset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // Each case starts from a pointer at rest with no text on show, so a text left over from
        // the case before cannot pass for this one's.
        rest_pointer();
        EXPECT_EQ(hover_text_shown(), "");
        move_to(c.point);
        EXPECT_EQ(hover_text_shown(), without_blanks(c.text));
    }
    rest_pointer();
    move_to(rows()[0].name);
    EXPECT_EQ(hover_text_shown(), "") << "a preset's row has none";
}

TEST_F(PanelsTest, TheListTakesTheHeightLeftInItsColumnAndScrollsOnlyWhenItsRowsDoNotFit) {
    ImGui::GetIO().DisplaySize = {900, 1100};
    struct Case {
        int presets;
        bool fits;  // 26 points a row, 8 between rows, in the column's room of some 420
    };
    for (const Case& c : {Case{3, true}, Case{12, true}, Case{13, false}, Case{30, false}}) {
        SCOPED_TRACE(c.presets);
        std::vector<Preset> list;
        for (int i = 1; i <= c.presets; ++i)
            list.push_back(preset_with("P" + std::to_string(i), {}));
        shared_ = make_hub(list, std::nullopt);
        open();
        frame();
        const ImGuiWindow* column = window_named("/presets_");
        const ImGuiWindow* shown = window_named("/list_");
        ASSERT_NE(column, nullptr);
        ASSERT_NE(shown, nullptr);
        const float column_bottom = column->Pos.y + column->Size.y;
        if (c.fits) {
            EXPECT_EQ(shown->Size.y, c.presets * 26 + (c.presets - 1) * 8);
            EXPECT_GT(column_bottom - (shown->Pos.y + shown->Size.y), 0) << "room to spare";
        } else {
            EXPECT_NEAR(shown->Pos.y + shown->Size.y, column_bottom, 1.0f) << "down to the column's end";
        }
        EXPECT_EQ(shown->ScrollMax.y > 0, !c.fits);
        EXPECT_EQ(column->ScrollMax.y, 0.0f) << "the column itself does not scroll";
        const std::vector<Row> drawn = rows();
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.front().text, "P1");
        // The last row drawn begins inside the list (26 points high, its × centred).
        EXPECT_LE(drawn.back().cross.y - 13, shown->Pos.y + shown->Size.y);
    }
}

// A pad is selected before the field is clicked, so an editing key that slipped through to the
// grid would have something to change. The field's text is passed as a function, so the check can
// read it as it is at that moment.
TEST_F(PanelsTest, ThePresetNameFieldKeepsTheKeysWhileItHoldsTheKeyboard) {
    paint({{{0, 0}, {{255, 0, 0}, {}}}});
    App& app = open();
    click({0, 0});
    click_text("Preset name...", "/presets_");
    type("abc");
    ASSERT_EQ(app.preset_name, "abc");

    expect_editing_keys_go_to_the_field([&] { return app.preset_name; }, {{255, 0, 0}, {}});
    EXPECT_EQ(app.status, "Cleared 1 pads");
    EXPECT_EQ(app.preset_name, "ababc");
}

TEST_F(PanelsTest, BelowTheFullWidthTheGapsAndThePresetColumnGiveUpWidthInProportion) {
    struct Case {
        float area;  // the central area's width: the window's less 40
        layout::Columns columns;
    };
    // The columns need 250 + 28 + 190 + 28 + 240 = 736 points. Colour and behaviour keep their
    // widths, and the two gaps and the preset column, 296 together, share what is missing. At 680
    // that is 56, so each keeps 240 / 296 of its width: gaps of 22.7 and a preset column of 194.6.
    const float kept = (296.0f - 56) / 296;
    const Case cases[] = {
        {860, {250, 28, 190, 240}},
        {736, {250, 28, 190, 240}},
        {716, {250, 28 * (276.0f / 296), 190, 240 * (276.0f / 296)}},
        {680, {250, 28 * kept, 190, 240 * kept}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        const layout::Columns got = layout::columns(c.area);
        EXPECT_FLOAT_EQ(got.color, c.columns.color);
        EXPECT_FLOAT_EQ(got.gap, c.columns.gap);
        EXPECT_FLOAT_EQ(got.behavior, c.columns.behavior);
        EXPECT_FLOAT_EQ(got.presets, c.columns.presets);
        // The columns do not grow beyond 736: at 860 they keep their full widths. Below 736 they
        // must fit the area, and the small allowance covers float rounding.
        EXPECT_LE(got.color + got.behavior + got.presets + 2 * got.gap, std::max(c.area, 736.0f) + 0.01f);
    }
}

TEST_F(PanelsTest, AtTheSmallestWindowEveryControlIsWholeAndTheLastCrossDeletes) {
    ImGui::GetIO().DisplaySize = {720, 640};
    const std::string long_name = "A preset name far too long for the narrower row";
    shared_ = make_hub(
        std::vector<Preset>{preset_with("Warm", {}), preset_with(long_name, {}), preset_with("Stage", {}),
                            preset_with("Last", {})},
        std::string("Stage"));
    paint({{{0, 0}, {{0, 200, 0}, PadMode::radio(4)}}});
    App& app = open();
    click({0, 0});  // colour controls enabled; the behaviour column shows its group row and hint
    rest_pointer();
    frame();

    // Side by side within the central area's margins, nothing past its
    // right edge at 700.
    const float kept = (296.0f - 56) / 296;
    const float gap = 28 * kept;
    struct Column {
        const char* name;
        float left, width;
    };
    const Column columns[] = {
        {"/color_", 20, 250},
        {"/behavior_", 20 + 250 + gap, 190},
        {"/presets_", 20 + 250 + gap + 190 + gap, 240 * kept},
    };
    for (const Column& c : columns) {
        SCOPED_TRACE(c.name);
        const ImGuiWindow* window = window_named(c.name);
        ASSERT_NE(window, nullptr);
        // ImGui places windows at whole points.
        EXPECT_NEAR(window->Pos.x, c.left, 1.0f);
        EXPECT_NEAR(window->Size.x, c.width, 1.0f);
        EXPECT_LE(window->Pos.x + window->Size.x, 700);
        EXPECT_EQ(window->ScrollMax.x, 0.0f) << "nothing reaches past the column's right edge";
    }
    EXPECT_NEAR(columns[2].left + columns[2].width, 700, 0.01f);
    EXPECT_NEAR(window_named("/presets_")->Pos.x + window_named("/presets_")->Size.x, 700, 1.0f);
    ASSERT_NE(window_named("/list_"), nullptr);
    EXPECT_EQ(window_named("/list_")->ScrollMax.x, 0.0f);

    // Every text drawn whole, left of the column's edge; columns may scroll
    // down, so each is scrolled to its end to see its last controls.
    auto whole = [&](const char* label, const char* column) {
        SCOPED_TRACE(label);
        const ImGuiWindow* window = window_named(column);
        const auto found = find_text(label, column);
        ASSERT_TRUE(found);
        EXPECT_LE(found->max.x, window->InnerRect.Max.x);
        EXPECT_GE(found->min.x, window->Pos.x);
    };
    // The list shows two rows here, Stage's (the active preset's) at start;
    // its first come with a scroll up, its last with a scroll down, below.
    ASSERT_NE(window_named("/list_"), nullptr);
    wheel_at(window_named("/list_")->Rect().GetCenter(), 10);
    rest_pointer();
    for (const char* label : {"PRESETS", "Save", "Preset name...", "Warm"})
        whole(label, "/presets_");
    for (const char* label : {"COLOR", "R"})
        whole(label, "/color_");
    for (const char* label : {"BEHAVIOR", "Static", "Momentary", "Toggle"})
        whole(label, "/behavior_");
    const float column_top = where("COLOR", "/color_").y;
    wheel_at({columns[0].left + 20, column_top + 60}, -10);
    for (const char* label : {"G", "B"})
        whole(label, "/color_");
    wheel_at({columns[1].left + 20, column_top + 60}, -10);
    for (const char* label : {"Radio group", "Group", "1", "2", "3", "4", "5", "6", "7", "8"})
        whole(label, "/behavior_");
    EXPECT_TRUE(text_within({0, 0}, {2000, 2000}, "/behavior_").contains("Offstateisthesamecolour,dimmed."));
    rest_pointer();

    // The rows: each "×" whole, 28 points wide, at the end of its row, the
    // long name cut off before it.
    const ImGuiWindow* list = window_named("/list_");
    std::vector<Row> shown = rows();
    ASSERT_GE(shown.size(), 2u);
    for (const Row& row : shown) {
        SCOPED_TRACE(row.text);
        EXPECT_LE(row.cross.x + 14, list->InnerRect.Max.x + 0.01f);
        EXPECT_GT(row.cross.x + 14, list->InnerRect.Max.x - 2) << "at the end of the row";
    }
    EXPECT_THAT(shown[1].text, ::testing::EndsWith("...")) << shown[1].text;

    // The list scrolls to its last row, whose "×" deletes it.
    wheel_at(shown.front().name, -10);
    shown = rows();
    ASSERT_EQ(shown.back().text, "Last");
    click_at(shown.back().cross);
    settle();
    EXPECT_EQ(app.status, "Deleted 'Last' \u2014 Ctrl+Z to undo");
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("Warm", long_name, "Stage"));

    // The name field and "Save" work at this width too.
    click_text("Preset name...", "/presets_");
    type("Narrow");
    click_text("Save", "/presets_");
    settle();
    EXPECT_EQ(app.status, "Saved 'Narrow'");
}

// From the smallest window to a 4K screen, with the tallest columns (a radio
// pad selected: its group row and hint) and with nothing selected (the
// colour column's hint): every column whole inside the window, above the
// status line, and nothing in it beyond its edges, so no scroll bar; the
// grid as wide as the area where that leaves the columns room, else as high
// as fits and centred.
TEST_F(PanelsTest, AtEverySizeTheColumnsShowWholeAndTheGridTakesWhatIsLeft) {
    struct Case {
        ImVec2 size;
        // At 900 x 820 the window's own fonts leave the grid its full width
        // (the window tests click pads there by it); ImGui's built-in font,
        // which these frames draw with, is taller in the small style.
        std::optional<bool> full_width_grid;
    };
    const Case cases[] = {
        {{720, 640}, false},   {{900, 820}, std::nullopt}, {{1270, 990}, false},
        {{1920, 1080}, false}, {{3840, 2160}, false},      {{900, 1100}, true},
    };
    std::vector<Preset> list;
    for (int i = 1; i <= 40; ++i)
        list.push_back(preset_with("P" + std::to_string(i), {}));
    for (const Case& c : cases) {
        for (const bool radio_selected : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.size.x)) + " x " +
                         std::to_string(static_cast<int>(c.size.y)) + (radio_selected ? ", radio pad" : ""));
            ImGui::GetIO().DisplaySize = c.size;
            shared_ = make_hub(list, std::nullopt);
            paint({{{0, 0}, {{0, 200, 0}, PadMode::radio(4)}}});
            App& app = open();
            if (radio_selected)
                click({0, 0});
            rest_pointer();
            frame();
            ASSERT_EQ(app.selection.empty(), !radio_selected);

            ASSERT_NE(window_named("/status_"), nullptr);
            const float status_top = window_named("/status_")->Pos.y;
            for (const char* name : {"/color_", "/behavior_", "/presets_"}) {
                SCOPED_TRACE(name);
                const ImGuiWindow* column = window_named(name);
                ASSERT_NE(column, nullptr);
                const ImRect rect = column->Rect();
                EXPECT_GE(rect.Min.x, 0);
                EXPECT_LE(rect.Max.x, c.size.x);
                EXPECT_LE(rect.Max.y, status_top);
                EXPECT_FALSE(column->ScrollbarY || column->ScrollbarX);
                EXPECT_EQ(column->ScrollMax.y, 0.0f);
                EXPECT_EQ(column->ScrollMax.x, 0.0f);
                EXPECT_LE(column->ContentSize.y, rect.GetHeight());
                // Every shape and letter the column drew, inside it (the
                // anti-aliased fringe of an edge aside).
                ImRect inside = rect;
                inside.Expand(1.0f);
                const ImDrawData* data = ImGui::GetDrawData();
                for (int l = 0; l < data->CmdListsCount; ++l) {
                    const ImDrawList& drawn = *data->CmdLists[l];
                    // The preset list scrolls, and draws rows beyond its edge clipped.
                    const std::string_view owner = drawn._OwnerName ? drawn._OwnerName : "";
                    if (owner.find(name) == std::string_view::npos || owner.find("/list_") != std::string_view::npos)
                        continue;
                    for (const ImDrawVert& vertex : drawn.VtxBuffer) {
                        ASSERT_TRUE(inside.Contains(ImVec2(vertex.pos.x, vertex.pos.y)))
                            << drawn._OwnerName << ": (" << vertex.pos.x << ", " << vertex.pos.y << ")";
                    }
                }
            }
            // The list alone scrolls, its rows being more than fit.
            ASSERT_NE(window_named("/list_"), nullptr);
            EXPECT_GT(window_named("/list_")->ScrollMax.y, 0.0f);

            const GridGeometry grid = app.grid_geometry();
            const float area = c.size.x - 40;
            EXPECT_FLOAT_EQ(grid.pad_width, 2 * grid.pad_height);
            const float grid_width = 8 * grid.pad_width + 42;
            EXPECT_NEAR(grid.left - 20, 20 + area - (grid.left + grid_width), 1.0f) << "centred";
            if (c.full_width_grid == true) {
                EXPECT_FLOAT_EQ(grid.pad_width, (area - 42) / 8);
            } else if (c.full_width_grid == false) {
                EXPECT_LT(grid.pad_width, (area - 42) / 8);
            }
        }
    }
}

// Where the keyboard's focus is, as ImGui outlines it; empty when nowhere.
ImRect focused() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.NavId == 0 || !g.NavWindow || g.NavDisableHighlight)
        return {};
    return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[ImGuiNavLayer_Main]);
}

// Everything with the keyboard alone, the pointer never on the window:
// Tab goes through every control in reading order and round again, Shift+Tab
// back the same way; the arrows stay the grid's wherever the focus is; Space
// and Enter press the focused control; Tab into a text field takes the
// typing and Escape leaves it.
TEST_F(PanelsTest, EveryControlIsReachedAndWorkedFromTheKeyboard) {
    Board warm;
    warm.set_pad(0, 0, {{200, 0, 0}, {}});
    shared_ = make_hub(std::vector<Preset>{Preset("Warm", warm), preset_with("Cool", {})}, std::nullopt);
    App& app = open();
    // A frame more, so that WantTextInput, which ImGui sets from the frame
    // before, tells about the control tabbed to.
    auto tab = [&](bool back = false) {
        press_key(ImGuiKey_Tab, false, back);
        frame();
    };
    // The text drawn in the focused control, or its label just right of it.
    auto focus_on = [&](std::string_view text, std::string_view window) {
        const auto found = find_text(text, window);
        const ImRect rect = focused();
        return found && rect.GetArea() > 0 &&
               (rect.Contains(found->center()) ||
                (found->min.x >= rect.Max.x && found->min.x - rect.Max.x < 12 && rect.Min.y < found->center().y &&
                 found->center().y < rect.Max.y));
    };

    tab();
    const GridGeometry grid = app.grid_geometry();
    EXPECT_NEAR(focused().Min.x, grid.left, 0.5f) << "the grid first";
    EXPECT_NEAR(focused().Min.y, grid.top, 0.5f);
    key(ImGuiKey_DownArrow);
    EXPECT_THAT(app.selection.pads(), ElementsAre(Position{0, 0}));
    EXPECT_NEAR(focused().Min.y, grid.top, 0.5f) << "the arrow moved the selection, not the focus";

    // Round once: the swatch, R, G, B, hex, four behaviours, the checkbox,
    // the name field ("Save" is greyed while it is empty), two rows and
    // their crosses, then the grid again.
    std::vector<ImRect> stops{focused()};
    for (int i = 0; i < 30; ++i) {
        tab();
        if (ImGui::GetIO().WantTextInput)
            key(ImGuiKey_Escape);  // a field tabbed into takes the typing; out again, focus kept
        if (focused().Min.x == stops.front().Min.x && focused().Min.y == stops.front().Min.y)
            break;
        stops.push_back(focused());
    }
    ASSERT_EQ(stops.size(), 16u);
    // Reading order: the grid, then column by column, each from the top
    // and along a line from the left.
    const float columns_top = window_named("/color_")->Pos.y;
    const float behavior_left = window_named("/behavior_")->Pos.x;
    const float presets_left = window_named("/presets_")->Pos.x;
    auto reading = [&](const ImRect& r) {
        const int column = r.Min.y < columns_top ? 0 : r.Min.x < behavior_left ? 1 : r.Min.x < presets_left ? 2 : 3;
        return std::tuple(column, r.Min.y, r.Min.x);
    };
    for (std::size_t i = 1; i < stops.size(); ++i)
        EXPECT_LT(reading(stops[i - 1]), reading(stops[i])) << i;
    for (std::size_t i = stops.size(); i-- > 0;) {
        tab(true);
        if (ImGui::GetIO().WantTextInput)
            key(ImGuiKey_Escape);
        EXPECT_EQ(focused().Min.y, stops[i].Min.y) << "Shift+Tab, " << i;
    }

    // A behaviour set with Space, the arrows still the grid's meanwhile.
    while (!focus_on("Toggle", "/behavior_") && stops.size() < 100) {
        tab();
        stops.push_back({});
    }
    ASSERT_TRUE(focus_on("Toggle", "/behavior_"));
    key(ImGuiKey_Space);
    EXPECT_EQ(shared_->board().pad(0, 0), (Pad{{0, 0, 0}, PadMode::toggle()}));
    EXPECT_EQ(app.status, "1 pads set to toggle");
    key(ImGuiKey_RightArrow);
    EXPECT_THAT(app.selection.pads(), ElementsAre(Position{0, 1}));
    key(ImGuiKey_LeftArrow);
    EXPECT_TRUE(focus_on("Toggle", "/behavior_")) << "the focus stays where it was";

    // Back to the hex field, typed in, on with Tab.
    for (int i = 0; i < 3; ++i)
        tab(true);
    ASSERT_TRUE(focus_on("Hex", "/color_"));
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "tabbed into, the field takes the typing";
    type("#FF8000");
    tab();
    EXPECT_EQ(shared_->board().pad(0, 0), (Pad{{255, 128, 0}, PadMode::toggle()}));
    EXPECT_TRUE(focus_on("Static", "/behavior_"));

    // The name field, saved with Enter.
    for (int i = 0; i < 5; ++i)
        tab();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    type("Walk");
    key(ImGuiKey_Enter);
    settle();
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("Warm", "Cool", "Walk"));
    EXPECT_EQ(shared_->active(), "Walk");

    // Escape leaves the field and keeps the selection.
    key(ImGuiKey_Enter);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "Enter on the focused field";
    type("x");
    key(ImGuiKey_Escape);
    frame();
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);
    EXPECT_FALSE(app.selection.empty());

    // A preset loaded with Enter on its row ("Save" greyed again).
    tab();
    ASSERT_TRUE(focus_on("Warm", "/presets_"));
    key(ImGuiKey_Enter);
    EXPECT_EQ(shared_->active(), "Warm");
    EXPECT_EQ(shared_->board().pad(0, 0), (Pad{{200, 0, 0}, {}}));
}

// Names, typed text and status messages can hold characters the fonts have not loaded yet, so each
// text has to be announced. Control characters are announced as U+FFFD, the form in which they are
// drawn.
TEST_F(PanelsTest, EveryTextShownIsGivenToTheFonts) {
    shared_ = make_hub(
        std::vector<Preset>{preset_with("\u65E5\u672C\u8A9E", {}), preset_with("Line\nbreak", {})}, std::nullopt);
    App& app = open();
    EXPECT_THAT(window_.shown_text, ::testing::Contains("\u65E5\u672C\u8A9E")) << "before the first frame";
    click_text("Preset name...", "/presets_");
    type("\u0416");
    app.status = "Saved '\u2713'";
    // Forgets what opening announced, so the check covers just the one frame drawn next.
    window_.shown_text.clear();
    frame();
    EXPECT_THAT(window_.shown_text, ::testing::IsSupersetOf({std::string("\u65E5\u672C\u8A9E"),
                                                            std::string("Line\uFFFDbreak"), std::string("\u0416"),
                                                            std::string("Saved '\u2713'")}));
}

// What an edit and its undo touch: the pads' colours and behaviours, the
// list, presets.json, the active preset and the remembered one.
struct Edited {
    Layout layout{};
    std::vector<Preset> list;
    std::vector<Preset> file;
    std::optional<std::string> active;
    std::optional<std::string> remembered;

    // Compares all five members, so an undo that restores the pads but leaves the file or the
    // active name behind counts as different.
    bool operator==(const Edited&) const = default;
};

// GoogleTest finds this by its argument type and uses it in failure messages. Of the layout it
// prints pad (0, 0) alone, so two values can differ and still print alike.
void PrintTo(const Edited& e, std::ostream* os) {
    *os << "list [";
    for (const Preset& p : e.list) *os << p.name << " ";
    *os << "] file [";
    for (const Preset& p : e.file) *os << p.name << " ";
    *os << "] active " << e.active.value_or("-") << " remembered " << e.remembered.value_or("-")
        << " pad (0,0) " << int(e.layout[0][0].color.r) << "," << int(e.layout[0][0].color.g) << ","
        << int(e.layout[0][0].color.b) << " kind " << int(e.layout[0][0].mode.kind);
}

class UndoTest : public PanelsTest {
protected:
    // Presets A (the active one), B and Live, in the file and in the hub as
    // a start from the data folder finds them; pad (7, 7) is a lit Toggle.
    // The same in a data folder emptied first, once the last hub's saves have finished.
    App& reopen_with_presets(bool with_tray = false) {
        shared_.reset();
        for (const auto& entry : fs::directory_iterator(data_folder()))
            fs::remove_all(entry.path());
        return open_with_presets(with_tray);
    }

    // Presets A (the active one), B and Live, in the file and in the hub as
    // a start from the data folder finds them; pad (7, 7) is a lit Toggle.
    App& open_with_presets(bool with_tray = false) {
        Board a;
        a.set_pad(0, 0, {{200, 0, 0}, {}});
        a.set_pad(7, 7, {{0, 0, 90}, PadMode::toggle()});
        Board b;
        b.set_pad(0, 0, {{0, 0, 200}, PadMode::momentary()});
        Board live;
        live.set_pad(0, 0, {{0, 200, 0}, {}});
        const std::vector<Preset> list{Preset("A", a), Preset("B", b), Preset("Live", live)};
        // The files are written before the hub is made, since the hub reads the list and the
        // remembered name from the folder when it is constructed.
        presets::Store store(data_folder());
        EXPECT_TRUE(store.save(list));
        store.save_last_name("A");
        shared_ = std::make_shared<Shared>(data_folder());
        // A press flips a Toggle pad on and the release leaves it so: pad (7, 7) is lit from here
        // on.
        shared_->pad_input(7, 7, true);
        shared_->pad_input(7, 7, false);
        return open(with_tray);
    }

    Edited edited() {
        // The order must match the members of Edited. Braces evaluate from left to right, so the
        // active name is read after stored() has waited for the writes.
        return {layout_of(shared_->board()), shared_->presets(), stored(), shared_->active(), stored_last_name()};
    }

};

TEST_F(UndoTest, EachEditComesUndoneAndRedoneOnTheBoardTheListAndTheFile) {
    struct Case {
        const char* name;
        std::function<void()> prepare;  // a step before the one tried
        std::function<void()> edit;
        const char* label;  // as the status line names the step
        bool load = false;  // a whole board: every pad put out
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {"colour: a drag on the R slider is one step however many frames", nothing,
         [this] {
             click({7, 7});  // the lit Toggle pad: it stays lit
             const ImVec2 r = where("R", "/color_");
             press_at({r.x - 60, r.y});
             move_to({r.x - 40, r.y});
             move_to({r.x - 20, r.y});
             release();
         },
         "Colour 1 pads"},
        {"behaviour", nothing,
         [this] {
             click({0, 0});
             click({1, 1}, true);
             click_text("Toggle", "/behavior_");
         },
         "4 pads set to toggle"},
        {"paste", nothing,
         [this] {
             click({0, 0});
             key(ImGuiKey_C, true);
             click({3, 3});
             key(ImGuiKey_V, true);
         },
         "Paste 1 pads"},
        {"clear", nothing,
         [this] {
             click({7, 7});
             key(ImGuiKey_Delete);
         },
         "Clear 1 pads"},
        {"load", nothing, [this] { click_at(rows_named("B").at(0).name); }, "Load 'B'", true},
        {"load from the tray", nothing,
         [this] {
             shared_->activate(*shared_->find_preset("Live"), Chooser::Tray);
             frame();
         },
         "Load 'Live'", true},
        {"save over an existing name",
         [this] {
             click({0, 0});
             key(ImGuiKey_Delete);
         },
         [this] {
             click_text("Preset name...", "/presets_");
             type("B");
             key(ImGuiKey_Enter);
             click({5, 5});  // the keyboard back to the pads
         },
         "Save 'B'"},
        {"delete the active preset", nothing, [this] { click_at(rows_named("A").at(0).cross); },
         "Delete 'A'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App& app = reopen_with_presets();
        c.prepare();
        const Edited start = edited();
        c.edit();
        settle();  // a save's name becomes the active one once it is written
        const Edited after = edited();
        ASSERT_NE(after, start) << "the edit changed something";

        press_key(ImGuiKey_Z, true);
        EXPECT_EQ(app.status, std::string("Undid: ") + c.label);
        EXPECT_EQ(edited(), start);
        EXPECT_EQ(shared_->board().lit[7][7], !c.load) << "lit states stay, but for a load";
        press_key(ImGuiKey_Z, true, true);  // Ctrl+Shift+Z
        EXPECT_EQ(app.status, std::string("Redid: ") + c.label);
        EXPECT_EQ(edited(), after);

        press_key(ImGuiKey_Z, true);
        EXPECT_EQ(edited(), start);
        press_key(ImGuiKey_Y, true);
        EXPECT_EQ(app.status, std::string("Redid: ") + c.label);
        EXPECT_EQ(edited(), after);
        EXPECT_EQ(shared_->board().lit[7][7], !c.load);
    }
}

// A save of "New" waits for presets.lock, which another program holds; the
// person chooses again meanwhile; then the lock goes and the write succeeds
// or fails. The active preset is always the last one chosen, and Ctrl+S
// afterwards saves the board under that name. The save alone, as a
// baseline: a failed save leaves the preset that was active before.
TEST_F(UndoTest, TheLastChoiceDecidesTheActivePresetWhateverASaveWaitingOnTheLockDoes) {
    const std::string failed = "Save failed: ";
    struct Case {
        const char* name;
        std::function<void()> then;  // while the save waits
        bool fails;
        std::optional<std::string> active;
        std::optional<std::string> remembered;  // last_preset.txt
        std::string status;  // its start, for a failure
        bool unsaved;
    };
    const auto load_b = [this] { click_at(rows_named("B").at(0).name); };
    const auto tray_live = [this] {
        tray_icon_.handlers.chosen({"preset:Live", 0});
        ASSERT_TRUE(testing::eventually([&] { return shared_->active() == "Live"; }));
        frame();
    };
    const auto scene_b = [this] {
        (void)shared_->set_scene_buttons(true);
        shared_->scene_input(1, true);  // the second button: the second preset, B
        ASSERT_TRUE(testing::eventually([&] { return shared_->active() == "B"; }));
        frame();
    };
    const auto delete_new = [this] { click_at(rows_named("New").at(0).cross); };
    const auto undo = [this] {
        click({0, 0});  // the keyboard back to the pads
        press_key(ImGuiKey_Z, true);
    };
    const std::vector<Case> cases = {
        {"the save alone", nullptr, false, "New", "New", "Saved 'New'", false},
        {"the save alone, failing", nullptr, true, "A", "A", failed, false},
        {"a load", load_b, false, "B", "B", "Loaded 'B'", false},
        {"a load, the save failing", load_b, true, "B", "B", failed, false},
        {"a tray activation", tray_live, false, "Live", "Live", "Activated 'Live'", false},
        {"a tray activation, the save failing", tray_live, true, "Live", "Live", failed, false},
        {"a scene press", scene_b, false, "B", "B", "Activated 'B'", false},
        {"the saved preset deleted", delete_new, false, std::nullopt, "A", "Deleted 'New' \u2014 Ctrl+Z to undo",
         false},
        {"the saved preset deleted, the writes failing", delete_new, true, std::nullopt, "A", "Delete failed: ",
         false},
        {"an undo", undo, false, "A", "A", "Undid: Save 'New'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App& app = reopen_with_presets(true);
        auto lock = safe_file::FileLock::acquire(data_folder() / presets::LOCK_FILE, std::chrono::seconds(1));
        ASSERT_TRUE(lock) << lock.error();
        click_text("Preset name...", "/presets_");
        type("New");
        key(ImGuiKey_Enter);
        EXPECT_EQ(shared_->active(), "New") << "chosen at once";
        if (c.then)
            c.then();
        const fs::path file = data_folder() / presets::PRESETS_FILE;
        if (c.fails) {
            // Where the save will find the file once it has the lock: a folder that is not there.
            fs::remove(file);
            fs::create_symlink(data_folder() / "missing" / presets::PRESETS_FILE, file);
        }
        { auto released = std::move(*lock); }
        settle();

        EXPECT_EQ(shared_->active(), c.active);
        EXPECT_EQ(stored_last_name(), c.remembered);
        ASSERT_TRUE(app.status);
        if (c.status.ends_with(": "))
            EXPECT_TRUE(app.status->starts_with(c.status)) << *app.status;
        else
            EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.unsaved(), c.unsaved);

        if (c.fails)
            fs::remove(file);
        click({6, 6});  // the keyboard on the pads
        press_key('S', true);
        settle();
        if (!c.active) {
            EXPECT_EQ(app.status, "No active preset: type a name and press Save");
            continue;
        }
        EXPECT_EQ(app.status, "Saved '" + *c.active + "'");
        const auto list = stored();
        const auto saved = std::ranges::find(list, *c.active, &Preset::name);
        ASSERT_NE(saved, list.end());
        EXPECT_EQ(layout_of(saved->to_board()), layout_of(shared_->board())) << "the board under the right name";
    }
}

// Ctrl+Z pressed while a save still waits for its write: the save must not
// make its name the active preset afterwards, over what the undo put back.
TEST_F(UndoTest, AnUndoOrRedoBeforeTheSaveIsWrittenDecidesTheActivePreset) {
    struct Case {
        const char* name;
        std::vector<bool> redo;  // after the first undo: Ctrl+Z (false) or Ctrl+Y (true)
        std::optional<std::string> active;
        std::vector<std::string> listed;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"undone", {}, "A", {"A", "B", "Live"}, "Undid: Save 'New'"},
        {"undone and redone", {true}, "New", {"A", "B", "Live", "New"}, "Redid: Save 'New'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App& app = reopen_with_presets();
        auto lock = safe_file::FileLock::acquire(data_folder() / presets::LOCK_FILE, std::chrono::seconds(1));
        ASSERT_TRUE(lock) << lock.error();
        click_text("Preset name...", "/presets_");
        type("New");
        key(ImGuiKey_Enter);
        click({0, 0});  // the keyboard back to the pads
        press_key(ImGuiKey_Z, true);
        for (const bool redo : c.redo)
            press_key(redo ? ImGuiKey_Y : ImGuiKey_Z, true);
        { auto released = std::move(*lock); }
        settle();

        EXPECT_EQ(shared_->active(), c.active);
        EXPECT_EQ(stored_last_name(), c.active);
        EXPECT_THAT(names_of(stored()), ElementsAreArray(c.listed));
        EXPECT_EQ(app.status, c.status);
    }
}

// A row's name edited in place, from F2 on the active row or from the
// row's menu. Enter keeps a new name, trimmed, which the list, the active
// preset, the remembered name and the scene button follow, one undo step
// away; a blank name or another preset's is refused and said, the field
// keeping the keyboard; Escape, or the name as it was, changes nothing.
TEST_F(UndoTest, ARenameInPlaceKeepsANewNameAndRefusesABlankOrTakenOne) {
    enum class Opened { F2, Menu, MenuKey };
    enum class Ends { Enter, Escape };
    struct Case {
        const char* name;
        Opened opened;
        std::string typed;  // over the whole name, which the field selects
        Ends ends;
        std::optional<std::string> renamed;  // none when refused or left
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {"empty", Opened::F2, "", Ends::Enter, std::nullopt, "A preset needs a name"},
        {"blank", Opened::Menu, "   ", Ends::Enter, std::nullopt, "A preset needs a name"},
        {"another's name", Opened::F2, " B", Ends::Enter, std::nullopt, "'B' is already the name of another preset"},
        {"its own name", Opened::Menu, "A", Ends::Enter, std::nullopt, std::nullopt},
        {"Escape", Opened::F2, "Stage", Ends::Escape, std::nullopt, std::nullopt},
        {"a new name, trimmed", Opened::F2, "  Stage ", Ends::Enter, "Stage", "Renamed 'A' to 'Stage'"},
        {"a new name from the menu", Opened::Menu, "100%s ##x", Ends::Enter, "100%s ##x",
         "Renamed 'A' to '100%s ##x'"},
        {"a new name from the menu the Menu key opens", Opened::MenuKey, "Live 2", Ends::Enter, "Live 2",
         "Renamed 'A' to 'Live 2'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App& app = reopen_with_presets();
        shared_->set_scene_buttons(true);  // the first eight presets get the buttons: A the first
        rest_pointer();
        const Edited start = edited();

        if (c.opened == Opened::F2) {
            press_key(291);  // F2, by GLFW's number
        } else if (c.opened == Opened::MenuKey) {
            press_key(348);  // the Menu key, by GLFW's number
            frame();
            click_at(where("Rename", "##Popup"));
        } else {
            move_to(rows_named("1A").at(0).name);  // the badge, then the name
            ImGui::GetIO().MouseDown[1] = true;
            frame();
            ImGui::GetIO().MouseDown[1] = false;
            frame();
            frame();
            click_at(where("Rename", "##Popup"));
        }
        // The field asks for the keyboard in the frame it first shows, has
        // it from the next, and ImGui says so from the one after.
        const auto frames_for_the_field = [this] {
            for (int i = 0; i < 3 && !ImGui::GetIO().WantTextInput; ++i)
                frame();
        };
        frames_for_the_field();
        ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the field holds the keyboard";
        if (c.typed.empty())
            key(ImGuiKey_Delete);
        else
            type(c.typed);
        key(c.ends == Ends::Enter ? ImGuiKey_Enter : ImGuiKey_Escape);
        settle();
        EXPECT_EQ(app.status, c.status);

        if (!c.renamed) {
            EXPECT_EQ(edited(), start);
            EXPECT_EQ(shared_->scene_button_of("A"), 0);
            frames_for_the_field();
            EXPECT_EQ(ImGui::GetIO().WantTextInput, c.status.has_value()) << "refused: the field kept for another try";
            continue;
        }
        const std::string& renamed = *c.renamed;
        Edited after = start;
        after.list[0].name = renamed;
        after.file[0].name = renamed;
        after.active = after.remembered = renamed;
        EXPECT_EQ(edited(), after);
        EXPECT_EQ(shared_->scene_button_of(renamed), 0);
        rest_pointer();
        EXPECT_EQ(rows_named(without_blanks("1" + renamed)).size(), 1u) << "shown as typed";
        EXPECT_FALSE(ImGui::GetIO().WantTextInput);

        press_key(ImGuiKey_Z, true);
        EXPECT_EQ(app.status, "Undid: Rename 'A' to '" + renamed + "'");
        EXPECT_EQ(edited(), start);
        EXPECT_EQ(shared_->scene_button_of("A"), 0);
        press_key(ImGuiKey_Y, true);
        EXPECT_EQ(app.status, "Redid: Rename 'A' to '" + renamed + "'");
        EXPECT_EQ(edited(), after);
        EXPECT_EQ(shared_->scene_button_of(renamed), 0);
    }
}

// While the field has the keyboard Ctrl+Z belongs to its text: the typed "x" goes and the cleared
// pad stays black. After a click on the grid the same keys undo the clear.
TEST_F(UndoTest, NoUndoWhileTheNameFieldHoldsTheKeyboard) {
    App& app = open_with_presets();
    click({0, 0});
    key(ImGuiKey_Delete);
    click_text("Preset name...", "/presets_");
    type("x");
    press_key(ImGuiKey_Z, true);
    EXPECT_EQ(app.preset_name, "") << "the field took back its typing";
    EXPECT_EQ(shared_->board().pad(0, 0).color, (Rgb{0, 0, 0})) << "and the pads were left alone";
    EXPECT_EQ(app.status, "Cleared 1 pads");

    click({0, 0});
    press_key(ImGuiKey_Z, true);
    EXPECT_EQ(shared_->board().pad(0, 0).color, (Rgb{200, 0, 0}));
    EXPECT_EQ(app.status, "Undid: Clear 1 pads");
}

TEST_F(UndoTest, TheUnsavedMarkShowsAfterAnEditAndGoesOnSavingOrUndoing) {
    App& app = open_with_presets(true);
    // The mark's place: the right end of the active row, left of its "×".
    const auto hover_mark = [&] {
        const Row row = rows_named("A").at(0);
        // The mark is looked for by its hover text, 33 points left of the middle of the cross.
        move_to({row.cross.x - 33, row.cross.y});
        return hover_text_shown();
    };
    const auto tray_says_unsaved = [&] {
        // Reads the latest tooltip given to the tray icon, which must agree with the window at
        // each stage.
        return tray_icon_.tooltips.back().find("'A' has unsaved changes") != std::string::npos;
    };
    EXPECT_FALSE(app.unsaved());
    EXPECT_EQ(hover_mark(), "");
    EXPECT_FALSE(tray_says_unsaved());

    click({0, 0});
    key(ImGuiKey_Delete);
    EXPECT_TRUE(app.unsaved());
    EXPECT_EQ(without_blanks(hover_mark()), without_blanks(UNSAVED_HINT));
    EXPECT_TRUE(tray_says_unsaved());

    click({0, 0});
    press_key(ImGuiKey_Z, true);
    frame();
    // The mark depends on whether the board equals the saved preset, so an undo takes it away
    // without anything being saved.
    EXPECT_FALSE(app.unsaved()) << "undone back to the saved board";
    EXPECT_EQ(hover_mark(), "");
    EXPECT_FALSE(tray_says_unsaved());

    click({0, 0});
    key(ImGuiKey_Delete);
    EXPECT_TRUE(app.unsaved());
    // Ctrl+S saves under the active name with nothing typed in the field, so the black pad becomes
    // part of "A".
    press_key('S', true);
    settle();
    EXPECT_EQ(app.status, "Saved 'A'");
    EXPECT_FALSE(app.unsaved());
    EXPECT_EQ(hover_mark(), "");
    EXPECT_FALSE(tray_says_unsaved());
    EXPECT_EQ(shared_->find_preset("A")->to_board().pad(0, 0).color, (Rgb{0, 0, 0}));
    EXPECT_EQ(stored(), shared_->presets());
}

TEST_F(UndoTest, AnUndoThatCannotWriteTheFileSaysWhyAndCanBeDoneAgain) {
    App& app = open_with_presets();
    const std::vector<Preset> with_b = shared_->presets();
    click_at(rows_named("B").at(0).cross);
    // Lets the deletion reach the disk first, so that the failure below belongs to the undo alone.
    settle();

    // Root writes through permissions; nothing is written into a plain file.
    fs::remove_all(data_folder());
    std::ofstream(data_folder()) << "not a folder";
    press_key(ImGuiKey_Z, true);
    settle();
    EXPECT_EQ(app.status, "Undo failed: Not a directory");
    // The deleted preset is back in memory although the file could not be written, so the user
    // loses nothing that the window shows.
    EXPECT_EQ(shared_->presets(), with_b) << "the list in memory is back as it was";

    // Once the folder is there again, the step can be redone and undone.
    fs::remove(data_folder());
    fs::create_directory(data_folder());
    // Redo deletes "B" again and undo brings it back. The folder is new and empty, so the file
    // checked below must have been written whole from the list in memory.
    press_key(ImGuiKey_Y, true);
    press_key(ImGuiKey_Z, true);
    settle();
    EXPECT_EQ(app.status, "Undid: Delete 'B'");
    EXPECT_THAT(names_of(stored()), ElementsAre("A", "B", "Live"));
}

// A file the hub could not read, or one changed since it was read, must not be lost when a save
// replaces it: it is kept under a new name that the status line gives.
TEST_F(PanelsTest, TheStatusLineSaysWhatBecameOfTheFile) {
    const std::string broken = R"([{"name":"Mine","grid":[]},])";  // a stray comma
    const std::string theirs = R"([{"name":"Theirs","grid":[]}])";
    const fs::path file = data_folder() / presets::PRESETS_FILE;
    struct Case {
        const char* name;
        std::optional<std::string> at_start;  // none: no file
        std::optional<std::string> meanwhile;  // another program's save after the start
        const char* said_at_start;              // start of the status line; none: the hint
        const char* kept_as;                    // what the "Saved" line names
    };
    const Case cases[] = {
        {"unreadable at start", broken, std::nullopt, "presets.json could not be read (not a list of presets); "
                                                      "it will be kept aside as presets.json.unreadable-\u2026 at the next save",
         "presets.json.unreadable-"},
        {"saved by another instance since", std::nullopt, theirs, nullptr, "presets.json.changed-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(data_folder()))
            fs::remove_all(entry.path());
        // Written before the hub is made, since that is when the list is read. The other program's
        // file is written further down, after the start, so that the hub does not know of it.
        if (c.at_start)
            std::ofstream(file) << *c.at_start;
        shared_ = std::make_shared<Shared>(data_folder());
        App& app = open();
        frame();
        if (c.said_at_start) {
            EXPECT_EQ(app.status, c.said_at_start);
            EXPECT_TRUE(text_within({0, 0}, {2000, 2000}, "/presets_").contains("presets.jsoncouldnotberead"))
                << "the preset column says so in place of the empty list";
        } else {
            EXPECT_EQ(app.status, std::nullopt);
            EXPECT_TRUE(find_text("No presets saved yet.", "/presets_"));
        }
        if (c.meanwhile)
            std::ofstream(file) << *c.meanwhile;

        click_text("Preset name...", "/presets_");
        type("Live");
        key(ImGuiKey_Enter);
        settle();
        ASSERT_TRUE(app.status);
        const std::string saved = "Saved 'Live'; the file it replaced is kept as ";
        EXPECT_TRUE(app.status->starts_with(saved + c.kept_as)) << *app.status;
        // What follows the fixed words of the status is the file's name, so this checks that the
        // file named there really exists.
        const fs::path kept = data_folder() / app.status->substr(saved.size());
        EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
        // The new file holds "Live" alone: the other program's preset is not merged in but stays
        // in the file kept aside.
        EXPECT_EQ(presets::Store(data_folder()).load().size(), 1u);
        EXPECT_EQ(shared_->presets_unreadable(), std::nullopt) << "the file is the list's own now";
    }
}

// The saver waits for a lock that another program holds for 2 s: the window
// goes on drawing frames meanwhile, says "Saving…" from 100 ms on, and the
// outcome once the lock is let go.
TEST_F(PanelsTest, FramesGoOnWhileASaveWaitsAndSayItOnlyAfterATenthOfASecond) {
    using Clock = std::chrono::steady_clock;
    App& app = open();
    auto lock = safe_file::FileLock::acquire(data_folder() / presets::LOCK_FILE, std::chrono::seconds(1));
    ASSERT_TRUE(lock) << lock.error();
    click_text("Preset name...", "/presets_");
    type("Slow");
    const auto start = Clock::now();
    key(ImGuiKey_Enter);
    if (app.status_line() == std::string_view(SAVING_TEXT))
        EXPECT_GE(Clock::now() - start, SAVING_AFTER) << "nothing said before the save has taken 100 ms";
    else
        EXPECT_EQ(app.status, std::nullopt);
    EXPECT_THAT(names_of(shared_->presets()), ElementsAre("Slow")) << "the list in memory changed at once";

    // Frames until the lock has been held 2 s; each returns while the save waits.
    std::optional<std::string> said;
    while (Clock::now() - start < std::chrono::seconds(2)) {
        frame();
        if (Clock::now() - start > SAVING_AFTER)
            said = app.status_line();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(said, SAVING_TEXT);
    EXPECT_TRUE(find_text("Slow", "/presets_")) << "the list is drawn while it is being saved";
    EXPECT_EQ(presets::Store(data_folder()).load(), std::vector<Preset>{}) << "the save was still waiting";

    { auto released = std::move(*lock); }
    settle();
    EXPECT_EQ(app.status, "Saved 'Slow'");
    EXPECT_THAT(names_of(stored()), ElementsAre("Slow"));
}

// The session's edits as the next start finds them, through real files in
// the data folder and a hub that reads them as main's does.
class WorkingCopyTest : public PanelsTest {
protected:
    // What main does at Quit, then a start on the data folder as it is.
    App& restart() {
        shared_->finish_saves();
        shared_ = std::make_shared<Shared>(data_folder());
        return open();
    }
    bool has_working_copy() {
        shared_->finish_saves();
        return fs::exists(data_folder() / presets::WORKING_COPY_FILE);
    }
    void empty_data_folder() {
        shared_->finish_saves();
        for (const auto& entry : fs::directory_iterator(data_folder()))
            fs::remove_all(entry.path());
    }
};

TEST_F(WorkingCopyTest, EditsNotSavedComeBackAtTheNextStartOneUndoFromTheSavedBoard) {
    const Preset live = preset_with("Live", {200, 0, 0});
    const Pad green{{0, 200, 0}, PadMode::toggle()};
    struct Case {
        const char* name;
        bool with_preset;
        std::function<void()> before_quit;
        bool restored;
        Pad pad_at_start;  // pad (1, 1) at the next start
    };
    const Case cases[] = {
        {"edits to the active preset", true, [] {}, true, green},
        {"a fresh data folder, nothing saved yet", false, [] {}, true, green},
        {"saved before quitting", true, [&] { press_key('S', true); }, false, green},
        {"painted back to the saved board", true, [&] { paint({{{1, 1}, Pad{}}}); }, false, Pad{}},
        {"painted back to black without a preset", false, [&] { paint({{{1, 1}, Pad{}}}); }, false, Pad{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_data_folder();
        if (c.with_preset) {
            presets::Store store(data_folder());
            ASSERT_TRUE(store.save(std::vector{live}));
            store.save_last_name("Live");
        }
        const Board saved = c.with_preset ? live.to_board() : Board{};
        restart();
        paint({{{1, 1}, green}});
        c.before_quit();

        App& app = restart();
        const std::optional<std::string> active = c.with_preset ? std::optional<std::string>("Live") : std::nullopt;
        EXPECT_EQ(shared_->active(), active);
        EXPECT_EQ(shared_->board().pad(1, 1), c.pad_at_start);
        EXPECT_EQ(shared_->board().pad(0, 0), saved.pad(0, 0));
        if (!c.restored) {
            EXPECT_NE(app.status, RESTORED_TEXT);
            EXPECT_FALSE(app.unsaved());
            EXPECT_FALSE(has_working_copy());
            continue;
        }
        EXPECT_EQ(app.status, RESTORED_TEXT);
        EXPECT_EQ(app.unsaved(), c.with_preset);
        EXPECT_TRUE(has_working_copy());

        press_key(ImGuiKey_Z, true);
        settle();
        EXPECT_EQ(layout_of(shared_->board()), layout_of(saved)) << "Ctrl+Z gives the saved board";
        EXPECT_EQ(shared_->active(), active);
        EXPECT_FALSE(app.unsaved());
        EXPECT_FALSE(has_working_copy()) << "the saved board needs no copy";
    }
}

TEST_F(WorkingCopyTest, ADamagedWorkingCopyIsKeptAsideAndIgnored) {
    const Preset live = preset_with("Live", {200, 0, 0});
    presets::Store store(data_folder());
    ASSERT_TRUE(store.save(std::vector{live}));
    store.save_last_name("Live");
    const std::string damaged = "[{\"name\": \"Live\", \"grid\": [[";
    std::ofstream(data_folder() / presets::WORKING_COPY_FILE, std::ios::binary) << damaged;

    App& app = restart();
    EXPECT_EQ(layout_of(shared_->board()), layout_of(live.to_board()));
    EXPECT_NE(app.status, RESTORED_TEXT);

    paint({{{2, 2}, {{0, 0, 200}, {}}}});
    shared_->finish_saves();
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data_folder()))
        if (entry.path().filename().string().starts_with("board.json.unreadable-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream in(kept.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    EXPECT_EQ(store.load_working_copy(), Preset("Live", shared_->board()));
}


// A preset deleted while it was active leaves its name remembered: the next
// start says so over the default board rather than show a black board
// without a word.
TEST_F(WorkingCopyTest, ARememberedNameNoPresetHasIsSaidAtStart) {
    presets::Store store(data_folder());
    ASSERT_TRUE(store.save(std::vector{preset_with("Live", {200, 0, 0})}));
    store.save_last_name("Gone");
    App& app = restart();
    EXPECT_EQ(app.status, "'Gone' is no longer among the presets");
    EXPECT_EQ(shared_->active(), std::nullopt);
    EXPECT_EQ(layout_of(shared_->board()), layout_of(Board{}));
}

}  // namespace
}  // namespace prismdeck
