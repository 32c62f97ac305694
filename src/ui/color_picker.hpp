// The colour column's picker: a saturation / value square over a hue bar,
// and the HSV conversions behind it.
#pragma once

#include <optional>
#include <utility>

#include <imgui.h>

#include "core/grid.hpp"

namespace prismdeck {

// A colour as hue (in turns: 0 red, 1/3 green, 2/3 blue), saturation, value
// and alpha, each from 0 to 1. The value is stored sRGB-encoded, so equal
// steps of it look roughly equally bright; saturation and hue come from the
// linear-light channels.
struct Hsv {
    float h{}, s{}, v{}, a{1.0f};

    bool operator==(const Hsv&) const = default;
};

// The sRGB transfer function and its inverse, on 0 to 1.
float srgb_to_linear(float encoded) noexcept;
float linear_to_srgb(float linear) noexcept;

// Hue in [0, 1), 0 for greys; saturation 0 for black; alpha 1.
Hsv to_hsv(Rgb color) noexcept;
// Each channel rounded to the nearest of 0 to 255; a hue of 1 is red again.
Rgb to_rgb(Hsv color) noexcept;

struct ColorPicker {
    static constexpr float SQUARE_SIZE = 180.0f;
    static constexpr float HUE_BAR_HEIGHT = 18.0f;

    // The colour last shown or produced, with the `Hsv` it came from: black,
    // white and greys have no hue or saturation of their own, so the user's
    // stay here while the pads pass through them.
    std::optional<std::pair<Rgb, Hsv>> last;

    // The space `show` takes in the current window.
    static ImVec2 size();

    // Draws the square and the hue bar at the cursor of the current window,
    // starting from `current`. Returns the colour in every frame in which
    // the primary button is held on the square or the bar, the frame of the
    // release included; none otherwise.
    std::optional<Rgb> show(Rgb current);
};

}  // namespace prismdeck
