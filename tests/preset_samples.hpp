// The preset of the format's worked example, for the format and store tests.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "core/preset_format.hpp"

namespace prismdeck {

// Failures show a preset as its file form.
inline void PrintTo(const Preset& preset, std::ostream* out) { *out << presets::to_json(std::span(&preset, 1)); }

namespace testing {

// Two rows of two pads: red Toggle, blue Radio group 0 / black Static, white Momentary.
inline constexpr std::string_view STAGE_JSON =
    R"([{"name":"Stage","grid":[[[255,0,0],[0,0,255]],[[0,0,0],[255,255,255]]],)"
    R"("modes":[["Toggle",{"Radio":0}],["Static","Momentary"]]}])";

inline Preset stage() {
    return Preset{"Stage",
                  {{{255, 0, 0}, {0, 0, 255}}, {{0, 0, 0}, {255, 255, 255}}},
                  {{PadMode::toggle(), PadMode::radio(0)}, {PadMode{}, PadMode::momentary()}}};
}

}  // namespace testing
}  // namespace prismdeck
