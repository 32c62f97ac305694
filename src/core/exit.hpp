// Ending the program. Whatever must be finished before the process goes
// (the MIDI service leaving its libraries) is registered once at start-up
// and run by every way out: the normal end, a GUI that fails, and Quit.
#pragma once

#include <functional>

namespace prismdeck {

void set_before_exit(std::function<void()> hook);

// Runs the registered hook once; later calls return once it has run.
void run_before_exit();

// For Quit: runs the hook, flushes the standard streams and ends the process
// at once with `status`, without running destructors.
[[noreturn]] void exit_now(int status);

}  // namespace prismdeck
