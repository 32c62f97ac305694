// Scripted mode (--script, or whenever standard input is not a terminal)
// reads one command a line; row and column are decimal, bytes and velocities
// hexadecimal:
//   press R C [VEL]   note-on 90 for board row R, column C (VEL defaults to 7F)
//   release R C       note-off 80 for the same pad
//   scene K           a tap of scene button K (0 the top one): note-on 90,
//                     note 70+K, velocity 7F, then its note-off 80
//   send HH HH ...    any bytes
//   send-notes HH ..  any bytes, on the Notes port
//   unplug, replug    take the ports away / register them again
//   dump              "pads" and 64 RRGGBB from the top-left pad, row by row;
//                     "buttons" and 16 0/1, track buttons then scene buttons
//   quit
// and writes one line per event, flushed at once:
//   ready | unplugged | rx <t> <HEX> | rx-notes <t> <HEX> | tx <t> <HEX> |
//   tx-notes <t> <HEX> | undecoded <HEX> | error <text>
// where <t> is CLOCK_MONOTONIC in seconds, so that a test on the same machine
// can compare times. "rx" is what arrived on the Control port, "rx-notes" on
// the Notes port; presses go out on the Control port, and "send-notes" on the
// Notes port.
#pragma once

#include "virtual_apc/options.hpp"

namespace prismdeck::virtual_apc {

// Plugs the controller in and carries out commands until "quit" or the end
// of the input. The exit status.
int run_script(const Options& options);

}  // namespace prismdeck::virtual_apc
