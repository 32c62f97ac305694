// The JACK backend: the watch, output and input clients, each made and
// activated once per server and kept; a device comes and goes as connections.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/midi_backend.hpp"

namespace prismdeck::platform {

// Opens the watch client `watch_name` on the running JACK server, following
// port and client registrations and the server's shutdown; fails when no
// server runs.
std::expected<std::shared_ptr<Backend>, std::string> open_jack(Gate& gate, const std::string& watch_name);

}  // namespace prismdeck::platform
