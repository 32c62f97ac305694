// One Prismdeck per desktop session. The first one owns the session-bus name
// io.github.prismdeck.Prismdeck and serves org.freedesktop.Application, the
// interface desktops use to bring a running program forward; a second
// launch asks it to show its window and goes. Without a session bus an
// exclusive lock on a file in the data folder keeps a second one out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace prismdeck::platform {

inline constexpr const char* APPLICATION_ID = "io.github.prismdeck.Prismdeck";
inline constexpr const char* APPLICATION_PATH = "/io/github/prismdeck/Prismdeck";

// The X server time of the launch, which a window may take the focus with,
// from an X11 startup id ("…_TIME<time>"); none when it carries none.
std::optional<std::uint32_t> startup_time(std::string_view startup_id);

// The claim on the session, held until the process ends. A second launch's
// request to show the window comes in on a thread of its own.
class Instance {
public:
    // What a second launch asks for: show the window and give it the focus,
    // dated with the launch's time (0 when unknown). False once this
    // instance is quitting: the launch then waits for it to be gone and
    // carries on as the new one, rather than trusting a window that is
    // about to close.
    using ActivateHandler = std::function<bool(std::uint32_t activation_time)>;

    struct Service;
    explicit Instance(std::unique_ptr<Service> service);
    ~Instance();
    Instance(Instance&&) noexcept;
    Instance& operator=(Instance&&) noexcept;

    // Where requests go from now on; one that came before is handed over now.
    void on_activate(ActivateHandler handler);
    // Every later request is told this instance is quitting.
    void quitting();

private:
    std::unique_ptr<Service> service_;
};

// Another instance runs. `activated`: it was asked to show its window and
// said yes; otherwise it holds the lock file (no bus to ask it through), or
// `why` says why it did not answer, or why it is still there.
struct AlreadyRunning {
    bool activated = false;
    std::string why;
};

// How long a launch waits for an instance that said it is quitting: its
// last save may wait 10 s for another program's lock, and its MIDI client
// 2 s to close.
inline constexpr int QUITTING_WAIT_MS = 30'000;

// Claims the session: on the session bus when there is one, else with an
// exclusive flock on `lock_file`. A lock file that cannot be opened at all
// does not stop the program: a line on standard error says so. An owner
// that answers it is quitting is waited for, at most QUITTING_WAIT_MS.
std::variant<Instance, AlreadyRunning> claim_instance(const std::filesystem::path& lock_file);

}  // namespace prismdeck::platform
