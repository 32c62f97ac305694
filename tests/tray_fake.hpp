// A stand-in for the status-bar icon, linked into tests in place of the real
// tray: whether one can be created is up to the test, and it counts refreshes.
#pragma once

namespace prismdeck::tray_fake {

inline bool available = false;  // whether Tray::create gives a tray
inline int refreshes = 0;       // calls of Tray::refresh_if_dirty

}  // namespace prismdeck::tray_fake
