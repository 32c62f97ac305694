// A tray in a process of its own, for what ends a process or needs GLib to
// meet the environment for the first time: Quit, and the cases without a
// session bus. Exits with 2 when no host took the icon; otherwise it waits
// for the tray's menu to end it.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/icon.hpp"
#include "platform/sni_tray.hpp"
#include "ui/tray.hpp"

int main() {
    using namespace prismdeck;
    auto shared = std::make_shared<Shared>(std::vector<Preset>{}, std::nullopt, "/nonexistent");  // saves nothing
    auto show_requested = std::make_shared<std::atomic<bool>>(false);
    const auto image = icon::load();
    sni::StatusIcon icon(sni::program_item(image ? &*image : nullptr));
    Tray tray(icon, shared, show_requested);
    if (icon.wait_until_started()) return 2;
    for (;;) pause();
}
