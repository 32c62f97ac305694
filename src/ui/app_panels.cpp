// The three control columns under the pad grid: colour, behaviour, presets.
// Each draws from the window's copy of the board and applies what was
// clicked after drawing.
#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/presets.hpp"
#include "ui/app.hpp"
#include "ui/name_text.hpp"

namespace prismdeck {

namespace {

constexpr float HEADING_SPACE = 4.0f;  // under each column's heading

constexpr float SWATCH_HEIGHT = 44.0f;
constexpr float SWATCH_ROUNDING = 4.0f;
constexpr float SWATCH_SLIDERS_SPACE = 10.0f;
constexpr const char* SWATCH_HINT = "Click to open the colour picker";
constexpr const char* COLOR_HINT = "Select a pad to edit its colour.";
constexpr float SWATCH_HINT_INSET = 8.0f;
// The colour fields' labels, right of each: R, G, B and the hex field.
constexpr std::array<const char*, 4> FIELD_LABELS{"R", "G", "B", "Hex"};
constexpr int HEX_FIELD = 3;
// A drag along an R, G or B field: a step of the channel per point.
constexpr float CHANNEL_DRAG_SPEED = 1.0f;

constexpr float MODE_BUTTON_HEIGHT = 26.0f;
constexpr float GROUP_BUTTON_MIN = 22.0f;
constexpr int GROUP_BUTTONS = 8;
constexpr const char* MODE_HINT = "Off state is the same colour, dimmed.";
constexpr int LIST_MIN_ROWS = 2;  // what the preset column keeps room for

constexpr float NAME_FIELD_WIDTH = 150.0f;
constexpr float NAME_LIST_SPACE = 6.0f;
constexpr float HINT_SPACE = 6.0f;
constexpr float ROW_HEIGHT = 26.0f;
constexpr float ROW_MIN_WIDTH = 60.0f;
constexpr float DELETE_WIDTH = 28.0f;
constexpr float ROW_TEXT_INSET = 8.0f;
constexpr const char* DELETE_LABEL = "\u00D7";
constexpr float UNSAVED_DOT_RADIUS = 3.5f;
constexpr float BADGE_WIDTH = 16.0f;
// What a badge dragged to another row carries: its scene button, 0 the top one.
constexpr const char* SCENE_BUTTON_PAYLOAD = "scene button";
constexpr float BADGE_ROUNDING = 3.0f;
constexpr std::size_t FILTER_FROM = 10;  // presets in the list for a filter above it
constexpr float FILTER_PADDING_Y = 2.0f;
// Keys ImGui 1.86 has no name for, by the platform's key numbers (GLFW's).
constexpr int F2_KEY = 291;
constexpr int MENU_KEY = 348;

struct ModeChoice {
    const char* label;
    PadMode mode;
    const char* hover;
};

// Radio is left out because it carries a group number; `behavior_controls` draws its button
// separately, after these.
constexpr std::array<ModeChoice, 3> PLAIN_MODES{{
    {"Static", {}, "Just a colour; presses do nothing"},
    {"Momentary", PadMode::momentary(), "Lit only while it is held down"},
    {"Toggle", PadMode::toggle(), "Each press flips it on or off"},
}};

// Blanks and tabs off both ends, as a pasted colour often has them.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A typed R, G or B value: a whole number, whatever its size; none for
// anything else.
std::optional<long long> parse_channel(std::string_view text) {
    text = trimmed(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        return text.front() == '-' ? -1 : 256;
    if (error != std::errc{})
        return std::nullopt;
    return value;
}

// "#RRGGBB" or "RRGGBB" in either case; none for anything else.
std::optional<Rgb> parse_hex(std::string_view text) {
    text = trimmed(text);
    if (text.starts_with('#'))
        text.remove_prefix(1);
    if (text.size() != 6)
        return std::nullopt;
    std::array<std::uint8_t, 3> channels{};
    for (int i = 0; i < 3; ++i) {
        const char* first = text.data() + 2 * i;
        const auto [end, error] = std::from_chars(first, first + 2, channels[i], 16);
        if (error != std::errc{} || end != first + 2)
            return std::nullopt;
    }
    return Rgb{channels[0], channels[1], channels[2]};
}

std::string hex_text(Rgb color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", color.r, color.g, color.b);
    return text;
}

std::uint8_t& channel_of(Rgb& color, int channel) {
    return channel == 0 ? color.r : channel == 1 ? color.g : color.b;
}

// Extra vertical space on top of the normal spacing between items.
void space(float points) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points);
}

// Refers to the item submitted last, so it has to follow its button before anything else is drawn.
// Inside a disabled column ImGui reports no hover, so no hint appears there. The "%s" keeps a
// percent sign in the text from being read as a format.
void hover_text(const char* text) {
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", text);
}

// A button in the highlighted colours while `selected`.
bool choice_button(const char* label, bool selected, ImVec2 size) {
    if (selected) {
        // Normal and hovered get the same colour, so the chosen button does not change under the
        // pointer. Two colours are pushed here, and the pop after the button has to take off as
        // many.
        const ImVec4 color = ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive);
        ImGui::PushStyleColor(ImGuiCol_Button, color);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, color);
    }
    const bool clicked = ImGui::Button(label, size);
    if (selected)
        ImGui::PopStyleColor(2);
    return clicked;
}

// Groups count from 0 in the data and from 1 on screen: group 2 reads "radio group 3", the number
// on its button. Radio leaves the switch for the return below it.
std::string mode_name(PadMode mode) {
    switch (mode.kind) {
        case PadMode::Kind::Static: return "static";
        case PadMode::Kind::Momentary: return "momentary";
        case PadMode::Kind::Toggle: return "toggle";
        case PadMode::Kind::Radio: break;
    }
    return "radio group " + std::to_string(mode.group + 1);
}

// A name field's character filter. A character beyond U+FFFF reaches a field
// of 16-bit characters as U+FFFD, typed or pasted: left out, and said, so
// that no name is stored altered. `UserData` is the flag to set.
int refuse_beyond_bmp(ImGuiInputTextCallbackData* data) {
    if (data->EventChar != IM_UNICODE_CODEPOINT_INVALID)
        return 0;
    *static_cast<bool*>(data->UserData) = true;
    return 1;
}

}  // namespace

// Without a small font the current one stays in use; the pop at the end tests the same pointer, so
// pushes and pops balance. The text is drawn unformatted, so a percent sign in it is harmless.
void App::weak_label(const char* text) const {
    ImFont* small = window_.fonts().small;
    if (small)
        ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::PushTextWrapPos(0.0f);  // at the column's edge
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (small)
        ImGui::PopFont();
}

float App::weak_label_height(const char* text, float width) const {
    ImFont* small = window_.fonts().small;
    if (small)
        ImGui::PushFont(small);
    const float height = ImGui::CalcTextSize(text, nullptr, false, width).y;
    if (small)
        ImGui::PopFont();
    return height;
}

float App::columns_height() const {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float spacing = style.ItemSpacing.y;
    const float field = ImGui::GetFrameHeight();
    const layout::Columns widths = layout::columns(ImGui::GetContentRegionAvail().x);
    auto heading = [&](const char* text, float width) { return weak_label_height(text, width) + spacing; };

    const float color = heading("COLOR", widths.color) + HEADING_SPACE + SWATCH_HEIGHT + spacing +
                        SWATCH_SLIDERS_SPACE + FIELD_LABELS.size() * (field + spacing) - spacing;
    const float group_row = std::max(GROUP_BUTTON_MIN, ImGui::GetFontSize() + 2 * style.FramePadding.y);
    const float behavior = heading("BEHAVIOR", widths.behavior) + HEADING_SPACE +
                           4 * (MODE_BUTTON_HEIGHT + spacing) + HEADING_SPACE + heading("Group", widths.behavior) +
                           group_row + spacing + HINT_SPACE + weak_label_height(MODE_HINT, widths.behavior);
    const float small_field = weak_label_height("S", widths.presets) + 2 * style.FramePadding.y;
    const float presets = heading("PRESETS", widths.presets) + HEADING_SPACE + small_field + spacing + field +
                          spacing + NAME_LIST_SPACE + LIST_MIN_ROWS * ROW_HEIGHT + (LIST_MIN_ROWS - 1) * spacing;
    // A point to spare: ImGui places the columns at whole points.
    return std::ceil(std::max({color, behavior, presets})) + 1.0f;
}

void App::color_controls() {
    weak_label("COLOR");
    space(HEADING_SPACE);

    const bool nothing_selected = selection.empty();
    const std::optional<Position> current_pad = selection.current();
    const Rgb current = current_pad ? board.pad(current_pad->row, current_pad->col).color : Rgb{};
    std::optional<Rgb> picked;

    ImGui::BeginDisabled(nothing_selected);

    const ImVec2 swatch_min = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("swatch", {ImGui::GetContentRegionAvail().x, SWATCH_HEIGHT});
    const ImVec2 swatch_max = ImGui::GetItemRectMax();
    // Toggled when the button goes down, the way a menu opens.
    if (ImGui::IsItemActivated())
        picker_open = !picker_open;
    hover_text(SWATCH_HINT);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(swatch_min, swatch_max, ImGui::GetColorU32(IM_COL32(current.r, current.g, current.b, 255)),
                        SWATCH_ROUNDING);
    draw->AddRect({swatch_min.x + 0.5f, swatch_min.y + 0.5f}, {swatch_max.x - 0.5f, swatch_max.y - 0.5f},
                  ImGui::GetColorU32(IM_COL32(255, 255, 255, 30)), SWATCH_ROUNDING, 0, 1.0f);
    // The hint in the empty swatch, where it takes no height of the column's.
    if (nothing_selected) {
        ImGui::SetCursorScreenPos({swatch_min.x + SWATCH_HINT_INSET, swatch_min.y + SWATCH_HINT_INSET});
        ImGui::PushClipRect(swatch_min, swatch_max, true);
        weak_label(COLOR_HINT);
        ImGui::PopClipRect();
        ImGui::SetCursorScreenPos({swatch_min.x, swatch_max.y + ImGui::GetStyle().ItemSpacing.y});
    }
    if (picker_open && !nothing_selected)
        picked = picker_popup(current, swatch_min, swatch_max);

    space(SWATCH_SLIDERS_SPACE);
    // All four fields as wide, their labels right of them.
    const ImGuiStyle& style = ImGui::GetStyle();
    float label_width = 0.0f;
    for (const char* label : FIELD_LABELS)
        label_width = std::max(label_width, ImGui::CalcTextSize(label).x);
    const float field_width = ImGui::GetContentRegionAvail().x - label_width - style.ItemInnerSpacing.x;
    for (int channel = 0; channel < static_cast<int>(FIELD_LABELS.size()); ++channel)
        color_field(channel, current, field_width);

    // Dragged along a field, a channel follows the pointer.
    if (channel_drag_ && !selection.empty()) {
        Rgb dragged = channel_drag_->base;
        const float moved = (ImGui::GetIO().MousePos.x - channel_drag_->start_x) * CHANNEL_DRAG_SPEED;
        channel_of(dragged, channel_drag_->channel) =
            static_cast<std::uint8_t>(std::clamp(channel_drag_->start_value + static_cast<int>(moved), 0, 255));
        picked = dragged;
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }

    ImGui::EndDisabled();

    if (picked && !selection.empty()) {
        const Layout before = layout_of(board);
        shared->set_colors(selection.pads(), *picked);
        board = shared->board();
        record_pads("Colour " + std::to_string(selection.pads().size()) + " pads", before, color_drag_);
        color_drag_ = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    }

}

void App::color_field(int channel, Rgb current, float width) {
    ImGui::PushID(channel);
    const char* label = FIELD_LABELS[channel];
    const ImGuiID id = ImGui::GetID(label);
    std::string& text = color_text_[channel];
    // What the pads have, except while it is being typed over or the entry
    // has just ended (this frame, by a Tab or a click elsewhere).
    const bool typed_in = ImGui::GetActiveID() == id || (color_entry_ && color_entry_->field == id);
    if (!typed_in)
        text = channel == HEX_FIELD ? hex_text(current) : std::to_string(channel_of(current, channel));
    ImGui::SetNextItemWidth(width);
    // A click, Enter or Tab puts the whole entry up for typing over.
    if (channel == HEX_FIELD)
        ImGui::InputTextWithHint(label, "#RRGGBB", &text, ImGuiInputTextFlags_AutoSelectAll);
    else
        ImGui::InputText(label, &text, ImGuiInputTextFlags_AutoSelectAll);
    window_.need_glyphs(text);

    if (ImGui::IsItemActive()) {
        if (!color_entry_ || color_entry_->field != id)
            color_entry_ = ColorEntry{id, selection.pads(), current};
        // Dragged sideways, R, G and B turn from fields into sliders.
        const ImGuiIO& io = ImGui::GetIO();
        if (channel != HEX_FIELD && io.MouseDown[ImGuiMouseButton_Left] &&
            ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) {
            channel_drag_ = ChannelDrag{channel, channel_of(current, channel), io.MouseClickedPos[0].x, current};
            color_entry_.reset();
            ImGui::ClearActiveID();
        }
    } else if (ImGui::IsItemDeactivated() && color_entry_ && color_entry_->field == id) {
        // Ended by Enter, Tab or a click elsewhere. Escape put the text back
        // as it was, which then changes nothing.
        apply_typed_color(channel, text);
        color_entry_.reset();
    }
    ImGui::PopID();
}

void App::apply_typed_color(int channel, const std::string& text) {
    Rgb color = color_entry_->base;
    if (channel == HEX_FIELD) {
        const std::optional<Rgb> typed = parse_hex(text);
        if (!typed) {
            status = "Not a colour: '" + text + "'";
            return;
        }
        color = *typed;
    } else {
        const std::optional<long long> typed = parse_channel(text);
        if (!typed) {
            status = "Not a colour: '" + text + "'";
            return;
        }
        const long long value = std::clamp<long long>(*typed, 0, 255);
        if (value != *typed)
            status = std::string(trimmed(text)) + " taken as " + std::to_string(value) +
                     ": R, G and B go from 0 to 255";
        channel_of(color, channel) = static_cast<std::uint8_t>(value);
    }
    // An entry left as it was shown (a Tab through the field) paints
    // nothing, not even the selected pads that differ from the current one.
    const std::vector<Position>& pads = color_entry_->pads;
    if (pads.empty() || color == color_entry_->base)
        return;
    const Layout before = layout_of(board);
    shared->set_colors(pads, color);
    board = shared->board();
    record_pads("Colour " + std::to_string(pads.size()) + " pads", before);
}

std::optional<Rgb> App::picker_popup(Rgb current, ImVec2 swatch_min, ImVec2 swatch_max) {
    // A window of its own rather than an ImGui pop-up: a pop-up would swallow
    // the click that closes it, and a click on a pad must also select the pad.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The size is needed before the window exists, to find a place where it fits, so it is worked
    // out from the picker's content and the padding on both sides.
    const ImVec2 content = ColorPicker::size();
    const ImVec2 size{content.x + 2 * style.WindowPadding.x, content.y + 2 * style.WindowPadding.y};
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 margin = style.DisplaySafeAreaPadding;
    const ImRect room(viewport->Pos.x + margin.x, viewport->Pos.y + margin.y,
                      viewport->Pos.x + viewport->Size.x - margin.x, viewport->Pos.y + viewport->Size.y - margin.y);
    // Below the swatch where it fits, otherwise beside or above it, as ImGui places a combo's list.
    ImGuiDir direction = ImGuiDir_Down;
    // The swatch's rectangle is the area to keep clear of, and `direction` goes in as the side to
    // try first.
    const ImVec2 pos = ImGui::FindBestWindowPosForPopupEx({swatch_min.x, swatch_max.y}, size, &direction, room,
                                                          ImRect(swatch_min, swatch_max),
                                                          ImGuiPopupPositionPolicy_ComboBox);

    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    // Begin paints the background, so the colour is needed only around that call and is popped
    // before the picker draws.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
    ImGui::Begin("##color picker", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav);
    ImGui::PopStyleColor();
    const std::optional<Rgb> picked = picker.show(current);
    // ImGui wants End after every Begin, whatever Begin returned.
    ImGui::End();

    const ImGuiIO& io = ImGui::GetIO();
    const bool clicked = io.MouseClicked[ImGuiMouseButton_Left] || io.MouseClicked[ImGuiMouseButton_Right] ||
                         io.MouseClicked[ImGuiMouseButton_Middle];
    // The swatch counts as inside because its own press has already toggled `picker_open` in
    // `color_controls`. Were it outside, the press that opens the pop-up would close it again in
    // the same frame.
    const bool inside = ImRect(pos.x, pos.y, pos.x + size.x, pos.y + size.y).Contains(io.MousePos) ||
                        ImRect(swatch_min, swatch_max).Contains(io.MousePos);
    // Takes effect from the next frame: the pop-up has been drawn for this one, and a colour
    // picked in it is still returned.
    if ((clicked && !inside) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        picker_open = false;
    return picked;
}

void App::behavior_controls() {
    weak_label("BEHAVIOR");
    space(HEADING_SPACE);

    std::optional<PadMode> current;
    if (const std::optional<Position> pad = selection.current())
        current = board.pad(pad->row, pad->col).mode;
    std::optional<PadMode> chosen;
    const float width = ImGui::GetContentRegionAvail().x;

    ImGui::BeginDisabled(selection.empty());
    for (const ModeChoice& choice : PLAIN_MODES) {
        if (choice_button(choice.label, current == choice.mode, {width, MODE_BUTTON_HEIGHT}))
            chosen = choice.mode;
        hover_text(choice.hover);
    }
    const bool radio = current && current->is_radio();
    if (choice_button("Radio group", radio, {width, MODE_BUTTON_HEIGHT}))
        chosen = PadMode::radio(radio ? current->group : 0);
    hover_text("Only one pad per group stays lit");

    if (radio) {
        space(HEADING_SPACE);
        weak_label("Group");
        // One row across the column, so the column's height never depends
        // on its width.
        const ImGuiStyle& style = ImGui::GetStyle();
        const float gap = style.ItemInnerSpacing.x;
        const ImVec2 size{(width - (GROUP_BUTTONS - 1) * gap) / GROUP_BUTTONS,
                          std::max(GROUP_BUTTON_MIN, ImGui::GetFontSize() + 2 * style.FramePadding.y)};
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {gap, style.ItemSpacing.y});
        for (int n = 1; n <= GROUP_BUTTONS; ++n) {
            if (n > 1)
                ImGui::SameLine();
            ImGui::PushID(n);
            if (choice_button(std::to_string(n).c_str(), current->group == n - 1, size))
                chosen = PadMode::radio(static_cast<std::uint8_t>(n - 1));
            ImGui::PopID();
        }
        ImGui::PopStyleVar();
    }
    ImGui::EndDisabled();

    if (chosen) {
        const std::string done = std::to_string(selection.pads().size()) + " pads set to " + mode_name(*chosen);
        if (!selection.empty()) {
            const Layout before = layout_of(board);
            shared->set_modes(selection.pads(), *chosen);
            board = shared->board();
            record_pads(done, before);
        }
        status = done;
    }

    if (!selection.empty() && current && !current->is_static()) {
        space(HINT_SPACE);
        weak_label(MODE_HINT);
    }
}

void App::preset_panel() {
    weak_label("PRESETS");
    // A long list gets a filter, on the heading's line: the smallest window
    // leaves the list little more than a row's height under the name field.
    if (shared->presets().size() >= FILTER_FROM) {
        ImGui::SameLine();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {ImGui::GetStyle().FramePadding.x, FILTER_PADDING_Y});
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        refused_characters_ = false;
        ImGui::InputTextWithHint("##filter", "Filter...", &preset_filter, ImGuiInputTextFlags_CallbackCharFilter,
                                 refuse_beyond_bmp, &refused_characters_);
        ImGui::PopStyleVar();
        if (refused_characters_)
            status = BEYOND_BMP_TEXT;
        window_.need_glyphs(preset_filter);
    } else {
        // Forgotten with its field, so that no row stays hidden by a filter
        // no longer shown.
        preset_filter.clear();
    }
    space(HEADING_SPACE);
    scene_buttons_checkbox();
    preset_name_field();
    space(NAME_LIST_SPACE);
    preset_rows();
}

// The controller's scene buttons as preset keys, remembered in
// settings.json.
void App::scene_buttons_checkbox() {
    // In the small style, so that it takes one line of the
    // narrowest column and leaves the list two rows there; the label wraps
    // should a font be wider, and a click on it ticks the box as a
    // checkbox's own label would.
    ImFont* small = window_.fonts().small;
    if (small)
        ImGui::PushFont(small);
    bool scene_buttons = shared->scene_buttons();
    bool scene_toggled = ImGui::Checkbox("##scene buttons", &scene_buttons);
    ImGui::SameLine();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted("Scene buttons choose presets");
    ImGui::PopTextWrapPos();
    if (ImGui::IsItemClicked()) {
        scene_buttons = !scene_buttons;
        scene_toggled = true;
    }
    if (small)
        ImGui::PopFont();
    if (scene_toggled)
        shared->set_scene_buttons(scene_buttons);
}

void App::preset_name_field() {
    // Narrower where the column is, so that "Save" stays beside it.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float save_width = ImGui::CalcTextSize("Save").x + 2 * style.FramePadding.x;
    ImGui::SetNextItemWidth(
        std::min(NAME_FIELD_WIDTH, ImGui::GetContentRegionAvail().x - style.ItemSpacing.x - save_width));
    refused_characters_ = false;
    const bool entered = ImGui::InputTextWithHint("##name", "Preset name...", &preset_name,
                                                  ImGuiInputTextFlags_EnterReturnsTrue |
                                                      ImGuiInputTextFlags_CallbackCharFilter,
                                                  refuse_beyond_bmp, &refused_characters_);
    if (refused_characters_)
        status = BEYOND_BMP_TEXT;
    window_.need_glyphs(preset_name);
    ImGui::SameLine();
    // The trimming the last-preset file gets when read, so a saved name reads back as itself.
    const std::optional<std::string> name = presets::parse_last_name(preset_name);
    ImGui::BeginDisabled(!name);
    const bool save_clicked = ImGui::Button("Save");
    ImGui::EndDisabled();
    if ((save_clicked || entered) && name)
        save_board_as(*name);
}

void App::save_board_as(const std::string& name) {
    // What the save replaces, to put back on undo.
    ListChange change = ListChange::of(shared->presets(), name, Preset(name, shared->board()));
    const std::optional<std::string> active_before = shared->active();
    // The list changes and the name is the active preset at once; the file
    // is written on the saver's thread, and its event says how that went.
    follow(shared->save_preset(*change.added));
    history.record(Step::list_change("Save '" + name + "'", layout_of(board), std::move(change), active_before, name));
}

void App::wheel_rows(float row_stride) {
    if (!ImGui::IsWindowHovered())
        return;
    // Whole notches only, each one row; a fraction waits for the rest.
    wheel_rest_ += ImGui::GetIO().MouseWheel;
    const float notches = std::trunc(wheel_rest_);
    if (notches == 0.0f)
        return;
    wheel_rest_ -= notches;
    // From the row at the top, so that every turn ends on a row's edge.
    const float top_row = std::round(ImGui::GetScrollY() / row_stride);
    ImGui::SetScrollY(std::clamp((top_row - notches) * row_stride, 0.0f, ImGui::GetScrollMaxY()));
}

bool App::rename_field(float width) {
    RenameEdit& edit = *rename_;
    ImGui::SetNextItemWidth(width);
    // As tall as the row it stands in for, its text where the name was.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {ROW_TEXT_INSET, (ROW_HEIGHT - ImGui::GetFontSize()) / 2});
    if (edit.phase == RenameEdit::Phase::Focusing)
        ImGui::SetKeyboardFocusHere();
    bool refused = false;
    const bool entered = ImGui::InputText("##rename", &edit.text,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll |
                                              ImGuiInputTextFlags_CallbackCharFilter,
                                          refuse_beyond_bmp, &refused);
    ImGui::PopStyleVar();
    window_.need_glyphs(edit.text);
    if (refused)
        status = BEYOND_BMP_TEXT;
    // Escape, or a click anywhere else, lets go of the field: the name stays.
    if (ImGui::IsItemActive())
        edit.phase = RenameEdit::Phase::Editing;
    else if (!entered && edit.phase == RenameEdit::Phase::Editing)
        rename_.reset();
    return entered;
}

void App::finish_rename() {
    RenameEdit& edit = *rename_;
    // Trimmed as a saved name is, so that it reads back as itself.
    const std::optional<std::string> name = presets::parse_last_name(edit.text);
    if (name == edit.from) {
        rename_.reset();
        return;
    }
    if (!name || shared->find_preset(*name)) {
        status = name ? "'" + *name + "' is already the name of another preset" : "A preset needs a name";
        edit.phase = RenameEdit::Phase::Focusing;  // the keyboard back to the field, for another name
        return;
    }
    const std::string from = std::move(edit.from);
    rename_.reset();
    const std::optional<std::string> active_before = shared->active();
    // The active preset, the remembered name and the scene button follow in the hub.
    follow(shared->rename_preset(from, *name));
    history.record(Step::list_change("Rename '" + from + "' to '" + *name + "'", layout_of(board),
                                     ListChange::rename(from, *name), active_before, shared->active()));
    status = "Renamed '" + from + "' to '" + *name + "'";
}

void App::preset_rows() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::vector<Preset> list = shared->presets();
    const std::optional<std::string> active = shared->active();
    if (list.empty()) {
        weak_label(shared->presets_unreadable() ? UNREADABLE_LIST_TEXT : "No presets saved yet.");
        return;
    }

    // A rename whose row changed under it (the tray deleted it, an undo
    // renamed it) is off.
    if (rename_ && (rename_->index >= list.size() || list[rename_->index].name != rename_->from))
        rename_.reset();
    // F2 renames the active preset, as a file manager renames the file
    // selected, and the Menu key opens its row's menu.
    std::optional<std::size_t> to_rename;
    std::optional<std::size_t> menu_by_key;
    if (!rename_ && !text_input_active()) {
        const auto first = std::ranges::find(list, active, &Preset::name);
        const auto place = static_cast<std::size_t>(first - list.begin());
        if (first != list.end() && ImGui::IsKeyPressed(F2_KEY, false))
            to_rename = place;
        else if (first != list.end() && ImGui::IsKeyPressed(MENU_KEY, false))
            menu_by_key = place;
    }

    std::vector<std::size_t> shown;  // the places in `list` of the rows shown
    for (std::size_t i = 0; i < list.size(); ++i)
        if (contains_ignoring_case(list[i].name, preset_filter))
            shown.push_back(i);
    if (shown.empty()) {
        weak_label(("No preset's name contains '" + preset_filter + "'").c_str());
        return;
    }

    std::optional<Preset> to_activate;
    std::optional<std::size_t> to_delete;
    // A scene button given (or, for none, freed) from a row's context menu.
    std::optional<std::pair<int, std::optional<std::string>>> to_assign;
    const bool scene_on = shared->scene_buttons();
    const settings::ScenePresets buttons = shared->scene_presets();
    const float row_stride = ROW_HEIGHT + style.ItemSpacing.y;
    const auto rows = static_cast<float>(shown.size());
    const float rows_height = rows * ROW_HEIGHT + (rows - 1) * style.ItemSpacing.y;
    // As tall as the room left in the column, so that the list's own
    // scroll bar reaches its last row.
    const float height = std::min(rows_height, std::max(ImGui::GetContentRegionAvail().y, ROW_HEIGHT));
    const bool scrolls = rows_height > height;
    // Told, so that the list scrolls by its rows' places even in a frame
    // where it is clipped away and draws none.
    ImGui::SetNextWindowContentSize({0.0f, rows_height});
    // The scroll bar is there from the first frame, so the rows never run
    // under it. The wheel is ours: ImGui's step is a few lines of text, ours a row.
    ImGui::BeginChild("list", {0.0f, height}, false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoScrollWithMouse |
                          (scrolls ? ImGuiWindowFlags_AlwaysVerticalScrollbar : 0));
    wheel_rows(row_stride);
    // The active preset's row (its name's first, the one a load takes)
    // comes into view whenever another preset becomes active, whoever chose
    // it; a row wholly in view stays put.
    if (active != shown_active_) {
        shown_active_ = active;
        const auto first = std::ranges::find_if(shown, [&](std::size_t i) { return list[i].name == active; });
        if (active && first != shown.end()) {
            const float top = static_cast<float>(first - shown.begin()) * row_stride;
            const float scroll = ImGui::GetScrollY();
            if (top < scroll || top + ROW_HEIGHT > scroll + height)
                ImGui::SetScrollY(top + (ROW_HEIGHT - height) / 2);  // centred, as ImGui::SetScrollHereY(0.5f)
        }
    }
    if (spent_cross_ && !ImGui::IsMouseHoveringRect(spent_cross_->min, spent_cross_->max, false))
        spent_cross_.reset();
    const float row_width = std::max(ROW_MIN_WIDTH, ImGui::GetContentRegionAvail().x - DELETE_WIDTH -
                                                        style.ItemSpacing.x);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The mark goes on the first row of the active name, the one a load takes.
    bool marked = false;
    bool rename_drawn = false;
    bool rename_entered = false;
    for (const std::size_t i : shown) {
        const Preset& preset = list[i];
        // Rows are told apart by their place: a name may hold "##", "###" or
        // be another row's twin.
        ImGui::PushID(static_cast<int>(i));
        if (rename_ && rename_->index == i) {
            rename_drawn = true;
            rename_entered = rename_field(row_width);
        } else {
            const ImVec2 min = ImGui::GetCursorScreenPos();
            // Let go over the row a badge was dragged from, the drag ends
            // there and loads nothing.
            if (ImGui::InvisibleButton("row", {row_width, ROW_HEIGHT}) && !ImGui::GetDragDropPayload())
                to_activate = preset;
            const ImVec2 max = ImGui::GetItemRectMax();
            const bool selected = active == preset.name;
            const bool hovered = ImGui::IsItemHovered();
            if (selected || hovered) {
                const ImGuiCol fill = ImGui::IsItemActive() ? ImGuiCol_HeaderActive
                                      : hovered             ? ImGuiCol_HeaderHovered
                                                            : ImGuiCol_Header;
                draw->AddRectFilled(min, max, ImGui::GetColorU32(fill), style.FrameRounding);
            }
            if (selected)
                draw->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_ButtonActive), style.FrameRounding);
            float text_right = max.x - ROW_TEXT_INSET;
            if (selected && unsaved_ && !marked) {
                marked = true;
                // A dot at the row's right end, the name making room for it.
                const ImVec2 dot{max.x - ROW_TEXT_INSET - UNSAVED_DOT_RADIUS, (min.y + max.y) / 2};
                draw->AddCircleFilled(dot, UNSAVED_DOT_RADIUS, ImGui::GetColorU32(ImGuiCol_Text));
                text_right = dot.x - UNSAVED_DOT_RADIUS - ROW_TEXT_INSET;
                if (hovered && std::abs(ImGui::GetIO().MousePos.x - dot.x) <= UNSAVED_DOT_RADIUS + ROW_TEXT_INSET)
                    ImGui::SetTooltip("%s", UNSAVED_HINT);
            }
            const auto button = std::ranges::find(buttons, preset.name);
            if (scene_on && button != buttons.end()) {
                // The scene button's number in a small box at the row's right end.
                const std::string number = std::to_string(button - buttons.begin() + 1);
                const ImVec2 badge_max{text_right, max.y - 5.0f};
                const ImVec2 badge_min{text_right - BADGE_WIDTH, min.y + 5.0f};
                draw->AddRectFilled(badge_min, badge_max, ImGui::GetColorU32(ImGuiCol_FrameBgActive), BADGE_ROUNDING);
                const ImVec2 size = ImGui::CalcTextSize(number.c_str());
                draw->AddText({(badge_min.x + badge_max.x - size.x) / 2, (badge_min.y + badge_max.y - size.y) / 2},
                              ImGui::GetColorU32(ImGuiCol_Text), number.c_str());
                text_right = badge_min.x - ROW_TEXT_INSET;
                // A press on the badge that moves drags the button to another row.
                const ImVec2 pressed_at = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
                if (ImGui::IsItemActive() && pressed_at.x >= badge_min.x && pressed_at.x <= badge_max.x &&
                    pressed_at.y >= badge_min.y && pressed_at.y <= badge_max.y &&
                    ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoDisableHover)) {
                    const int dragged = static_cast<int>(button - buttons.begin());
                    ImGui::SetDragDropPayload(SCENE_BUTTON_PAYLOAD, &dragged, sizeof dragged);
                    ImGui::Text("Scene button %d", dragged + 1);
                    ImGui::EndDragDropSource();
                }
            }
            if (scene_on && ImGui::BeginDragDropTarget()) {
                if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(SCENE_BUTTON_PAYLOAD)) {
                    int dropped = 0;
                    std::memcpy(&dropped, payload->Data, sizeof dropped);
                    if (buttons.at(static_cast<std::size_t>(dropped)) != preset.name)
                        to_assign.emplace(dropped, preset.name);
                }
                ImGui::EndDragDropTarget();
            }
            if (menu_by_key == i) {
                // Under the row, where the pointer may not be.
                ImGui::OpenPopup("row menu");
                ImGui::SetNextWindowPos({min.x + ROW_TEXT_INSET, max.y});
            }
            if (ImGui::BeginPopupContextItem("row menu")) {
                if (ImGui::MenuItem("Rename"))
                    to_rename = i;
                if (scene_on)
                    ImGui::Separator();
                for (int n = 0; scene_on && n < static_cast<int>(buttons.size()); ++n) {
                    const std::string label = "Scene button " + std::to_string(n + 1);
                    if (ImGui::MenuItem(label.c_str(), nullptr, buttons[static_cast<std::size_t>(n)] == preset.name))
                        to_assign.emplace(n, preset.name);
                }
                if (scene_on && button != buttons.end() && ImGui::MenuItem("No scene button"))
                    to_assign.emplace(static_cast<int>(button - buttons.begin()), std::nullopt);
                ImGui::EndPopup();
            }
            const float text_y = min.y + (ROW_HEIGHT - ImGui::GetFontSize()) / 2;
            const std::string line = one_line(preset.name);
            window_.need_glyphs(line);
            text_with_ellipsis(draw, {min.x + ROW_TEXT_INSET, text_y}, text_right, ImGui::GetColorU32(ImGuiCol_Text),
                               line);

        }
        ImGui::SameLine();
        const ImVec2 cross = ImGui::GetCursorScreenPos();
        const bool spent = spent_cross_ && ImGui::IsMouseHoveringRect(cross, {cross.x + DELETE_WIDTH,
                                                                               cross.y + ROW_HEIGHT});
        ImGui::BeginDisabled(spent);
        if (ImGui::Button(DELETE_LABEL, {DELETE_WIDTH, ROW_HEIGHT})) {
            to_delete = i;
            spent_cross_ = Spot{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
        }
        ImGui::EndDisabled();
        hover_text("Delete preset");
        ImGui::PopID();
    }
    ImGui::EndChild();

    // A row the filter hides takes its rename along.
    if (rename_ && !rename_drawn)
        rename_.reset();
    if (rename_entered)
        finish_rename();
    if (to_rename)
        rename_ = RenameEdit{*to_rename, list[*to_rename].name, list[*to_rename].name};
    if (to_assign) {
        shared->assign_scene(to_assign->first, to_assign->second);
        status = to_assign->second ? "Scene button " + std::to_string(to_assign->first + 1) + " chooses '" +
                                         *to_assign->second + "'"
                                   : "Scene button " + std::to_string(to_assign->first + 1) + " chooses nothing";
    }
    // The undo step comes with the hub's event::Activated, as for the tray's.
    if (to_activate) {
        shared->activate(*to_activate, Chooser::Window);
        board = shared->board();
        status = "Loaded '" + to_activate->name + "'";
    }
    if (to_delete) {
        const std::string name = list[*to_delete].name;
        ListChange change = ListChange::of(list, name);
        change.scene_button = shared->scene_button_of(name);
        follow(shared->delete_preset(name));
        history.record(Step::list_change("Delete '" + name + "'", layout_of(board), std::move(change), active,
                                         shared->active()));
    }
}

}  // namespace prismdeck
