// The JACK backend: the watch, output and input clients, each made and
// activated once per server and kept; a device comes and goes as connections.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/midi_backend.hpp"

namespace prismdeck::platform {

// Opens the watch client `watch_name` on the running JACK server, following
// port and client registrations and the server's shutdown; fails when no
// server runs.
std::expected<std::shared_ptr<Backend>, std::string> open_jack(Gate& gate, const std::string& watch_name);

// Where in the period of `frames` frames that starts at frame `cycle_start`
// a message goes that our thread stamped with the frame time `stamp`: one
// period after it was sent, so that messages keep the spacing they were sent
// with; but inside the period, and not before `earliest` (the offset of the
// message before it), since a port takes a period's events in order. Frame
// times wrap around.
constexpr std::uint32_t frame_offset(std::uint32_t stamp, std::uint32_t cycle_start, std::uint32_t frames,
                                     std::uint32_t earliest) noexcept {
    if (frames == 0) return 0;
    const auto wanted = static_cast<std::int64_t>(static_cast<std::int32_t>(stamp + frames - cycle_start));
    const std::int64_t last = frames - 1;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(wanted, std::min<std::int64_t>(earliest, last), last));
}

}  // namespace prismdeck::platform
