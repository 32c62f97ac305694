#include "virtual_apc/led_state.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace prismdeck::virtual_apc {
namespace {

std::optional<std::size_t> button_index(std::uint8_t address) {
    if (address >= 0x64 && address <= 0x6B) return address - 0x64;
    if (address >= 0x70 && address <= 0x77) return 8 + (address - 0x70);
    return std::nullopt;
}

// F0 47 7F 4F 24 lenH lenL, then records of eight bytes (first and last
// address of a range, then red, green and blue as a high bit and seven low
// bits), then F7. Nothing is applied unless the whole message is well formed.
bool apply_rgb(LedState& state, std::span<const std::uint8_t> m) {
    static constexpr std::array<std::uint8_t, 5> HEADER{0xF0, 0x47, 0x7F, 0x4F, 0x24};
    if (m.size() < HEADER.size() + 3 || !std::equal(HEADER.begin(), HEADER.end(), m.begin()) || m.back() != 0xF7)
        return false;
    if (m[5] > 0x7F || m[6] > 0x7F) return false;
    const std::size_t length = static_cast<std::size_t>(m[5]) << 7 | m[6];
    if (length == 0 || length % 8 != 0 || m.size() != 7 + length + 1) return false;
    const auto records = m.subspan(7, length);
    if (std::ranges::any_of(records, [](std::uint8_t b) { return b > 0x7F; })) return false;
    for (std::size_t at = 0; at < length; at += 8) {
        const auto r = records.subspan(at, 8);
        if (r[0] > r[1] || r[1] >= 64 || r[2] > 1 || r[4] > 1 || r[6] > 1) return false;
    }
    for (std::size_t at = 0; at < length; at += 8) {
        const auto r = records.subspan(at, 8);
        const std::uint32_t red = r[2] << 7 | r[3], green = r[4] << 7 | r[5], blue = r[6] << 7 | r[7];
        for (int address = r[0]; address <= r[1]; ++address) state.pads[address] = red << 16 | green << 8 | blue;
    }
    return true;
}

}  // namespace

bool apply_message(LedState& state, std::span<const std::uint8_t> m) {
    if (m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[1] <= 0x7F && m[2] <= 0x7F) {
        if (m[1] < 64) {
            // Velocity picks a colour from the device's palette, which is not
            // modelled; only "off" is understood, on any channel.
            if (m[2] != 0) return false;
            state.pads[m[1]] = 0;
            return true;
        }
        const auto button = button_index(m[1]);
        if (!button || m[0] != 0x90 || m[2] > 2) return false;
        state.buttons[*button] = m[2] != 0;  // 1 on, 2 blinking
        return true;
    }
    // The identity request: understood, and like the app we ignore replies.
    if (m.size() == 6 && m[0] == 0xF0 && m[1] == 0x7E && m[2] <= 0x7F && m[3] == 0x06 && m[4] == 0x01 && m[5] == 0xF7)
        return true;
    return apply_rgb(state, m);
}

}  // namespace prismdeck::virtual_apc
