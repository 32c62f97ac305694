// What GLFW leaves out of living on an X11 desktop: asking for the focus as a
// pager does, and handing the clipboard to the clipboard manager before the
// program ends. Both talk Xlib on GLFW's own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// Xlib's Display, without Xlib's macros in every file that includes this.
struct _XDisplay;

namespace prismdeck::platform::x11 {

using Display = ::_XDisplay;

// Asks the window manager to give `window` the focus on the user's behalf,
// dated `activation_time` (the X server time of the user's action; 0 when
// unknown, then the server's time now). False when the window manager does
// not take such requests: the caller then asks in the ordinary way.
bool activate_as_pager(Display* display, unsigned long window, std::uint32_t activation_time);

// The X window that holds the clipboard now; 0 when none does.
unsigned long clipboard_owner(Display* display);

// Lets go of the clipboard if `owner` still holds it: GLFW's own end would
// otherwise wait, without a limit, for a clipboard manager to take it.
void give_up_clipboard(Display* display, unsigned long owner);

// The clipboard manager's protocol as GLFW follows it when it ends normally,
// but bounded by `limit`: if `owner` still holds the clipboard and a manager
// runs, ask the manager to SAVE_TARGETS and keep calling `serve` (which must
// answer the manager's requests for the text on `display`) until it says it
// is done. Its answer is awaited on a connection of our own, which `serve`
// cannot swallow. On the thread that owns `display`.
void hand_over_clipboard(Display* display, unsigned long owner, std::chrono::milliseconds limit,
                         const std::function<void()>& serve);

}  // namespace prismdeck::platform::x11
