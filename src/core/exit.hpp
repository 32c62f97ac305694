// Ending the program. Whatever must be finished before the process goes
// (the MIDI service leaving its libraries) is registered once at start-up
// and run by every way out: the normal end, a GUI that fails, Quit, the
// signals that ask a program to end, and a lost display.
#pragma once

#include <chrono>
#include <functional>

namespace prismdeck {

void set_before_exit(std::function<void()> hook);

// Runs the registered hook once; later calls return once it has run.
void run_before_exit();

// For Quit: runs the hook, flushes the standard streams and ends the process
// at once with `status`, without running destructors.
[[noreturn]] void exit_now(int status);

// How long Quit leaves the window to end the program before the thread that
// asked does it: longer than the window's hand-over of the clipboard.
inline constexpr std::chrono::seconds QUIT_GRACE{2};

// Quit from a thread other than the window's (the tray's menu, a signal):
// `ask_window`, when given, asks the window to end the program on its next
// frame, which hands the clipboard over first; should it not get there
// within `grace`, the program ends from here. Status 0 either way.
[[noreturn]] void quit_through_window(const std::function<void()>& ask_window, std::chrono::milliseconds grace);

// How the signals' Quit asks the window, once there is one to ask; the
// callable must stay valid after the window has gone (hold shared handles).
void set_quit_request(std::function<void()> ask_window);

// SIGTERM, SIGINT and SIGHUP end the program the way Quit does. A desktop
// session ends its programs at log-out with SIGTERM (the toolkit speaks no
// session-management protocol), so this is also the log-out path. Blocks the
// three in the calling thread, which must be the process's only thread so
// far (threads started later inherit the mask), and takes them on a thread
// of its own through a signalfd, where nothing is restricted to
// async-signal-safe calls. False, after a line on standard error, when that
// cannot be set up: the signals then end the process as by default.
bool quit_on_signals();

}  // namespace prismdeck
