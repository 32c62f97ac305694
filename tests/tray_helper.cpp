// A tray in a process of its own, for what ends a process or needs GLib to
// meet the environment for the first time: Quit, and the cases without a
// session bus. Exits with 2 when no host took the icon; otherwise it waits,
// as the window's loop would, for the tray's menu to ask it to quit.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/icon.hpp"
#include "platform/sni_tray.hpp"
#include "ui/tray.hpp"

int main() {
    using namespace prismdeck;
    // Before the hub, whose wake-up uses them.
    std::mutex mutex;
    std::condition_variable woken;
    bool awake = false;  // guarded by mutex
    auto shared = std::make_shared<Shared>(std::vector<Preset>{}, std::nullopt, "/nonexistent");  // saves nothing
    shared->attach_ui([&] {
        std::scoped_lock lock(mutex);
        awake = true;
        woken.notify_all();
    });
    const auto image = icon::load();
    sni::StatusIcon icon(sni::program_item(image ? &*image : nullptr));
    Tray tray(icon, shared);
    if (icon.wait_until_started()) return 2;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            woken.wait(lock, [&] { return awake; });
            awake = false;
        }
        for (const Event& event : shared->events().take())
            if (std::holds_alternative<event::QuitRequested>(event)) return 0;
    }
}
