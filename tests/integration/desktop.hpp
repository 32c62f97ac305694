// The parts of a desktop the program meets besides the X server: a real
// window manager (openbox), and a stand-in for the clipboard manager that
// keeps what programs copied after they end. With the X requests a pager or
// a program would make for the tests' checks.
//
// Include it after the other test headers: Xlib's macros (None, Bool,
// Status) would break them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/x_server.hpp"
#include "process.hpp"

namespace prismdeck::testing {

inline constexpr const char* OPENBOX = "/usr/bin/openbox";

inline Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// One window property of 32-bit items (windows, atoms, cardinals); empty when unset.
inline std::vector<unsigned long> property_items(Display* display, Window window, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, atom(display, name), 0, 1024, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

// The window the window manager says has the focus; none when it says none.
inline std::optional<Window> active_window(Display* display) {
    const auto items = property_items(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (items.empty() || items.front() == 0) return std::nullopt;
    return items.front();
}

// The window titled `title` anywhere in the tree, under the frames a window
// manager puts around top-level windows too.
inline std::optional<Window> find_client_window(Display* display, std::string_view title,
                                                std::optional<Window> under = std::nullopt) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, under.value_or(DefaultRootWindow(display)), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name && std::string_view(name) == title) found = children[i];
        if (name) XFree(name);
        if (!found) found = find_client_window(display, title, children[i]);
    }
    if (children) XFree(children);
    return found;
}

inline std::optional<int> client_map_state(Display* display, std::string_view title) {
    const auto window = find_client_window(display, title);
    XWindowAttributes attributes;
    if (!window || !XGetWindowAttributes(display, *window, &attributes)) return std::nullopt;
    return attributes.map_state;
}

// The X server's time now, from a property change on `window` (which this
// connection must watch for property changes): one round trip.
inline Time server_time(Display* display, Window window) {
    const Atom stamp = atom(display, "_PRISMDECK_TEST_TIME");
    const unsigned char byte = 'a';
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeReplace, &byte, 1);
    XEvent event;
    for (;;) {
        XWindowEvent(display, window, PropertyChangeMask, &event);
        if (event.xproperty.atom == stamp) return event.xproperty.time;
    }
}

// A window of the test's own on a connection of its own, which can take the
// focus and watch the requests made to the window manager.
class TestWindow {
public:
    TestWindow(const XServer& server, const char* title) : display_(XOpenDisplay(server.name().c_str())) {
        if (!display_) return;
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
        XStoreName(d, window_, title);
        XSelectInput(d, window_, PropertyChangeMask);
        // Requests to the window manager are sent to the root window; this
        // connection sees them too.
        XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
        XMapWindow(d, window_);
        XSync(d, False);
    }

    Display* display() const { return display_.get(); }
    Window window() const { return window_; }
    Time now() { return server_time(display(), window_); }

    // Asks the window manager to activate `window`, as a pager does.
    void activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(display(), "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = static_cast<long>(now());
        XSendEvent(display(), DefaultRootWindow(display()), False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &event);
        XSync(display(), False);
    }

    struct Activation {
        long source{};
        unsigned long time{};
    };
    // The requests to activate `window` made since the last call, in order.
    std::vector<Activation> activations_of(Window window) {
        std::vector<Activation> found;
        XSync(display(), False);
        XEvent event;
        while (XCheckTypedEvent(display(), ClientMessage, &event)) {
            if (event.xclient.message_type == atom(display(), "_NET_ACTIVE_WINDOW") && event.xclient.window == window)
                found.push_back({event.xclient.data.l[0], static_cast<unsigned long>(event.xclient.data.l[1])});
        }
        return found;
    }

private:
    DisplayPtr display_;
    Window window_ = 0;
};

// Openbox on `server`, with a configuration and home of the test's own.
// While it runs, X errors do not end the test: a window manager's frames
// come and go under the tests' queries.
class WindowManager {
public:
    WindowManager(const XServer& server, const std::filesystem::path& home)
        : openbox_({OPENBOX, "--sm-disable"},
                   {{"DISPLAY", server.name()},
                    {"HOME", home.string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                   {.out = home / "openbox.log", .err = home / "openbox.log"}),
          previous_handler_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {
        Display* display = server.display();
        // Up once it names the window it checks itself by.
        ready_ = eventually(
            [&] {
                return !property_items(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
                            .empty();
            },
            20s);
    }

    ~WindowManager() { XSetErrorHandler(previous_handler_); }

    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool ready() const { return ready_; }

private:
    Child openbox_;
    XErrorHandler previous_handler_;
    bool ready_ = false;
};

// The text a conversion left in `property` of `window`, which it deletes.
inline std::optional<std::string> take_text_property(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> text;
    if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 8)
        text = std::string(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return text;
}

// Owns CLIPBOARD_MANAGER as a desktop's clipboard manager does, on a
// connection and thread of its own. Asked to SAVE_TARGETS, it converts the
// clipboard to text, keeps it, owns the clipboard from then on and serves
// the text; or, if told to, never answers at all.
class ClipboardManager {
public:
    enum class Answer { Saves, Never };

    ClipboardManager(const XServer& server, Answer answer) : answer_(answer), display_(XOpenDisplay(server.name().c_str())) {
        if (!display_) return;
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d, atom(d, "CLIPBOARD_MANAGER"), window_, CurrentTime);
        XSync(d, False);
        ok_ = XGetSelectionOwner(d, atom(d, "CLIPBOARD_MANAGER")) == window_;
        thread_ = std::thread([this] { run(); });
    }

    ~ClipboardManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    bool ok() const { return ok_; }
    int save_requests() const { return save_requests_; }

    // The text saved, once there is one.
    std::optional<std::string> saved() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }

private:
    void run() {
        Display* d = display_.get();
        const Atom clipboard = atom(d, "CLIPBOARD"), manager = atom(d, "CLIPBOARD_MANAGER");
        const Atom save_targets = atom(d, "SAVE_TARGETS"), targets = atom(d, "TARGETS");
        const Atom utf8 = atom(d, "UTF8_STRING"), holder = atom(d, "_PRISMDECK_TEST_SAVED");
        XSelectionRequestEvent saving{};  // the request being served, while `serving`
        bool serving = false;
        while (!stop_) {
            if (!XPending(d)) {
                pollfd socket{ConnectionNumber(d), POLLIN, 0};
                ::poll(&socket, 1, 20);
                continue;
            }
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == SelectionRequest) {
                const XSelectionRequestEvent& request = event.xselectionrequest;
                if (request.selection == manager && request.target == save_targets) {
                    ++save_requests_;
                    if (answer_ == Answer::Never) continue;
                    saving = request;
                    serving = true;
                    XConvertSelection(d, clipboard, utf8, holder, window_, request.time);
                    XFlush(d);
                    continue;
                }
                Atom property = None;
                const std::optional<std::string> text = saved();
                if (request.selection == clipboard && text && request.target == targets) {
                    const Atom offered[] = {targets, utf8};
                    XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(offered), 2);
                    property = request.property;
                } else if (request.selection == clipboard && text && request.target == utf8) {
                    XChangeProperty(d, request.requestor, request.property, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text->data()),
                                    static_cast<int>(text->size()));
                    property = request.property;
                }
                reply(request, property);
            } else if (event.type == SelectionNotify && serving && event.xselection.target == utf8) {
                Atom property = None;
                if (event.xselection.property != None) {
                    if (auto text = take_text_property(d, window_, holder)) {
                        {
                            std::lock_guard lock(mutex_);
                            saved_ = std::move(text);
                        }
                        // The clipboard's content is the manager's to serve now.
                        XSetSelectionOwner(d, clipboard, window_, CurrentTime);
                        property = saving.property != None ? saving.property : saving.target;
                    }
                }
                reply(saving, property);
                serving = false;
            }
        }
    }

    void reply(const XSelectionRequestEvent& request, Atom property) {
        XEvent answer{};
        answer.xselection.type = SelectionNotify;
        answer.xselection.requestor = request.requestor;
        answer.xselection.selection = request.selection;
        answer.xselection.target = request.target;
        answer.xselection.property = property;
        answer.xselection.time = request.time;
        XSendEvent(display_.get(), request.requestor, False, NoEventMask, &answer);
        XFlush(display_.get());
    }

    const Answer answer_;
    DisplayPtr display_;
    Window window_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> save_requests_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> saved_;  // guarded by mutex_
    std::thread thread_;
};

// The clipboard's text as any program pasting it would get it; none when no
// one serves it within `limit`.
inline std::optional<std::string> paste(const XServer& server, std::chrono::milliseconds limit = 5s) {
    const DisplayPtr display(XOpenDisplay(server.name().c_str()));
    if (!display) return std::nullopt;
    Display* d = display.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom holder = atom(d, "_PRISMDECK_TEST_PASTE");
    XConvertSelection(d, atom(d, "CLIPBOARD"), atom(d, "UTF8_STRING"), holder, window, CurrentTime);
    XFlush(d);
    XEvent event;
    if (!eventually([&] { return XCheckTypedWindowEvent(d, window, SelectionNotify, &event) == True; }, limit) ||
        event.xselection.property == None)
        return std::nullopt;
    return take_text_property(d, window, holder);
}

}  // namespace prismdeck::testing
