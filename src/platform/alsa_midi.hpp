// The ALSA sequencer backend: the watch, output and input clients, each made
// once and kept; a device comes and goes as subscriptions.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/midi_backend.hpp"

namespace prismdeck::platform {

// Opens the sequencer as the watch client `watch_name`, subscribed to the
// System Announce port; fails when there is no sequencer to open.
std::expected<std::shared_ptr<Backend>, std::string> open_alsa(Gate& gate, const std::string& watch_name);

}  // namespace prismdeck::platform
