/*
 * Decodes the icon embedded in the program and checks its size and transparency, and that damaged
 * bytes yield an error with a message instead of an image.
 */
#include "platform/icon.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace prismdeck::icon {
namespace {

TEST(IconTest, EmbeddedImageIsA256SquareOfRgbaWithTransparentCorners) {
    const auto image = load();
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 256);
    EXPECT_EQ(image->height, 256);
    ASSERT_EQ(image->rgba.size(), 256u * 256u * 4u);
    // Four bytes per pixel, row by row, alpha last: (128, 128) is at (128 * 256 + 128) * 4 + 3 =
    // 131587.
    auto alpha = [&](int x, int y) { return image->rgba[(static_cast<std::size_t>(y) * 256 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << "rounded corners leave the corner see-through";
    EXPECT_EQ(alpha(128, 128), 255);
}

TEST(IconTest, BrokenBytesGiveTheDecodersReason) {
    // The first 100 bytes begin like the real image but stop short; the garbage is wrong from its
    // first byte.
    const std::vector<std::uint8_t> truncated(png().begin(), png().begin() + 100);
    const std::vector<std::uint8_t> garbage{0x00, 0x01, 0x02, 0x03};
    for (const auto& bytes : {truncated, garbage}) {
        const auto image = decode(bytes);
        ASSERT_FALSE(image);
        EXPECT_FALSE(image.error().empty());
    }
}

}  // namespace
}  // namespace prismdeck::icon
