// The application icon, embedded in the program at build time: the window
// and the tray show the same pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace prismdeck::icon {

struct Image {
    int width{};
    int height{};
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The PNG file as it is in assets/.
std::span<const std::uint8_t> png();

// 8-bit RGBA pixels, or the decoder's description of what is wrong.
std::expected<Image, std::string> decode(std::span<const std::uint8_t> png);

// decode(png()).
std::expected<Image, std::string> load();

}  // namespace prismdeck::icon
