#include "ui/app.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/name_text.hpp"
#include "ui/theme.hpp"

namespace prismdeck {

namespace {

using namespace std::chrono_literals;

constexpr ImU32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return IM_COL32(r, g, b, a);
}

constexpr ImU32 CONNECTED_COLOR = rgba(0x50, 0xC8, 0x78);
constexpr ImU32 WAITING_COLOR = rgba(0xC8, 0x78, 0x50);
const ImVec4 PANEL_BACKGROUND{theme::BACKGROUND[0], theme::BACKGROUND[1], theme::BACKGROUND[2], theme::BACKGROUND[3]};

// Margins of the three panels, in points.
const ImVec2 HEADER_MARGIN{20.0f, 14.0f};
const ImVec2 STATUS_MARGIN{20.0f, 8.0f};
const ImVec2 CENTRAL_MARGIN{20.0f, 8.0f};

const ImVec2 MARKER_OFFSET{5.0f, 3.0f};
constexpr float DOT_SPACE = 10.0f;
constexpr float ACTIVE_DOT_RADIUS = 3.5f;  // the unsaved mark, as on the preset's row

// Space above the separator under the grid, and below it.
constexpr float GRID_SEPARATOR_ABOVE = 24.0f;
constexpr float GRID_SEPARATOR_BELOW = 12.0f;
// The narrowest pad the grid gives up width to, so that a window too low
// for the columns still shows a grid.
constexpr float MIN_PAD_WIDTH = 16.0f;
// Around the focused control, as ImGui outlines its own widgets.
constexpr float NAV_OUTLINE_DISTANCE = 3.0f;
constexpr float NAV_OUTLINE_THICKNESS = 2.0f;

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings;

void apply_style(ImGuiStyle& style) {
    // Dark whatever the desktop's appearance: pad colours read best on black.
    ImGui::StyleColorsDark(&style);
    style.ItemSpacing = {8.0f, 8.0f};
    style.FramePadding = {10.0f, 6.0f};
    style.Colors[ImGuiCol_WindowBg] = PANEL_BACKGROUND;
    style.Colors[ImGuiCol_PopupBg] = PANEL_BACKGROUND;
}

bool key_pressed(ImGuiKey key) {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

// A letter ImGui has no name for, by the platform's key number, which for a
// letter is its upper-case ASCII code (GLFW's key codes).
bool letter_pressed(char upper) {
    return ImGui::IsKeyPressed(upper, false);
}

// The platform's shortcut modifier: Cmd on macOS, Ctrl elsewhere, the same
// rule ImGui's text fields use.
bool command_key(const ImGuiIO& io) {
    const bool command = io.ConfigMacOSXBehaviors ? (io.KeySuper && !io.KeyCtrl) : (io.KeyCtrl && !io.KeySuper);
    return command && !io.KeyAlt;
}

// The shortcut modifier held alone, as copy and paste want it.
bool shortcut_modifier(const ImGuiIO& io) {
    return command_key(io) && !io.KeyShift;
}

// Neither the shortcut modifier nor Alt: a plain key, Shift allowed.
bool no_command(const ImGuiIO& io) {
    return !io.KeyCtrl && !io.KeySuper && !io.KeyAlt;
}

ImFont* font_or_default(ImFont* font) {
    return font ? font : ImGui::GetFont();
}

// Text size of `text` drawn with `font` at `size` points.
ImVec2 text_size(ImFont* font, float size, const char* text) {
    return font_or_default(font)->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
}

// "#RRGGBB" per colour, upper-case hexadecimal, joined by single blanks.
std::string colors_text(const std::vector<Rgb>& colors) {
    constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (const Rgb& color : colors) {
        if (!text.empty())
            text += ' ';
        text += '#';
        for (std::uint8_t channel : {color.r, color.g, color.b}) {
            text += HEX[channel >> 4];
            text += HEX[channel & 0xF];
        }
    }
    return text;
}

}  // namespace

layout::Columns layout::columns(float width) {
    const float full = COLOR_COLUMN_WIDTH + BEHAVIOR_COLUMN_WIDTH + PRESET_COLUMN_WIDTH + 2 * COLUMN_SPACING;
    const float yielding = PRESET_COLUMN_WIDTH + 2 * COLUMN_SPACING;
    const float kept = std::clamp((yielding - (full - width)) / yielding, 0.0f, 1.0f);
    return {COLOR_COLUMN_WIDTH, COLUMN_SPACING * kept, BEHAVIOR_COLUMN_WIDTH, PRESET_COLUMN_WIDTH * kept};
}

App::App(WindowSystem& window, std::shared_ptr<Shared> hub, TrayIcon* tray_icon)
    : shared(std::move(hub)), window_(window) {
    apply_style(ImGui::GetStyle());
    // Tab and Shift+Tab through the controls, Space and Enter on them.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // What happened before the window existed is not news; the state it
    // left is read below. Only a quit still stands.
    for (Event& event : shared->events().take())
        if (std::holds_alternative<event::QuitRequested>(event))
            shared->events().post(std::move(event));
    shared->attach_ui(window_.repaint_handle());
    connected_ = shared->connected.load();
    if (tray_icon)
        tray.emplace(*tray_icon, shared);
    board = shared->board();
    // So that the first frame finds the fonts ready for the preset list.
    for (const Preset& preset : shared->presets())
        window_.need_glyphs(preset.name);
    if (const auto& missing = shared->last_name_missing())
        status = "'" + *missing + "' is no longer among the presets";
    // The edits of the last session, over the saved board: one undo away from it.
    if (const auto& saved = shared->restored_over()) {
        history.record(Step::restored(*saved, layout_of(board), shared->active()));
        status = RESTORED_TEXT;
    }
    // Said at once, so that nobody takes an empty list for presets lost.
    if (const auto problem = shared->presets_unreadable())
        status = "presets.json could not be read (" + *problem + "); it will be kept aside as presets.json.unreadable-"
                 "\u2026 at the next save";
}

void App::follow(std::optional<std::uint64_t> write) {
    if (!write)
        return;
    writes_.emplace_back(*write, std::chrono::steady_clock::now());
    window_.request_repaint(SAVING_AFTER);
}

void App::follow_writes() {
    saving_ = false;
    if (writes_.empty())
        return;
    // A write that ends soon goes unmentioned; one that does not is said to
    // be under way, while frames go on as ever.
    const auto waited = std::chrono::steady_clock::now() - writes_.front().second;
    if (waited >= SAVING_AFTER)
        saving_ = true;
    else
        window_.request_repaint(std::chrono::ceil<std::chrono::milliseconds>(SAVING_AFTER - waited));
}

void App::handle(const Event& event) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Activated> || std::is_same_v<E, event::Written> ||
                          std::is_same_v<E, event::WriteFailed>) {
                handle(e);
            } else if constexpr (std::is_same_v<E, event::PresetsChanged>) {
                if (tray)
                    tray->refresh(connected_);
            } else if constexpr (std::is_same_v<E, event::ConnectionChanged>) {
                connected_ = e.connected;
                if (tray)
                    tray->refresh(connected_);
            } else if constexpr (std::is_same_v<E, event::SettingsFailed>) {
                status = "Settings not saved: " + e.error;
            } else if constexpr (std::is_same_v<E, event::ShowRequested>) {
                // Only a user's action (Show Window, a click on the icon, a
                // second launch) asks for the focus; the status bar going
                // away only shows the window, so that it takes the keyboard
                // from no one.
                window_.show();
                if (e.focus)
                    window_.focus(e.time);
            } else if constexpr (std::is_same_v<E, event::QuitRequested>) {
                // The loop ends after this frame; main ends the program.
                window_.quit();
            }
        },
        event);
}

void App::handle(const event::Activated& activated) {
    // A load taken back was already said ("Undid: ...") and is no new step.
    if (activated.by == Chooser::Undo || !activated.name)
        return;
    const std::string& name = *activated.name;
    history.record(Step::load(name, activated.before, layout_of(shared->board()), activated.active_before));
    // The window's own load said so at the click.
    if (activated.by != Chooser::Window)
        status = "Activated '" + name + "'";
}

void App::handle(const event::Written& written) {
    std::erase_if(writes_, [&](const auto& write) { return write.first == written.id; });
    // Once another choice came, the status line tells of that one; and an
    // undo or redo said what it did when it was made.
    const bool told = written.overtaken || written.what == Write::Undo || written.what == Write::Redo;
    if (written.what == Write::Save) {
        // Unless the field already holds the next name being typed.
        if (presets::parse_last_name(preset_name) == written.name)
            preset_name.clear();
        if (!told)
            status = "Saved '" + written.name + "'";
    } else if (written.what == Write::Delete && !told) {
        status = "Deleted '" + written.name + "' \u2014 Ctrl+Z to undo";
    }
    if (written.kept) {
        // Never left unsaid: bytes that were not ours went aside.
        const bool undo_or_redo = written.what == Write::Undo || written.what == Write::Redo;
        if (!status || (written.overtaken && !undo_or_redo))
            status = (written.what == Write::Delete ? "Deleted '" : "Saved '") + written.name + "'";
        *status += "; the file it replaced is kept as " + *written.kept;
    }
}

void App::handle(const event::WriteFailed& failed) {
    std::erase_if(writes_, [&](const auto& write) { return write.first == failed.id; });
    static constexpr const char* FAILED[] = {"Save failed: ", "Delete failed: ", "Undo failed: ", "Redo failed: ",
                                             "Rename failed: "};
    status = FAILED[static_cast<int>(failed.what)] + failed.error;
}

void App::logic() {
    for (const Event& event : shared->events().take())
        handle(event);

    // With a tray icon on show to bring it back, closing only hides the
    // window; a tray that no status bar hosts right now could not, and
    // closing the window then ends the program, as Quit does.
    if (window_.close_requested()) {
        window_.cancel_close();
        if (tray && tray->hosted())
            window_.hide();
        else
            shared->events().post(event::QuitRequested{event::QuitSource::WindowClosed});
    }

    follow_writes();

    keyboard_navigation();
    if (!text_input_active())
        editor_keys();

    // Let go of the pointer's button, a drag of the colour controls ends.
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        color_drag_ = false;
        channel_drag_.reset();
    }

    unsaved_ = board_differs_from_active();
    if (tray)
        tray->show_unsaved(unsaved_ ? shared->active() : std::nullopt);

    window_.request_repaint(500ms);
}

void App::editor_keys() {
    const ImGuiIO& io = ImGui::GetIO();
    if (shortcut_modifier(io) && key_pressed(ImGuiKey_C))
        copy_pads();
    if (shortcut_modifier(io) && key_pressed(ImGuiKey_V))
        paste_pads();
    if (key_pressed(ImGuiKey_Delete) || key_pressed(ImGuiKey_Backspace))
        clear_pads();

    if (shortcut_modifier(io) && key_pressed(ImGuiKey_Z))
        undo();
    else if (command_key(io) && ((io.KeyShift && key_pressed(ImGuiKey_Z)) || key_pressed(ImGuiKey_Y)))
        redo();

    if (shortcut_modifier(io) && key_pressed(ImGuiKey_A))
        selection.select_all();
    // Escape first closes the colour picker when it is open.
    if (no_command(io) && !picker_open && key_pressed(ImGuiKey_Escape))
        selection.clear();
    struct Arrow {
        ImGuiKey key;
        int rows, cols;
    };
    for (const Arrow arrow : {Arrow{ImGuiKey_UpArrow, -1, 0}, Arrow{ImGuiKey_DownArrow, 1, 0},
                              Arrow{ImGuiKey_LeftArrow, 0, -1}, Arrow{ImGuiKey_RightArrow, 0, 1}}) {
        // Held down, an arrow repeats at the keyboard's rate. Not while a
        // control is held (a button kept down with Space).
        if (no_command(io) && ImGui::GetActiveID() == 0 && ImGui::IsKeyPressed(ImGui::GetKeyIndex(arrow.key), true))
            selection.move(arrow.rows, arrow.cols, io.KeyShift);
    }

    if (shortcut_modifier(io) && letter_pressed('S')) {
        if (const std::optional<std::string> active = shared->active())
            save_board_as(*active);
        else
            status = "No active preset: type a name and press Save";
    }
    // As the tray's Quit.
    if (shortcut_modifier(io) && letter_pressed('Q'))
        shared->events().post(event::QuitRequested{event::QuitSource::Keyboard});
}

void App::record_pads(std::string label, const Layout& before, bool continued) {
    const Layout after = layout_of(board);
    if (before == after && !continued)
        return;
    Step step = Step::pads(std::move(label), before, after, shared->active());
    if (continued)
        history.record_continued(std::move(step));
    else
        history.record(std::move(step));
}

void App::undo() {
    const Step* step = history.to_undo();
    if (!step) {
        status = "Nothing to undo";
        return;
    }
    follow(revert(*shared, *step));
    status = "Undid: " + step->label;
    history.undone();
    board = shared->board();
}

void App::redo() {
    const Step* step = history.to_redo();
    if (!step) {
        status = "Nothing to redo";
        return;
    }
    follow(reapply(*shared, *step));
    status = "Redid: " + step->label;
    history.redone();
    board = shared->board();
}

bool App::board_differs_from_active() const {
    const std::optional<std::string> active = shared->active();
    if (!active)
        return false;
    const std::optional<Preset> saved = shared->find_preset(*active);
    return saved && layout_of(saved->to_board()) != layout_of(shared->board());
}

void App::keyboard_navigation() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The arrows are the grid editor's wherever the focus is: ImGui's moves
    // between widgets would take the same keys.
    if (g.NavMoveSubmitted && !(g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing))
        ImGui::NavMoveRequestCancel();
    if (g.NavInitRequestFromMove)
        g.NavInitRequest = g.NavInitRequestFromMove = false;

    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) {
        // Tab shows where the focus goes, also onto a text field, which
        // ImGui would leave unmarked.
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
        // ImGui 1.86 tabs on from a control only while it is active (a text
        // field being typed in); from a focused button it would start over.
        if (g.NavTabbingDir == 0 && g.NavId != 0)
            g.NavTabbingDir = +1;
    }

    // Enter presses the focused control as Space does. ImGui gives it to
    // text fields only; one being typed in (active) keeps it.
    if (g.ActiveId == 0 && g.NavId != 0 && !g.NavDisableHighlight && g.NavWindow &&
        !(g.NavWindow->Flags & ImGuiWindowFlags_NoNavInputs) && no_command(ImGui::GetIO()) &&
        (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)))
        g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
}

void App::finish_navigation() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // A forward Tab from a control that is no tab stop now (disabled since,
    // or left with Escape) found nothing after it: it takes the first one.
    if (g.NavMoveScoringItems && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) && g.NavTabbingDir == +1 &&
        g.NavTabbingCounter != 1 && g.NavMoveResultLocal.ID == 0)
        g.NavTabbingDir = 0;
    // A window that opens focuses no control of itself: the first Tab
    // goes to the first one, and Enter or Space do nothing until then.
    g.NavInitRequest = false;
    g.NavInitResultId = 0;

    // InvisibleButtons (the grid, the swatch, the preset rows) draw no
    // focus of their own; the outline of ImGui's own buttons is drawn again
    // in the same place.
    ImGuiWindow* window = g.NavWindow;
    if (g.NavId == 0 || !window || g.NavDisableHighlight || !g.NavIdIsAlive || g.NavLayer != ImGuiNavLayer_Main)
        return;
    ImRect rect = ImGui::WindowRectRelToAbs(window, window->NavRectRel[ImGuiNavLayer_Main]);
    rect.Expand(NAV_OUTLINE_DISTANCE);
    window->DrawList->PushClipRect(window->OuterRectClipped.Min, window->OuterRectClipped.Max);
    window->DrawList->AddRect(rect.Min, rect.Max, ImGui::GetColorU32(ImGuiCol_NavHighlight),
                              ImGui::GetStyle().FrameRounding, 0, NAV_OUTLINE_THICKNESS);
    window->DrawList->PopClipRect();
}

bool App::text_input_active() const {
    // Set when a text field was being edited in the previous frame, which is
    // the one whose keys arrive now.
    return ImGui::GetIO().WantTextInput;
}

void App::ui() {
    board = shared->board();

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0.0f, 0.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("Prismdeck", nullptr,
                 PANEL_FLAGS | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus);
    ImGui::PopStyleVar(3);
    header();
    const float status_height = status_bar();
    central_area(status_height);
    finish_navigation();
    ImGui::End();
}

void App::header() {
    const UiFonts fonts = window_.fonts();
    ImFont* normal = ImGui::GetFont();
    const float normal_size = ImGui::GetFontSize();
    const bool connected = connected_;
    const char* label = connected ? "Connected" : "Waiting for device";

    const ImVec2 title = text_size(fonts.title, theme::TITLE_SIZE, "PRISMDECK");
    const ImVec2 model = text_size(normal, normal_size, "APC mini mk2");
    const ImVec2 state = text_size(normal, normal_size, label);
    const float row_height = std::max({title.y, model.y, state.y, DOT_SPACE});

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = row_height + 2 * HEADER_MARGIN.y;
    ImGui::BeginChild("header", {width, height}, false, PANEL_FLAGS);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float middle = origin.y + HEADER_MARGIN.y + row_height / 2;
    const ImGuiStyle& style = ImGui::GetStyle();

    float x = origin.x + HEADER_MARGIN.x;
    draw->AddText(font_or_default(fonts.title), theme::TITLE_SIZE, {x, middle - title.y / 2},
                  ImGui::GetColorU32(ImGuiCol_Text), "PRISMDECK");
    x += title.x + style.ItemSpacing.x;
    draw->AddText(normal, normal_size, {x, middle - model.y / 2}, ImGui::GetColorU32(ImGuiCol_TextDisabled),
                  "APC mini mk2");
    x += model.x + style.ItemSpacing.x;

    const ImU32 state_color = connected ? CONNECTED_COLOR : WAITING_COLOR;
    const float state_x = origin.x + width - HEADER_MARGIN.x - state.x;
    const ImVec2 dot{state_x - style.ItemSpacing.x - DOT_SPACE / 2, middle};

    // The active preset after the model, cut off before the connection's
    // state, with the unsaved mark after it as on its row.
    if (const std::optional<std::string> active = shared->active()) {
        const std::string line = one_line(*active);
        window_.need_glyphs(line);
        const float mark = unsaved_ ? 2 * ACTIVE_DOT_RADIUS + style.ItemSpacing.x : 0.0f;
        const float right = dot.x - DOT_SPACE / 2 - 2 * style.ItemSpacing.x - mark;
        const float name_width = std::min(text_size(normal, normal_size, line.c_str()).x, right - x);
        if (name_width > 0) {
            text_with_ellipsis(draw, {x, middle - model.y / 2}, right, ImGui::GetColorU32(ImGuiCol_Text), line);
            if (unsaved_)
                draw->AddCircleFilled({x + name_width + style.ItemSpacing.x + ACTIVE_DOT_RADIUS, middle},
                                      ACTIVE_DOT_RADIUS, ImGui::GetColorU32(ImGuiCol_Text));
        }
    }

    draw->AddText(normal, normal_size, {state_x, middle - state.y / 2}, state_color, label);
    if (connected)
        draw->AddCircleFilled(dot, 5.0f, state_color);
    else
        draw->AddCircle(dot, 4.0f, state_color, 0, 1.5f);
    ImGui::EndChild();

    ImGui::GetWindowDrawList()->AddLine({origin.x, origin.y + height}, {origin.x + width, origin.y + height},
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::SetCursorScreenPos({origin.x, origin.y + height + 1.0f});
}

float App::status_bar() {
    const UiFonts fonts = window_.fonts();
    ImFont* font = font_or_default(fonts.small);
    const float size = fonts.small ? theme::SMALL_SIZE : ImGui::GetFontSize();
    const float height = size + 2 * STATUS_MARGIN.y;

    const ImVec2 window_pos = ImGui::GetWindowPos();
    const ImVec2 window_size = ImGui::GetWindowSize();
    const ImVec2 restore = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos({window_pos.x, window_pos.y + window_size.y - height});
    ImGui::BeginChild("status", {window_size.x, height}, false, PANEL_FLAGS);
    window_.need_glyphs(status_line());
    // The message may hold a preset name: drawn as it is, never formatted.
    const ImVec2 origin = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddText(font, size, {origin.x + STATUS_MARGIN.x, origin.y + STATUS_MARGIN.y},
                                        ImGui::GetColorU32(ImGuiCol_TextDisabled), status_line());
    ImGui::EndChild();
    ImGui::SetCursorScreenPos(restore);
    return height;
}

void App::central_area(float status_height) {
    using layout::PAD_GAP;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 window_pos = ImGui::GetWindowPos();
    const ImVec2 window_size = ImGui::GetWindowSize();
    const float height = std::max(window_pos.y + window_size.y - status_height - origin.y, 1.0f);

    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, CENTRAL_MARGIN);
    // Flattened, as the columns are: Tab goes through all of them in one order.
    ImGui::BeginChild("central", {window_size.x, height}, false,
                      PANEL_FLAGS | ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NavFlattened);
    ImGui::PopStyleVar();
    // Every control a tab stop; ImGui 1.86 makes only text fields one.
    ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);

    // The grid as wide as the area, unless the columns would then get less
    // height than they need: then as high as leaves them that, pads still
    // twice as wide as high.
    const float width = ImGui::GetContentRegionAvail().x;
    const float below_grid = GRID_SEPARATOR_ABOVE + 1.0f + GRID_SEPARATOR_BELOW;
    const float area_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y - CENTRAL_MARGIN.y;
    const float grid_room = area_bottom - ImGui::GetCursorScreenPos().y - below_grid - columns_height();
    const float fitting = (grid_room - 7 * PAD_GAP) / GRID_SIZE * 2;
    const float pad_width =
        std::max(std::min((width - 7 * PAD_GAP) / GRID_SIZE, std::floor(fitting)), MIN_PAD_WIDTH);
    pad_grid(pad_width);
    const float grid_bottom = ImGui::GetItemRectMax().y;

    const float left = ImGui::GetWindowPos().x + CENTRAL_MARGIN.x;
    const float separator_y = grid_bottom + GRID_SEPARATOR_ABOVE;
    ImGui::GetWindowDrawList()->AddLine({left, separator_y}, {left + width, separator_y},
                                        ImGui::GetColorU32(ImGuiCol_Separator));

    const float top = separator_y + 1.0f + GRID_SEPARATOR_BELOW;
    const float column_height = std::max(area_bottom - top, 1.0f);
    const layout::Columns widths = layout::columns(width);
    float x = left;
    auto column = [&](const char* id, float column_width, void (App::*draw)()) {
        ImGui::SetCursorScreenPos({x, top});
        ImGui::BeginChild(id, {column_width, column_height}, false,
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
        (this->*draw)();
        ImGui::EndChild();
        x += column_width + widths.gap;
    };
    column("color", widths.color, &App::color_controls);
    column("behavior", widths.behavior, &App::behavior_controls);
    column("presets", widths.presets, &App::preset_panel);

    ImGui::PopItemFlag();
    ImGui::EndChild();
}

void App::pad_grid(float pad_w) {
    using layout::PAD_GAP;
    const UiFonts fonts = window_.fonts();
    const float pad_h = pad_w / 2;
    const ImVec2 size{GRID_SIZE * pad_w + 7 * PAD_GAP, GRID_SIZE * pad_h + 7 * PAD_GAP};
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    const ImVec2 origin{cursor.x + std::max(std::floor((ImGui::GetContentRegionAvail().x - size.x) / 2), 0.0f),
                        cursor.y};
    ImGui::SetCursorScreenPos(origin);
    ImGui::InvisibleButton("pads", size);
    // Space or Enter on the focused grid is no click on the pad under the pointer.
    const bool by_pointer = ImGui::GetCurrentContext()->ActiveIdSource == ImGuiInputSource_Mouse;
    const bool pressed_now = ImGui::IsItemActivated() && by_pointer;
    const bool dragging = ImGui::IsItemActive() && by_pointer;
    grid_ = {origin.x, origin.y, pad_w, pad_h};

    std::optional<Position> hovered;
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    if (ImGui::IsMousePosValid(&mouse) && mouse.x >= origin.x && mouse.x <= origin.x + size.x &&
        mouse.y >= origin.y && mouse.y <= origin.y + size.y) {
        // A point in the gap right of or below a pad counts as that pad.
        const int col = static_cast<int>(std::floor((mouse.x - origin.x) / (pad_w + PAD_GAP)));
        const int row = static_cast<int>(std::floor((mouse.y - origin.y) / (pad_h + PAD_GAP)));
        if (is_valid_position(row, col))
            hovered = Position{row, col};
    }

    if (hovered) {
        if (pressed_now)
            selection.press(*hovered, io.KeyShift);
        else if (dragging)
            selection.drag_to(*hovered);
    }

    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImFont* marker_font = font_or_default(fonts.small);
    for (int row = 0; row < GRID_SIZE; ++row) {
        for (int col = 0; col < GRID_SIZE; ++col) {
            const ImVec2 min{origin.x + col * (pad_w + PAD_GAP), origin.y + row * (pad_h + PAD_GAP)};
            const ImVec2 max{min.x + pad_w, min.y + pad_h};
            const Rgb shown = board.shown_color(row, col);
            draw->AddRectFilled(min, max, rgba(shown.r, shown.g, shown.b), layout::PAD_ROUNDING);

            if (const auto marker = board.pad(row, col).mode.marker()) {
                draw->AddText(marker_font, theme::SMALL_SIZE, {min.x + MARKER_OFFSET.x, min.y + MARKER_OFFSET.y},
                              theme::label_ink(shown),
                              marker->c_str());
            }

            const Position here{row, col};
            const bool selected = selection.contains(here);
            const float thickness = selected || hovered == here ? 2.0f : 1.0f;
            const std::uint8_t alpha = selected ? 255 : hovered == here ? 160 : 24;
            // Stroked inside the pad's edge, so a thick outline never covers
            // the gap. ImGui strokes half a point inside the corners it is
            // given already.
            const float inset = thickness / 2 - 0.5f;
            draw->AddRect({min.x + inset, min.y + inset}, {max.x - inset, max.y - inset},
                          rgba(255, 255, 255, alpha), layout::PAD_ROUNDING - inset, 0, thickness);
        }
    }
}

void App::copy_pads() {
    const std::optional<Position> origin = selection.current();
    if (!origin)
        return;

    clipboard.clear();
    std::vector<Rgb> colors;
    for (const Position& position : selection.pads()) {
        const Pad pad = board.pad(position.row, position.col);
        clipboard.push_back({position.row - origin->row, position.col - origin->col, pad});
        colors.push_back(pad.color);
    }
    window_.set_clipboard_text(colors_text(colors));
    status = "Copied " + std::to_string(clipboard.size()) + " pads";
}

void App::paste_pads() {
    const std::optional<Position> anchor = selection.anchor();
    if (!anchor)
        return;
    std::vector<std::pair<Position, Pad>> pads;
    for (const ClipEntry& entry : clipboard) {
        const Position target{anchor->row + entry.row_offset, anchor->col + entry.col_offset};
        if (is_valid_position(target.row, target.col))
            pads.emplace_back(target, entry.pad);
    }
    if (pads.empty())
        return;

    std::vector<Position> pasted;
    for (const auto& [target, pad] : pads)
        pasted.push_back(target);
    selection.set(std::move(pasted));
    const Layout before = layout_of(shared->board());
    shared->set_pads(pads);
    board = shared->board();
    record_pads("Paste " + std::to_string(pads.size()) + " pads", before);
}

void App::clear_pads() {
    if (selection.empty())
        return;
    const Layout before = layout_of(shared->board());
    shared->set_colors(selection.pads(), Rgb{0, 0, 0});
    board = shared->board();
    status = "Cleared " + std::to_string(selection.pads().size()) + " pads";
    record_pads("Clear " + std::to_string(selection.pads().size()) + " pads", before);
}

}  // namespace prismdeck
