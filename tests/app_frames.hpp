// The main window driven headless: a real ImGui context and the real hub,
// synthetic mouse and keys, and a window system that records what it is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "core/shared.hpp"
#include "drawn.hpp"
#include "fake_tray_icon.hpp"
#include "ui/app.hpp"

namespace prismdeck {

inline void PrintTo(const Position& p, std::ostream* os) {
    *os << "(" << p.row << ", " << p.col << ")";
}

class FakeWindow final : public WindowSystem {
public:
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    void focus(std::uint32_t activation_time) override {
        calls.push_back("focus");
        focus_times.push_back(activation_time);
    }
    bool close_requested() const override { return close; }
    void cancel_close() override {
        calls.push_back("cancel_close");
        close = false;
    }
    void request_repaint(std::chrono::milliseconds delay) override { repaint_delays.push_back(delay); }
    std::function<void()> repaint_handle() override {
        return [wakes = wakes] { wakes->fetch_add(1); };
    }
    void set_clipboard_text(const std::string& text) override { clipboard = text; }
    void quit() override { calls.push_back("quit"); }
    UiFonts fonts() const override { return {}; }
    void need_glyphs(std::string_view text) override { shown_text.emplace_back(text); }

    std::vector<std::string> calls;
    std::vector<std::uint32_t> focus_times;  // what each focus call was given
    bool close = false;
    std::optional<std::string> clipboard;
    std::vector<std::chrono::milliseconds> repaint_delays;
    std::vector<std::string> shown_text;  // given to need_glyphs, in order
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
};

inline std::vector<Position> block(int top, int left, int bottom, int right) {
    std::vector<Position> positions;
    for (int row = top; row <= bottom; ++row)
        for (int col = left; col <= right; ++col)
            positions.push_back({row, col});
    return positions;
}

class AppFrames : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = {900, 820};
        io.DeltaTime = 1.0f / 60;
        for (int key = 0; key < ImGuiKey_COUNT; ++key)
            io.KeyMap[key] = key;  // ImGui's own key numbers serve as our "native" ones
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }

    void TearDown() override {
        app_.reset();
        ImGui::DestroyContext(context_);
    }

    // Opens the window and runs its first frame, after which ImGui knows
    // where everything is and the pointer can hover it.
    App& open(bool with_tray = false) {
        app_.reset();
        tray_icon_ = FakeTrayIcon{};
        app_ = std::make_unique<App>(window_, shared_, with_tray ? &tray_icon_ : nullptr);
        frame();
        return *app_;
    }

    void frame() {
        ImGui::NewFrame();
        app_->logic();
        app_->ui();
        if (extra_ui_)
            extra_ui_();
        ImGui::Render();
    }

    ImVec2 pad_center(Position p) const {
        const GridGeometry grid = app_->grid_geometry();
        return {grid.left + p.col * (grid.pad_width + 6) + grid.pad_width / 2,
                grid.top + p.row * (grid.pad_height + 6) + grid.pad_height / 2};
    }

    void press_at(ImVec2 point, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = point;
        io.KeyShift = shift;
        io.MouseDown[0] = true;
        frame();
    }
    void move_to(ImVec2 point) {
        ImGui::GetIO().MousePos = point;
        frame();
    }
    void release() {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = false;
        io.KeyShift = false;
        frame();
    }
    void click(Position p, bool shift = false) {
        press_at(pad_center(p), shift);
        release();
    }
    void click_at(ImVec2 point, bool ctrl = false) {
        ImGui::GetIO().KeyCtrl = ctrl;
        press_at(point);
        ImGui::GetIO().KeyCtrl = false;
        release();
    }

    void key(ImGuiKey key, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        frame();
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        frame();
    }

    // A key by its platform number (for a letter, its upper-case ASCII code,
    // as GLFW numbers it) with the modifiers given.
    void press_key(int index, bool ctrl = false, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        io.KeysDown[index] = true;
        frame();
        io.KeysDown[index] = false;
        io.KeyCtrl = false;
        io.KeyShift = false;
        frame();
    }

    // Typed into whatever holds the keyboard.
    void type(const std::string& text) {
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame();
    }

    void paint(std::vector<std::pair<Position, Pad>> pads) { shared_->set_pads(pads); }

    // A text field whose text `text` reads is "abc" and holds the keyboard;
    // pad (0, 0) shows `pad` and is selected. The editing keys go to the
    // field and leave the pads, the status line and both clipboards alone;
    // then a press on the pads takes the keyboard back and Delete clears it.
    void expect_editing_keys_go_to_the_field(const std::function<std::string()>& text, const Pad& pad) {
        key(ImGuiKey_C, true);  // nothing marked: the field copies all of its text
        key(ImGuiKey_Delete);
        key(ImGuiKey_Backspace);
        EXPECT_EQ(text(), "ab") << "Backspace edited the field";
        key(ImGuiKey_V, true);
        EXPECT_EQ(text(), "ababc") << "the field pasted what it copied";
        EXPECT_EQ(shared_->board().pad(0, 0), pad) << "the pads were left alone";
        EXPECT_EQ(app_->status, std::nullopt);
        EXPECT_TRUE(app_->clipboard.empty());
        EXPECT_EQ(window_.clipboard, std::nullopt);

        click({0, 0});
        key(ImGuiKey_Delete);
        EXPECT_EQ(shared_->board().pad(0, 0), (Pad{{0, 0, 0}, {}}));
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(std::vector<Preset>{}, std::nullopt);
    FakeWindow window_;
    FakeTrayIcon tray_icon_;  // the app's tray icon when opened with one
    std::function<void()> extra_ui_;  // drawn after the window in every frame

private:
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<App> app_;
};

}  // namespace prismdeck
