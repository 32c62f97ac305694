// Start-up: the hub, the device watcher, then the window on the main thread
// until it closes. Here the platform's services meet the program's window
// and tray, which know them only by their interfaces.
#include <cstdio>
#include <memory>
#include <utility>

#include "core/data_folder.hpp"
#include "core/exit.hpp"
#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "platform/glfw_window.hpp"
#include "platform/icon.hpp"
#include "platform/midi_service.hpp"
#include "platform/sni_tray.hpp"
#include "ui/app.hpp"

int main() {
    using namespace prismdeck;

    // Resolved (and created) once; everything after takes it as a value.
    const auto data_folder = presets::prepare_data_folder();
    auto shared = std::make_shared<Shared>(data_folder);
    shared->use_settings(settings::Store(data_folder / settings::FILE_NAME));

    // One MIDI service for the whole process. The detached watcher thread
    // uses it until the very end, so it is deliberately never destroyed;
    // every way out closes it first, so that the process never ends while a
    // thread is inside the MIDI libraries.
    auto& midi_service = *std::make_unique<platform::NativeMidiService>().release();
    // Pads still held are let go first, so that neither the board nor a
    // reader of the Pads port is left with a press that never ends. A save
    // under way finishes before the process goes, whichever way it goes.
    set_before_exit([&midi_service, hub = shared] {
        hub->release_held();
        midi_service.close();
        hub->finish_saves();
    });

    const platform::WindowSpec spec{
        .title = "Prismdeck",
        .width = 900,
        .height = 820,
        .min_width = 720,
        .min_height = 640,
    };
    auto icon = icon::load();
    if (!icon)
        std::fprintf(stderr, "icon: %s\n", icon.error().c_str());

    // The watcher starts before the window exists, so that a controller
    // plugged in at start lights up whether or not the window has appeared,
    // but after GLFW's set-up, which reads files faster while the process has
    // a single thread (some 10 ms).
    auto window = platform::GlfwWindow::create(spec, [&] { watcher::start(shared, midi_service); });
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().c_str());
        run_before_exit();
        return 1;
    }
    if (icon)
        (*window)->set_icon(*icon);
    {
        sni::StatusIcon tray_icon(sni::program_item(icon ? &*icon : nullptr));
        App app(**window, std::move(shared), &tray_icon);
        (*window)->run(app);
    }
    run_before_exit();
    return 0;
}
