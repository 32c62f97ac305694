/*
 * Decodes the embedded PNG into pixels the caller owns: load passes the bytes to decode, which
 * returns an image or an error text.
 */
#include "platform/icon.hpp"

#include <climits>
#include <memory>

#include <stb/stb_image.h>

#include "core/deleter.hpp"
#include "icon_png.hpp"

namespace prismdeck::icon {

std::span<const std::uint8_t> png() {
    return {ICON_PNG, ICON_PNG_SIZE};
}

std::expected<Image, std::string> decode(std::span<const std::uint8_t> png) {
    // stb_image takes the length as an int, so this keeps the cast below exact.
    if (png.size() > INT_MAX)
        return std::unexpected("image too large");
    int width = 0, height = 0, channels = 0;
    // The 4 forces RGBA output: an RGB file sets channels to 3 yet still yields four bytes per
    // pixel.
    std::unique_ptr<stbi_uc, Deleter<stbi_image_free>> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4));
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return std::unexpected(reason ? reason : "unknown image error");
    }
    const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    return Image{width, height, std::vector<std::uint8_t>(pixels.get(), pixels.get() + size)};
}

std::expected<Image, std::string> load() {
    return decode(png());
}

}  // namespace prismdeck::icon
