// A stand-in for the status-bar icon, linked into tests in place of the real
// tray: whether one can be created and whether a host shows it are up to the
// test, and it counts refreshes.
#pragma once

#include <cstdint>

namespace prismdeck::tray_fake {

inline bool available = false;         // whether Tray::create gives a tray
inline bool hosted = true;             // what Tray::hosted says
inline std::uint32_t activation_time;  // what Tray::activation_time says
inline int refreshes = 0;              // calls of Tray::refresh_if_dirty

}  // namespace prismdeck::tray_fake
