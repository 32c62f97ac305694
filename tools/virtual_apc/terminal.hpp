// Interactive mode: the pads in a terminal, played from the keyboard.
#pragma once

#include "virtual_apc/options.hpp"

namespace prismdeck::virtual_apc {

// Runs until q, or SIGINT, SIGTERM or SIGHUP, and puts the terminal back.
// The exit status.
int run_interactive(const Options& options);

}  // namespace prismdeck::virtual_apc
