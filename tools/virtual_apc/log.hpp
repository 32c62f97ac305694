// What the virtual controller reports, one line an event: to standard output
// in scripted mode, or kept for the screen.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace prismdeck::virtual_apc {

// Seconds of CLOCK_MONOTONIC, with microseconds: a test on the same machine
// compares them with its own clock.
std::string stamp(double seconds);

// Bytes as upper-case hexadecimal pairs separated by spaces.
std::string hex(std::span<const std::uint8_t> bytes);

// Scripted: every line goes to standard output at once. On screen: the last
// lines are kept for drawing and the screen is asked to redraw.
class Log {
public:
    explicit Log(std::function<void()> on_screen_change = {}) : on_screen_change_(std::move(on_screen_change)) {}

    void line(std::string text) { lines({std::move(text)}); }

    // Written together, with no other thread's line in between.
    void lines(std::vector<std::string> texts);

    std::vector<std::string> recent() const;

private:
    static constexpr std::size_t KEPT = 64;
    const std::function<void()> on_screen_change_;
    mutable std::mutex mutex_;  // guards recent_ and the writes to standard output
    std::deque<std::string> recent_;
};

}  // namespace prismdeck::virtual_apc
