// Ending the program. Every way out (Quit from the tray or the keyboard, the
// signals that ask a program to end, the window closed without a tray, a
// lost display) reaches the window loop as a request, the loop returns, and
// main stops the threads and closes the services in order. Only a library
// call that never returns makes the end take longer than END_DEADLINE; then
// the program ends at once, its saves written first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace prismdeck {

// How long main's orderly end may take: closing the MIDI clients takes
// milliseconds, a JACK server that waits for a stuck client some seconds.
inline constexpr std::chrono::seconds END_DEADLINE{10};

// The exit status when the deadline passed: the program did not end as it
// should have.
inline constexpr int DEADLINE_STATUS = 1;

// Watches main's orderly end. Should it still run at `deadline`, says so on
// standard error, runs `last_resort` (which must be bounded: the saves) and
// ends the process with DEADLINE_STATUS without running destructors.
// Destroying the guard before that calls it off.
class EndDeadline {
public:
    EndDeadline(std::chrono::milliseconds deadline, std::function<void()> last_resort);
    ~EndDeadline();

    EndDeadline(const EndDeadline&) = delete;
    EndDeadline& operator=(const EndDeadline&) = delete;

private:
    std::mutex mutex_;  // guards done_
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;  // last: started once the fields above exist
};

// How the signals' quit asks the program to end, once there is a program to
// ask (the hub's events); a signal that came before is asked on at once.
// The callable must stay valid for the rest of the process.
void set_quit_request(std::function<void()> ask);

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
