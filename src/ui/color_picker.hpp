// The colour column's picker state.
#pragma once

namespace prismdeck {

struct ColorPicker {};

}  // namespace prismdeck
