// A tray in a process of its own, for what ends a process or needs GLib to
// meet the environment for the first time: Quit, and the cases without a
// session bus. Exits with 2 when no tray could be made; otherwise it waits
// for the tray's menu to end it.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "ui/tray.hpp"

int main() {
    auto shared = std::make_shared<prismdeck::Shared>(std::vector<prismdeck::Preset>{}, std::nullopt);
    auto show_requested = std::make_shared<std::atomic<bool>>(false);
    auto tray = prismdeck::Tray::create(shared, show_requested);
    if (!tray || !tray->wait_for_registration()) return 2;
    for (;;) pause();
}
