#include "platform/glfw_window.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <string_view>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "core/deleter.hpp"
#include "platform/x11_desktop.hpp"
#include "ui/theme.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace prismdeck::platform {

namespace {

using namespace std::chrono_literals;

// GLFW reports errors through a callback on the thread that caused them;
// creation failures read the last one back.
thread_local std::string last_glfw_error;

void record_glfw_error(int code, const char* description) {
    last_glfw_error = "GLFW error " + std::to_string(code) + ": " + (description ? description : "");
}

std::string glfw_failure(std::string_view what) {
    std::string text(what);
    if (!last_glfw_error.empty())
        text += " (" + last_glfw_error + ")";
    return text;
}

// Frames to run after any input: ImGui sees a press and its release in
// separate frames, and hover follows one frame after the pointer moves.
constexpr int INPUT_FRAMES = 3;

// How long Quit waits for the clipboard manager to take the clipboard over.
constexpr auto CLIPBOARD_HAND_OVER = 1s;

std::size_t hash_bytes(const void* data, std::size_t size) {
    return std::hash<std::string_view>{}({static_cast<const char*>(data), size});
}

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Everything the renderer reads from a frame's draw data: equal hashes mean
// an identical picture, so the frame need not be drawn again.
std::size_t hash_draw_data(const ImDrawData& data) {
    const float view[] = {data.DisplayPos.x, data.DisplayPos.y, data.DisplaySize.x, data.DisplaySize.y,
                          data.FramebufferScale.x, data.FramebufferScale.y};
    std::size_t seed = hash_bytes(view, sizeof view);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        combine(seed, hash_bytes(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert)));
        combine(seed, hash_bytes(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx)));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            const float clip[] = {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w};
            combine(seed, hash_bytes(clip, sizeof clip));
            combine(seed, std::hash<const void*>{}(cmd.TextureId));
            combine(seed, cmd.VtxOffset);
            combine(seed, cmd.IdxOffset);
            combine(seed, cmd.ElemCount);
            combine(seed, std::hash<const void*>{}(reinterpret_cast<const void*>(cmd.UserCallback)));
        }
    }
    return seed;
}

// Xlib calls this when the connection to the X server breaks (the server
// ended, as at log-out), then the display's exit handler, which would call
// exit() by default while the MIDI and tray threads run.
int on_display_lost(Display*) {
    std::fputs("prismdeck: the connection to the X server was lost\n", stderr);
    return 0;
}

// What the display's exit handler throws to leave the Xlib call that met the
// broken connection: Xlib cannot carry on after it (a request larger than
// its buffer loops for ever), and the libraries in between (GLFW, Xlib,
// xcb, Mesa) all have unwind tables. Caught where the window's calls start:
// create, run and the clipboard's hand-over.
struct DisplayLost {};

}  // namespace

GlfwWindow::Library::~Library() {
    if (initialized)
        glfwTerminate();
}

GlfwWindow::ImGuiBackends::~ImGuiBackends() {
    if (opengl)
        ImGui_ImplOpenGL3_Shutdown();
    if (glfw)
        ImGui_ImplGlfw_Shutdown();
}

std::expected<std::unique_ptr<GlfwWindow>, std::string> GlfwWindow::create(const WindowSpec& spec,
                                                                          const std::function<void()>& toolkit_up) {
    auto me = std::make_unique<GlfwWindow>(Key{});
    last_glfw_error.clear();
    glfwSetErrorCallback(record_glfw_error);
    if (!glfwInit())
        return std::unexpected(glfw_failure("cannot initialise GLFW"));
    me->library_.initialized = true;
    XSetIOErrorHandler(on_display_lost);
    if (Display* display = glfwGetX11Display())
        XSetIOErrorExitHandler(display, on_display_exit, me.get());
    if (toolkit_up)
        toolkit_up();
    try {
        if (auto failed = me->open(spec))
            return std::unexpected(std::move(*failed));
    } catch (const DisplayLost&) {
        return std::unexpected("the connection to the X server was lost");
    }
    return me;
}

std::optional<std::string> GlfwWindow::open(const WindowSpec& spec) {
    // While the window and its OpenGL context are made: not before GLFW's
    // set-up, which reads files faster while the process has one thread.
    font_set_.look_up_early();
    // A search for fonts of new characters wakes the loop, which then builds
    // the atlas again with them.
    font_set_.on_search_end(repaint_handle());

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    constexpr const char* GLSL_VERSION = "#version 130";
    // What desktops match the window to the program's launcher by.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Prismdeck");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "prismdeck");
    // Where screen coordinates are pixels (X11, Windows), grow the window
    // with the monitor's content scale so that it keeps its size in points.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    // Shown when frames start to run (`run`): no one can ask anything of a
    // window that cannot answer yet.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // Showing it again asks for the focus by itself (`focus`), with the
    // time of the user's action; GLFW would ask first, without one.
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);

    window_.reset(glfwCreateWindow(spec.width, spec.height, spec.title.c_str(), nullptr, nullptr));
    if (!window_)
        return glfw_failure("cannot create the window");
    GLFWwindow* window = window_.get();
    glfwSetWindowUserPointer(window, this);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    min_width_ = spec.min_width;
    min_height_ = spec.min_height;
    update_scale();

    // Installed before ImGui's, which keeps them and calls them after its own.
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { on_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { on_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { on_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { on_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { on_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { on_input(w); });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { on_input(w); });
    glfwSetWindowSizeCallback(window, on_size);
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { self(w).redraw_ = true; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { self(w).redraw_ = true; });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { self(w).redraw_ = true; });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) { self(w).scale_changed_ = true; });

    IMGUI_CHECKVERSION();
    context_.reset(ImGui::CreateContext());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the layout is fixed; nothing to remember between runs
    io.LogFilename = nullptr;
    backends_.glfw = ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!backends_.glfw)
        return "cannot set up ImGui for the window";
    backends_.opengl = ImGui_ImplOpenGL3_Init(GLSL_VERSION);
    if (!backends_.opengl)
        return "cannot set up ImGui's OpenGL renderer";
    return std::nullopt;
}

GlfwWindow::~GlfwWindow() {
    {
        std::lock_guard lock(waker_->mutex);
        waker_->alive = false;
    }
    tearing_down_ = true;
    // Handed over already, or never to be: GLFW's end must not wait for it.
    if (Display* display = glfwGetX11Display(); display && !display_lost_)
        x11::give_up_clipboard(display, clipboard_owner_);
    if (display_lost_) {
        // Every X call from now on would be lost, or loop: the window, the
        // GL context and ImGui's backends go with the process instead.
        (void)window_.release();
        (void)context_.release();
        backends_.glfw = backends_.opengl = false;
        library_.initialized = false;
    }
}

void GlfwWindow::on_display_exit(Display*, void* me) {
    auto& window = *static_cast<GlfwWindow*>(me);
    window.display_lost_ = true;
    // The window is the last thing to go: everything else has ended in order.
    if (window.tearing_down_) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    throw DisplayLost{};
}

GlfwWindow& GlfwWindow::self(GLFWwindow* window) {
    return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window));
}

void GlfwWindow::on_input(GLFWwindow* window) {
    self(window).input_frames_ = INPUT_FRAMES;
}

void GlfwWindow::on_size(GLFWwindow* window, int width, int height) {
    GlfwWindow& me = self(window);
    me.redraw_ = true;
    // Window managers apply the size limits; without one (a bare X server,
    // kiosk sessions) the window keeps to its minimum by itself.
    const int min_width = static_cast<int>(me.min_width_ * me.screen_per_point_ + 0.5f);
    const int min_height = static_cast<int>(me.min_height_ * me.screen_per_point_ + 0.5f);
    if (!glfwGetWindowAttrib(window, GLFW_ICONIFIED) && (width < min_width || height < min_height))
        glfwSetWindowSize(window, std::max(width, min_width), std::max(height, min_height));
}

void GlfwWindow::update_scale() {
    GLFWwindow* window = window_.get();
    float content_scale = 1.0f, unused = 1.0f;
    glfwGetWindowContentScale(window, &content_scale, &unused);
    int width = 0, height = 0, fb_width = 0, fb_height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwGetFramebufferSize(window, &fb_width, &fb_height);
    const float pixels_per_screen = width > 0 && fb_width > 0 ? static_cast<float>(fb_width) / width : 1.0f;
    pixels_per_point_ = content_scale > 0.0f ? content_scale : 1.0f;
    screen_per_point_ = std::max(pixels_per_point_ / pixels_per_screen, 0.25f);
    glfwSetWindowSizeLimits(window, static_cast<int>(min_width_ * screen_per_point_ + 0.5f),
                            static_cast<int>(min_height_ * screen_per_point_ + 0.5f), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
}

void GlfwWindow::load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    fonts_stale_ = false;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    fonts_ = font_set_.build(*io.Fonts, pixels_per_point_);
    // Glyphs are rasterised for the screen's pixels and drawn at their size
    // in points.
    io.FontGlobalScale = 1.0f / pixels_per_point_;
    // The font texture now rather than in the next frame (the first time
    // with the shaders, which would otherwise make a texture of their own),
    // so that the atlas's copies of the pixels (one and four bytes per
    // texel) and the font files it was built from can go at once.
    if (device_objects_)
        ImGui_ImplOpenGL3_CreateFontsTexture();
    else
        device_objects_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
    io.Fonts->ClearTexData();
    io.Fonts->ClearInputData();
    fonts_.files.clear();
    fonts_.ranges.clear();
}

void GlfwWindow::set_icon(const icon::Image& image) {
    icon_ = image;
}

GlfwWindow::End GlfwWindow::run(FrameHandler& frames) {
    try {
        return run_frames(frames);
    } catch (const DisplayLost&) {
        return End::DisplayLost;
    }
}

GlfwWindow::End GlfwWindow::run_frames(FrameHandler& frames) {
    // Shown once its first frame can follow at once, fonts and all: a close
    // asked of the window is then taken up by that frame. Mapped, then
    // focused as programs ask at start, leaving the window manager to judge
    // (as GLFW shows a window it creates visible).
    load_fonts();
    glfwShowWindow(window_.get());
    glfwFocusWindow(window_.get());
    redraw_ = true;
    for (;;) {
        // Between frames: the atlas with every character shown so far (the
        // first one, above, with what the window said it will show), then
        // at once again the frame that lacked some, this time drawn.
        if (font_set_.found())
            fonts_stale_ = true;
        if (fonts_stale_) {
            load_fonts();
            redraw_ = true;
        }
        if (!frame(frames))
            return End::Quit;
        if (fonts_stale_)
            continue;
        wait_for_events();
        if (scale_changed_) {
            scale_changed_ = false;
            update_scale();
            fonts_stale_ = true;  // rasterised again for the new scale
        }
    }
}

void GlfwWindow::wait_for_events() {
    if (input_frames_ > 0) {
        --input_frames_;
        glfwPollEvents();
    } else if (!repaint_at_ || hidden_) {
        // A hidden window has nothing to redraw; whatever must happen while
        // hidden (the tray asking to show it) wakes the loop itself.
        glfwWaitEvents();
    } else if (const auto left = std::chrono::duration<double>(*repaint_at_ - Clock::now()); left.count() > 0) {
        glfwWaitEventsTimeout(left.count());
    } else {
        glfwPollEvents();
    }
}

bool GlfwWindow::frame(FrameHandler& frames) {
    repaint_at_.reset();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    if (screen_per_point_ != 1.0f) {
        const float k = screen_per_point_;
        io.DisplaySize = {io.DisplaySize.x / k, io.DisplaySize.y / k};
        io.DisplayFramebufferScale = {io.DisplayFramebufferScale.x * k, io.DisplayFramebufferScale.y * k};
        if (ImGui::IsMousePosValid(&io.MousePos))
            io.MousePos = {io.MousePos.x / k, io.MousePos.y / k};
    }
    // Two frames within the clock's resolution would give ImGui no time step.
    io.DeltaTime = std::max(io.DeltaTime, 1e-5f);
    ImGui::NewFrame();

    frames.logic();
    GLFWwindow* window = window_.get();
    if (quit_) {
        ImGui::EndFrame();
        return false;
    }
    hidden_ = !glfwGetWindowAttrib(window, GLFW_VISIBLE) || glfwGetWindowAttrib(window, GLFW_ICONIFIED);
    if (hidden_) {
        ImGui::EndFrame();
        redraw_ = true;  // whatever was on screen is gone by the time it shows again
        return true;
    }

    frames.ui();
    ImGui::Render();
    if (fonts_stale_)
        return true;  // drawn again once the fonts have them
    ImDrawData* data = ImGui::GetDrawData();
    const std::size_t drawn = hash_draw_data(*data);
    if (!redraw_ && drawn == last_drawn_)
        return true;
    redraw_ = false;
    last_drawn_ = drawn;

    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(theme::BACKGROUND[0], theme::BACKGROUND[1], theme::BACKGROUND[2], theme::BACKGROUND[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    glfwSwapBuffers(window);
    if (icon_) {
        GLFWimage image{icon_->width, icon_->height, icon_->rgba.data()};
        glfwSetWindowIcon(window, 1, &image);
        icon_.reset();
    }
    return true;
}

void GlfwWindow::show() {
    glfwShowWindow(window_.get());
    redraw_ = true;
}

void GlfwWindow::hide() {
    glfwHideWindow(window_.get());
}

void GlfwWindow::focus(std::uint32_t activation_time) {
    Display* display = glfwGetX11Display();
    const Window window = glfwGetX11Window(window_.get());
    if (!display || !window || !x11::activate_as_pager(display, window, activation_time))
        glfwFocusWindow(window_.get());
}

bool GlfwWindow::close_requested() const {
    return glfwWindowShouldClose(window_.get());
}

void GlfwWindow::cancel_close() {
    glfwSetWindowShouldClose(window_.get(), GLFW_FALSE);
}

void GlfwWindow::request_repaint(std::chrono::milliseconds delay) {
    const auto at = Clock::now() + delay;
    if (!repaint_at_ || at < *repaint_at_)
        repaint_at_ = at;
}

std::function<void()> GlfwWindow::repaint_handle() {
    return [waker = waker_] {
        std::lock_guard lock(waker->mutex);
        if (waker->alive)
            glfwPostEmptyEvent();
    };
}

void GlfwWindow::set_clipboard_text(const std::string& text) {
    glfwSetClipboardString(window_.get(), text.c_str());
    // GLFW's hidden helper window holds the clipboard from now on.
    if (Display* display = glfwGetX11Display())
        clipboard_owner_ = x11::clipboard_owner(display);
}

void GlfwWindow::quit() {
    quit_ = true;
}

void GlfwWindow::hand_over_clipboard() {
    if (display_lost_)
        return;  // the clipboard went with the server
    Display* display = glfwGetX11Display();
    try {
        if (display && clipboard_owner_ != 0)
            x11::hand_over_clipboard(display, clipboard_owner_, CLIPBOARD_HAND_OVER, [] { glfwPollEvents(); });
    } catch (const DisplayLost&) {
        // The server went meanwhile, and the clipboard with it.
    }
}

UiFonts GlfwWindow::fonts() const {
    return fonts_.fonts;
}

void GlfwWindow::need_glyphs(std::string_view text) {
    if (font_set_.use(text))
        fonts_stale_ = true;
}

}  // namespace prismdeck::platform
