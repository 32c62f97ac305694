// What the main window asks of the window system, behind an interface so
// that frames can run headless in tests against a recording fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct ImFont;

namespace prismdeck {

// Fonts beyond ImGui's default one, owned by the window system's font atlas.
// Null when no system font could be loaded: draw with the default font then.
struct UiFonts {
    ImFont* title = nullptr;  // 18 points
    ImFont* small = nullptr;  // 10 points: pad markers and the status line
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    // Gives the window the keyboard focus, asking the window manager as a
    // pager would. `activation_time` is the X server time of the user's
    // action that asked for it; 0 when unknown, then the server's time now.
    virtual void focus(std::uint32_t activation_time) = 0;

    // Whether the user asked to close the window and no one cancelled it yet.
    virtual bool close_requested() const = 0;
    virtual void cancel_close() = 0;

    // Run another frame within `delay` even when no event arrives.
    virtual void request_repaint(std::chrono::milliseconds delay) = 0;
    // A callable that makes the event loop run a frame soon; safe to call
    // from any thread, also after the window is gone.
    virtual std::function<void()> repaint_handle() = 0;

    virtual void set_clipboard_text(const std::string& text) = 0;

    // Quit: the event loop returns once this frame is done, and the program
    // ends in order from there.
    virtual void quit() = 0;

    virtual UiFonts fonts() const = 0;
    // Text (UTF-8) that the window shows beyond its own labels: preset
    // names, the typed name, the status line. Characters the fonts lack are
    // added to them between frames, and a frame that met any is not shown;
    // the next one is, at once, with them. A character the main font lacks
    // shows as U+FFFD until the search for a font that has it (off the
    // window's thread) has ended.
    virtual void need_glyphs(std::string_view text) = 0;
};

// What the event loop drives once per frame, inside an ImGui frame: `logic`
// always, `ui` only while the window is visible.
class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    virtual void logic() = 0;
    virtual void ui() = 0;
};

}  // namespace prismdeck
