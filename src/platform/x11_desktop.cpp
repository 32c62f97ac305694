#include "platform/x11_desktop.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include "core/deleter.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace prismdeck::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The X server's time now, from the time stamp of a property change on
// `window`: one round trip. CurrentTime (0) if the change cannot be seen.
Time server_time(Display* display, Window window) {
    const Atom atom = XInternAtom(display, "_PRISMDECK_TIMESTAMP", False);
    const unsigned char byte = 'a';
    XChangeProperty(display, window, atom, atom, 8, PropModeReplace, &byte, 1);
    // GLFW selects property changes on its windows; once the server has
    // answered a request sent after the change, its event is in our queue.
    XSync(display, False);
    struct Change {
        Window window;
        Atom atom;
    } change{window, atom};
    XEvent event;
    const auto ours = [](Display*, XEvent* e, XPointer arg) -> Bool {
        const auto& wanted = *reinterpret_cast<const Change*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == wanted.window && e->xproperty.atom == wanted.atom;
    };
    if (!XCheckIfEvent(display, &event, ours, reinterpret_cast<XPointer>(&change)))
        return CurrentTime;
    return event.xproperty.time;
}

// Whether the running window manager says it handles `feature`.
bool window_manager_supports(Display* display, Atom feature) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, LONG_MAX, False, XA_ATOM, &type,
                           &format, &count, &after, &data) != Success)
        return false;
    bool found = false;
    if (data && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, feature) != atoms + count;
    }
    if (data)
        XFree(data);
    return found;
}

}  // namespace

bool activate_as_pager(Display* display, unsigned long window, std::uint32_t activation_time) {
    const Atom active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (!window_manager_supports(display, active_window))
        return false;
    // The window manager focuses the window with the time given; the X
    // server ignores a focus change dated later than its own time, so a time
    // from a host that does not keep to the server's clock gives way to now.
    const Time now = server_time(display, window);
    Time time = now;
    if (activation_time != 0 && (now == CurrentTime || static_cast<std::int32_t>(activation_time - now) <= 0))
        time = activation_time;

    const long user_time = static_cast<long>(time);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&user_time), 1);
    // As a pager asks, for the user: window managers that prevent focus
    // stealing grant such a request, where they may refuse an application's
    // own (GLFW's, with no time).
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = active_window;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source indication: a pager
    event.xclient.data.l[1] = user_time;
    event.xclient.data.l[2] = 0;  // the requestor's active window: none
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask,
               &event);
    XFlush(display);
    return true;
}

unsigned long clipboard_owner(Display* display) {
    return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
}

void give_up_clipboard(Display* display, unsigned long owner) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    if (owner != 0 && XGetSelectionOwner(display, clipboard) == owner) {
        XSetSelectionOwner(display, clipboard, None, CurrentTime);
        XFlush(display);
    }
}

namespace {

// Asks the clipboard manager to take the clipboard over, from a connection
// of our own, and waits for its answer, serving the text meanwhile.
void wait_for_manager(Display* display, Display* own, std::chrono::milliseconds limit,
                      const std::function<void()>& serve) {
    const Window requestor = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
    const Atom save_targets = XInternAtom(own, "SAVE_TARGETS", False);
    XConvertSelection(own, XInternAtom(own, "CLIPBOARD_MANAGER", False), save_targets, None,
                      requestor, CurrentTime);
    XFlush(own);

    const auto deadline = Clock::now() + limit;
    for (;;) {
        while (XPending(own)) {
            XEvent event;
            XNextEvent(own, &event);
            // Saved, or refused: either way the manager has done with us.
            if (event.type == SelectionNotify && event.xselection.target == save_targets)
                return;
        }
        serve();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return;
        // In short steps: Xlib may hold events it has already read off a socket.
        pollfd sockets[] = {{ConnectionNumber(display), POLLIN, 0}, {ConnectionNumber(own), POLLIN, 0}};
        ::poll(sockets, 2, static_cast<int>(std::min(left, 10ms).count()));
    }
}

}  // namespace

void hand_over_clipboard(Display* display, unsigned long owner, std::chrono::milliseconds limit,
                         const std::function<void()>& serve) {
    if (XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) != owner)
        return;  // another program's text since: not ours to hand over
    if (XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False)) == None)
        return;  // no clipboard manager runs

    const std::unique_ptr<Display, Deleter<XCloseDisplay>> own(XOpenDisplay(DisplayString(display)));
    if (!own)
        return;
    // Should the server go meanwhile, Xlib's default would exit() the
    // process: leave the Xlib call instead (it has unwind tables), and the
    // clipboard with the server. XCloseDisplay knows a broken connection.
    struct Lost {};
    XSetIOErrorExitHandler(own.get(), [](Display*, void*) { throw Lost{}; }, nullptr);
    try {
        wait_for_manager(display, own.get(), limit, serve);
    } catch (const Lost&) {
    }
}

}  // namespace prismdeck::platform::x11
