// The main window: its frame (header, status bar, keyboard commands, hiding
// instead of closing while the tray exists), the pad grid editor, and under
// it the colour, behaviour and preset columns (app_panels.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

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

    // Quit, tray upkeep, close and show requests, tray activations, keyboard
    // commands and the periodic repaint. Runs every frame, also while hidden.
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
    // one, which becomes the active preset once the file is written.
    void save_board_as(const std::string& name);

    // Whether the board's colours or behaviours differ from the active
    // preset as saved; false without an active preset. As of the last frame.
    bool unsaved() const { return unsaved_; }

    // What the status line shows: the message, or the hint while there is none.
    const char* status_line() const { return status ? status->c_str() : HINT_TEXT; }
    GridGeometry grid_geometry() const { return grid_; }

    // The state of the window, all owned by the GUI thread; `shared` and
    // `show_requested` are also held by other threads.
    Selection selection;
    std::vector<ClipEntry> clipboard;
    std::string preset_name;            // the preset-name field's text
    std::optional<Tray> tray;           // none without a status-bar icon
    std::optional<std::string> status;  // the status-line message; the hint shows while none
    ColorPicker picker;
    bool picker_open = false;           // the picker's pop-up under the colour swatch
    Board board;                        // the window's copy of the hub's board
    std::shared_ptr<Shared> shared;
    std::shared_ptr<std::atomic<bool>> show_requested;  // set by the tray thread
    std::shared_ptr<std::atomic<bool>> quit_requested;  // set by the tray thread at Quit
    std::uint64_t seen_activations{};   // tray activations already reported
    History history;                    // this session's changes, for undo and redo

private:
    void header();
    float status_bar();  // its height, which the central area leaves free
    void central_area(float status_height);
    void pad_grid();
    void color_controls();
    void behavior_controls();
    void preset_panel();
    void scene_buttons_checkbox();
    void preset_name_field();
    void preset_rows();
    // The picker's pop-up hanging off the swatch; the colour picked in it this frame.
    std::optional<Rgb> picker_popup(Rgb current, ImVec2 swatch_min, ImVec2 swatch_max);
    // A heading or note in the small, weak style.
    void weak_label(const char* text) const;

    // Whether a text field holds the keyboard, so typing is left to it.
    bool text_input_active() const;
    // The keys of the editor, while no text field holds the keyboard.
    void editor_keys();
    // One step for the change of the pads made since the board was
    // `before`; none when nothing changed. `continued` folds it into the
    // last step when that one was the same kind, as a drag goes on.
    void record_pads(std::string label, const Layout& before, bool continued = false);
    // Whether the hub's board differs from the active preset as saved.
    bool board_differs_from_active() const;

    // A save or delete whose write the saver has not finished yet.
    struct PendingSave {
        enum class What { Save, Delete, Undo, Redo };
        presets::SaveTicket ticket;
        std::chrono::steady_clock::time_point since;
        std::string name;  // of the preset saved or deleted
        What what = What::Save;
        // An undo or redo came before the write ended: the step it took
        // chose the active preset and the status line, so the write's end
        // reports only a failure.
        bool overtaken = false;
    };
    // Follows the write of a save, a deletion or an undone or redone one.
    void follow(presets::SaveTicket ticket, std::string name, PendingSave::What what);
    // Reports the writes that have finished, in the order they were asked
    // for, and says "Saving…" once the oldest left takes longer than SAVING_AFTER.
    void follow_saves();
    void report(const PendingSave& save, const presets::SaveResult& result);
    // Before an undo or redo: see PendingSave::overtaken.
    void overtake_saves();
    std::vector<PendingSave> saves_;

    WindowSystem& window_;
    GridGeometry grid_;  // of the last frame
    // A colour change in a frame with the pointer's button down: the
    // changes that follow until it is let go are the same step.
    bool color_drag_ = false;
    std::optional<std::string> seen_active_;  // the active preset as the last frame left it
    bool unsaved_ = false;
};

}  // namespace prismdeck
