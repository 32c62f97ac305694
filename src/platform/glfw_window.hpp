// The native window: GLFW with an OpenGL 3 context, ImGui on top, and the
// event loop that drives the main window's frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <GLFW/glfw3.h>
#include <imgui.h>

struct _XDisplay;

#include "core/deleter.hpp"
#include "platform/fonts.hpp"
#include "platform/icon.hpp"
#include "ui/window_system.hpp"

namespace prismdeck::platform {

struct WindowSpec {
    std::string title;
    int width{};  // inner size, in points
    int height{};
    int min_width{};
    int min_height{};
};

class GlfwWindow final : public WindowSystem {
public:
    // Opens the window with an OpenGL 3 context and sets up ImGui on it. The
    // font atlas is built when the frames start, with the text given to
    // need_glyphs by then. The error describes what GLFW reported.
    // `toolkit_up` runs once GLFW is set up and before the window exists: the
    // place to start other threads, since GLFW's set-up reads the input
    // method's compose table a character at a time, which the C library does
    // several times faster while the process has a single thread.
    static std::expected<std::unique_ptr<GlfwWindow>, std::string> create(const WindowSpec& spec,
                                                                         const std::function<void()>& toolkit_up = {});

    // Only `create` can make the key; the constructor is public for make_unique.
    class Key {
        friend class GlfwWindow;
        Key() = default;
    };
    explicit GlfwWindow(Key) {}
    ~GlfwWindow() override;

    GlfwWindow(const GlfwWindow&) = delete;
    GlfwWindow& operator=(const GlfwWindow&) = delete;

    // Given to the window once its first frame is on screen: handing the
    // X server half a megabyte of pixels need not delay that frame.
    void set_icon(const icon::Image& image);

    // How the frames ended.
    enum class End {
        Quit,         // quit() was asked in a frame
        DisplayLost,  // the X server went away: nothing may talk to it again
    };
    // Shows the window and runs frames until quit() or the loss of the
    // display. Waits for events between frames; a frame whose drawing did
    // not change is not drawn again.
    End run(FrameHandler& frames);

    // Asks the clipboard manager to keep what the window copied, waiting a
    // bounded time for its answer; for the end of the program, after run().
    void hand_over_clipboard();

    void show() override;
    void hide() override;
    void focus(std::uint32_t activation_time) override;
    bool close_requested() const override;
    void cancel_close() override;
    void request_repaint(std::chrono::milliseconds delay) override;
    std::function<void()> repaint_handle() override;
    void set_clipboard_text(const std::string& text) override;
    void quit() override;
    UiFonts fonts() const override;
    void need_glyphs(std::string_view text) override;

private:
    using Clock = std::chrono::steady_clock;

    // Lets other threads wake the loop for as long as GLFW is up.
    struct Waker {
        std::mutex mutex;
        bool alive = true;  // guarded by mutex
    };

    // Screen coordinates per point and pixels per point, from the monitor's
    // content scale: ImGui works in points on every platform.
    void update_scale();
    // Builds the font atlas with the characters in use and gives the
    // renderer its texture.
    void load_fonts();
    // One frame: `logic`, and while visible `ui` and drawing (unless the
    // frame met characters the fonts lack). False once the window is closing.
    bool frame(FrameHandler& frames);
    void wait_for_events();
    // The window, its GL context and ImGui on it; the error, if any.
    std::optional<std::string> open(const WindowSpec& spec);
    // run()'s loop; the loss of the display ends it from inside any call.
    End run_frames(FrameHandler& frames);

    static GlfwWindow& self(GLFWwindow* window);
    // Xlib's last step after the connection broke, in place of its exit().
    static void on_display_exit(_XDisplay* display, void* me);
    static void on_input(GLFWwindow* window);
    static void on_size(GLFWwindow* window, int width, int height);

    struct Library {
        bool initialized = false;
        ~Library();
    };
    struct ImGuiBackends {
        bool glfw = false;
        bool opengl = false;
        ~ImGuiBackends();
    };

    // Declared in the order of building; torn down in reverse.
    Library library_;
    std::unique_ptr<GLFWwindow, Deleter<glfwDestroyWindow>> window_;
    FontSet font_set_;  // the characters shown, and the fonts they come from
    LoadedFonts fonts_;
    std::unique_ptr<ImGuiContext, Deleter<ImGui::DestroyContext>> context_;
    ImGuiBackends backends_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

    int min_width_{};  // in points
    int min_height_{};
    float screen_per_point_ = 1.0f;
    float pixels_per_point_ = 1.0f;
    bool scale_changed_ = false;
    bool fonts_stale_ = true;      // the atlas lacks characters to show: built before the next frame
    bool device_objects_ = false;  // the renderer's shaders and font texture exist

    std::optional<icon::Image> icon_;  // not yet given to the window
    std::optional<Clock::time_point> repaint_at_;
    int input_frames_ = 0;  // frames still to run after input before waiting again
    bool redraw_ = true;    // draw the next visible frame even if unchanged
    bool hidden_ = false;   // the last frame found the window hidden or minimised
    bool quit_ = false;     // asked in this frame: the loop ends after it
    // Set by Xlib's exit handler, inside whichever GLFW call met the broken
    // connection, on this thread.
    bool display_lost_ = false;
    bool tearing_down_ = false;  // in the destructor: a lost display then ends the process
    std::size_t last_drawn_ = 0;
    unsigned long clipboard_owner_ = 0;  // the X window that took the clipboard at the last copy
};

}  // namespace prismdeck::platform
