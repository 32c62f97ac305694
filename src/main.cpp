// Start-up: the command line, the claim on the desktop session, the hub, the
// device watcher, then the window on the main thread until it closes. Here
// the platform's services meet the program's window and tray, which know
// them only by their interfaces.
#include <cstdio>
#include <memory>
#include <thread>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/data_folder.hpp"
#include "core/exit.hpp"
#include "core/shared.hpp"
#include "core/watcher.hpp"
#include "platform/glfw_window.hpp"
#include "platform/icon.hpp"
#include "platform/midi_service.hpp"
#include "platform/single_instance.hpp"
#include "platform/sni_tray.hpp"
#include "ui/app.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: prismdeck [--help | --version]\n"
    "Paint the pads of an APC mini mk2 and give each one a behaviour.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "One Prismdeck runs per desktop session: starting it again shows the\n"
    "window of the one running.\n";

// The answer to the command line, when it is one: the exit status.
std::optional<int> answer_command_line(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view option = argv[1];
    if (argc == 2 && option == "--help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && option == "--version") {
        std::puts("prismdeck " PRISMDECK_VERSION);
        return 0;
    }
    if (option == "--help" || option == "--version")
        std::fprintf(stderr, "prismdeck: %s takes nothing after it\n", argv[1]);
    else
        std::fprintf(stderr, "prismdeck: unknown option %s\n", argv[1]);
    std::fputs("Try 'prismdeck --help'.\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace prismdeck;

    if (auto status = answer_command_line(argc, argv)) return *status;
    // Before any thread exists, so that every one started later leaves the
    // three signals to the thread that ends the program in order.
    quit_on_signals();

    // A second Prismdeck would drive the controller's lights against the
    // first and write the same preset file: the one running shows its window.
    // Only the path: the store's own set-up (folder, older files moved in)
    // is for the instance that stays.
    const auto data_folder = presets::data_folder_path();
    auto claim = platform::claim_instance(data_folder / "instance.lock");
    if (const auto* other = std::get_if<platform::AlreadyRunning>(&claim)) {
        if (other->activated) return 0;
        std::fputs("Prismdeck is already running\n", stderr);
        if (!other->why.empty()) std::fprintf(stderr, "prismdeck: %s\n", other->why.c_str());
        return 1;
    }
    auto& instance = std::get<platform::Instance>(claim);

    // Made (0700, older files moved in) by the instance that stays;
    // everything after takes the folder as a value.
    presets::prepare_data_folder(data_folder);
    // Declared before the hub, which holds connections of it, and the
    // watcher, which uses it: both go first.
    platform::NativeMidiService midi_service;
    auto shared = std::make_shared<Shared>(data_folder);
    shared->use_settings(settings::Store(data_folder / settings::FILE_NAME));
    // From now on a signal ends the program as Quit does, through the window.
    set_quit_request([hub = std::weak_ptr(shared)] {
        if (auto shared = hub.lock()) shared->events().post(event::QuitRequested{event::QuitSource::Signal});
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
    std::jthread watcher;
    auto window = platform::GlfwWindow::create(spec, [&] { watcher = watcher::start(shared, midi_service); });
    int status = 0;
    auto end = platform::GlfwWindow::End::Quit;
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().c_str());
        status = 1;
    } else {
        if (icon)
            (*window)->set_icon(*icon);
        sni::StatusIcon tray_icon(sni::program_item(icon ? &*icon : nullptr));
        App app(**window, shared, &tray_icon);
        // A second launch is a user's action: the window and the focus.
        // Once Quit is under way the window is about to go: the launch is
        // told so, and starts afresh when this one has gone.
        instance.on_activate([hub = std::weak_ptr(shared)](std::uint32_t activation_time) {
            auto shared = hub.lock();
            return shared && shared->events().post(event::ShowRequested{true, activation_time});
        });
        end = (*window)->run(app);
        // From here on every launch waits for this one to be gone.
        instance.quitting();
    }

    // The end, in order. Should a library call never return, the deadline
    // ends the process with the saves written.
    const EndDeadline deadline(END_DEADLINE, [hub = shared] { hub->finish_saves(); });
    if (watcher.joinable()) {
        watcher.request_stop();
        watcher.join();
    }
    // Pads still held are let go first, so that neither the board nor a
    // reader of the Pads port is left with a press that never ends; the
    // service writes what is queued before it closes its clients. The hub
    // then lets go of its connections, and goes with the last saves.
    shared->release_held();
    midi_service.close();
    shared->drop_midi();
    shared->finish_saves();
    shared.reset();
    if (window && end != platform::GlfwWindow::End::DisplayLost)
        (*window)->hand_over_clipboard();
    return status;
}
