// Placeholder until the status-bar service lands: no tray, so closing the
// window ends the program.
#include "ui/tray.hpp"

namespace prismdeck {

struct Tray::Icon {};

Tray::Tray(std::shared_ptr<Icon> icon, std::shared_ptr<Shared> shared)
    : icon_(std::move(icon)), shared_(std::move(shared)) {}

std::optional<Tray> Tray::create(std::shared_ptr<Shared>, std::shared_ptr<std::atomic<bool>>) {
    return std::nullopt;
}

void Tray::refresh_if_dirty() {}

}  // namespace prismdeck
