/*
 * Formats times and bytes as text and delivers lines either to standard output or to a bounded
 * list for the screen; whether a screen callback was given decides which.
 */
#include "virtual_apc/log.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace prismdeck::virtual_apc {

std::string stamp(double seconds) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.6f", seconds);
    return text.data();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        // High half first: 0x90 0x07 becomes "90 07".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xF];
    }
    return text;
}

void Log::lines(std::vector<std::string> texts) {
    {
        std::lock_guard lock(mutex_);
        for (auto& text : texts) {
            if (!on_screen_change_) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fputc('\n', stdout);
            } else {
                recent_.push_back(std::move(text));
                // The 65th line pushes out the oldest.
                if (recent_.size() > KEPT) recent_.pop_front();
            }
        }
        if (!on_screen_change_) std::fflush(stdout);
    }
    // Called with the mutex released, since a redraw that calls recent() locks it again.
    if (on_screen_change_) on_screen_change_();
}

std::vector<std::string> Log::recent() const {
    std::lock_guard lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

}  // namespace prismdeck::virtual_apc
