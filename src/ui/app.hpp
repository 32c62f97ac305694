// The main window: its frame (header, status bar, keyboard commands, hiding
// instead of closing while the tray exists), the pad grid editor, and under
// it the colour, behaviour and preset columns (app_panels.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/events.hpp"
#include "core/grid.hpp"
#include "core/shared.hpp"
#include "ui/color_picker.hpp"
#include "ui/history.hpp"
#include "ui/selection.hpp"
#include "ui/tray.hpp"
#include "ui/tray_icon.hpp"
#include "ui/window_system.hpp"

namespace prismdeck {

// One copied pad, placed relative to the position it was copied from.
struct ClipEntry {
    int row_offset{};
    int col_offset{};
    Pad pad;  // colour and behaviour; the lit state is never copied

    bool operator==(const ClipEntry&) const = default;
};

// Layout of the window, in points.
namespace layout {
inline constexpr float PAD_GAP = 6.0f;
inline constexpr float PAD_ROUNDING = 3.0f;
inline constexpr float COLOR_COLUMN_WIDTH = 250.0f;
inline constexpr float BEHAVIOR_COLUMN_WIDTH = 190.0f;
inline constexpr float PRESET_COLUMN_WIDTH = 240.0f;
inline constexpr float COLUMN_SPACING = 28.0f;

// The widths of the three control columns and of the two gaps between them,
// in a central area `width` points wide.
struct Columns {
    float color{};
    float gap{};
    float behavior{};
    float presets{};
};
// The widths above from 736 points up (a window 776 wide). In a narrower
// area the gaps and the preset column give up width in proportion, so that
// all three columns fit from the smallest window (720, an area of 680) up.
Columns columns(float width);
}  // namespace layout

// The status line's text while no message has been set.
inline constexpr const char* HINT_TEXT =
    "click to select  |  drag or shift-click for a range  |  Ctrl+C / Ctrl+V to copy pads  |  "
    "Delete to clear  |  M / T / R mark stateful pads";

// The hover text of the mark beside the active preset while the board differs from it.
inline constexpr const char* UNSAVED_HINT = "Unsaved changes: the pads differ from the saved preset (Ctrl+S saves)";
// What the status line says while a save has taken longer than SAVING_AFTER.
inline constexpr const char* SAVING_TEXT = "Saving\u2026";
inline constexpr std::chrono::milliseconds SAVING_AFTER{100};
// What the preset column shows in place of the empty list while presets.json
// could not be read.
inline constexpr const char* UNREADABLE_LIST_TEXT = "presets.json could not be read; it is kept aside at the next save.";

// What the status line says at start when the last session's unsaved edits
// came back from the working copy.
inline constexpr const char* RESTORED_TEXT = "Unsaved changes restored \u2014 Ctrl+Z for the saved preset";

// What the status line says when a name field left out characters typed or
// pasted into it: ImGui keeps 16-bit characters, and would store U+FFFD.
inline constexpr const char* BEYOND_BMP_TEXT =
    "Characters beyond U+FFFF (such as emoji) cannot be used in names; they were left out";

// Where a frame drew the pad grid, in points from the window's top-left.
struct GridGeometry {
    float left{};
    float top{};
    float pad_width{};
    float pad_height{};
};

// Needs a current ImGui context for its whole life. `window`, and
// `tray_icon` when given, must outlive it.
class App final : public FrameHandler {
public:
    // Without a tray icon the window has no tray: closing it ends the program.
    App(WindowSystem& window, std::shared_ptr<Shared> shared, TrayIcon* tray_icon = nullptr);

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // What happened since the last frame (hub.events()), close requests,
    // keyboard commands and the periodic repaint. Runs every frame, also
    // while hidden.
    void logic() override;
    // Draws the whole window from a fresh copy of the board.
    void ui() override;

    // The grid editor's commands, also bound to keys by `logic`.
    void copy_pads();
    void paste_pads();
    void clear_pads();
    // Takes back the last change made in the window or the tray, or does
    // again the last one taken back; the status line says which.
    void undo();
    void redo();
    // The board saved under `name`, over a preset of that name if there is
    // one; it is the active preset from now on.
    void save_board_as(const std::string& name);

    // Whether the board's colours or behaviours differ from the active
    // preset as saved; false without an active preset. As of the last frame.
    bool unsaved() const { return unsaved_; }

    // What the status line shows: "Saving…" while a write takes long, else
    // the message, or the hint while there is none.
    const char* status_line() const {
        return saving_ ? SAVING_TEXT : status ? status->c_str() : HINT_TEXT;
    }
    GridGeometry grid_geometry() const { return grid_; }

    // The state of the window, all owned by the GUI thread; `shared` is
    // also held by other threads.
    Selection selection;
    std::vector<ClipEntry> clipboard;
    std::string preset_name;            // the preset-name field's text
    std::string preset_filter;          // the filter field's text, while the list is long enough to have one
    std::optional<Tray> tray;           // none without a status-bar icon
    std::optional<std::string> status;  // the status-line message; the hint shows while none
    ColorPicker picker;
    bool picker_open = false;           // the picker's pop-up under the colour swatch
    Board board;                        // the window's copy of the hub's board
    std::shared_ptr<Shared> shared;
    History history;                    // this session's changes, for undo and redo

private:
    void header();
    float status_bar();  // its height, which the central area leaves free
    void central_area(float status_height);
    // The grid at the cursor, `pad_width` points a pad, centred in the
    // width left.
    void pad_grid(float pad_width);
    // The height the three columns need whatever is selected: the colour
    // column with its hint, the behaviour column for a radio pad, the
    // preset column with two rows of its list.
    float columns_height() const;
    float weak_label_height(const char* text, float width) const;
    void color_controls();
    // A typed colour field: R, G, B (`channel` 0 to 2) or the hex field
    // (`channel` 3). Applies what was typed once the entry is finished.
    void color_field(int channel, Rgb current, float width);
    void apply_typed_color(int channel, const std::string& text);
    void behavior_controls();
    void preset_panel();
    void scene_buttons_checkbox();
    void preset_name_field();
    void preset_rows();
    // Scrolls the current window (the preset list) one row of `row_stride`
    // points per notch of the mouse wheel turned over it.
    void wheel_rows(float row_stride);

    // A preset's name edited in place of its row (F2, or the row's menu).
    struct RenameEdit {
        enum class Phase {
            Focusing,  // the field asks for the keyboard, which it has from the next frame
            Editing,   // the field holds the keyboard; once it lets go without Enter, the edit is off
        };
        std::size_t index{};  // the row's place in the list
        std::string from;     // its name when the edit began
        std::string text;     // the field's
        Phase phase = Phase::Focusing;
    };
    std::optional<RenameEdit> rename_;
    // Where the "×" of the last deletion was, in screen points: a "×" there
    // does nothing until the pointer has left, so that a double click takes
    // one preset and not the next one too, moved up under the pointer.
    struct Spot {
        ImVec2 min, max;
    };
    std::optional<Spot> spent_cross_;
    // The field in place of the row; whether Enter was pressed in it.
    bool rename_field(float width);
    // The edit's name given to its preset, or refused with the reason on
    // the status line and the field kept for another try.
    void finish_rename();
    // The picker's pop-up hanging off the swatch; the colour picked in it this frame.
    std::optional<Rgb> picker_popup(Rgb current, ImVec2 swatch_min, ImVec2 swatch_max);
    // Whether a name field left out a character this frame, which the
    // status line then says (BEYOND_BMP_TEXT).
    bool refused_characters_ = false;
    // The active preset whose row the list last brought into view; a new
    // one is brought into view in the frame it first shows.
    std::optional<std::string> shown_active_;
    // The mouse wheel's turn over the list not yet a whole row (a touchpad's
    // scroll comes in fractions of a notch).
    float wheel_rest_ = 0.0f;
    // A heading or note in the small, weak style.
    void weak_label(const char* text) const;

    // Whether a text field holds the keyboard, so typing is left to it.
    bool text_input_active() const;
    // Tab, Shift+Tab, Enter and the arrows as this window wants them from
    // ImGui's keyboard navigation; run after each new frame, before drawing.
    void keyboard_navigation();
    // After drawing: a forward Tab from what is no tab stop starts from the
    // first control, and the focused control is outlined.
    void finish_navigation();
    // The keys of the editor, while no text field holds the keyboard.
    void editor_keys();
    // One step for the change of the pads made since the board was
    // `before`; none when nothing changed. `continued` folds it into the
    // last step when that one was the same kind, as a drag goes on.
    void record_pads(std::string label, const Layout& before, bool continued = false);
    // Whether the hub's board differs from the active preset as saved.
    bool board_differs_from_active() const;

    // Carries out what one event tells, in the order they came.
    void handle(const Event& event);
    void handle(const event::Activated& activated);
    void handle(const event::Written& written);
    void handle(const event::WriteFailed& failed);
    // Follows a write of presets.json until its event comes.
    void follow(std::optional<std::uint64_t> write);
    // Says "Saving…" once the oldest write left takes longer than SAVING_AFTER.
    void follow_writes();
    // The writes not ended yet, oldest first, and since when.
    std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> writes_;
    bool saving_ = false;
    bool connected_ = false;  // as the last event::ConnectionChanged said

    WindowSystem& window_;
    GridGeometry grid_;  // of the last frame
    // A colour change in a frame with the pointer's button down: the
    // changes that follow until it is let go are the same step.
    bool color_drag_ = false;
    // The colour fields' text while typed in: R, G, B and the hex field.
    std::array<std::string, 4> color_text_;
    // The field being typed in, with the pads and the colour it started
    // from: a click on a pad that ends the entry must not move it there.
    struct ColorEntry {
        ImGuiID field{};
        std::vector<Position> pads;
        Rgb base;
    };
    std::optional<ColorEntry> color_entry_;
    // A drag along an R, G or B field: the channel, its value and the
    // pointer's x when the button went down.
    struct ChannelDrag {
        int channel{};
        int start_value{};
        float start_x{};
        Rgb base;
    };
    std::optional<ChannelDrag> channel_drag_;
    bool unsaved_ = false;
};

}  // namespace prismdeck
