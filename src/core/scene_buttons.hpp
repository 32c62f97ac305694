// The controller's eight scene buttons as keys for presets, each given to one
// preset by name (settings.hpp): whether they are keys, the presses waiting
// to be carried out, and which button shows the active preset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/preset_format.hpp"
#include "core/settings.hpp"

namespace prismdeck {

class SceneButtons {
public:
    static constexpr int BUTTONS = 8;

    // `choose` carries out a press of `button` (0 the top one), on a thread
    // of the buttons' own, so that the input thread is never held up by
    // what choosing a preset writes.
    explicit SceneButtons(std::function<void(int button)> choose);

    SceneButtons(const SceneButtons&) = delete;
    SceneButtons& operator=(const SceneButtons&) = delete;

    // Read by the input thread on every scene press, so an atomic.
    bool on() const noexcept { return on_.load(); }
    // From now on. The presses' thread starts the first time they are turned on.
    void set_on(bool on);

    // A press or release from the controller's input thread. While on, a
    // press waits for the presses' thread, in the place of one that has not
    // been carried out yet: only the latest counts. Anything else is ignored.
    void input(int button, bool pressed);

    // The button that shows the active preset: the one given to its name,
    // while the buttons are on; none otherwise.
    static std::optional<int> lit(bool on, const std::optional<std::string>& active,
                                  const settings::ScenePresets& buttons) noexcept;
    // What the buttons start with: the first eight presets, top to bottom.
    static settings::ScenePresets first_presets(std::span<const Preset> presets);

private:
    void run(std::stop_token stop);

    const std::function<void(int)> choose_;
    std::atomic<bool> on_{false};
    std::once_flag started_;

    std::mutex press_mutex_;  // guards the press; nothing is taken inside it
    std::optional<int> press_;
    std::condition_variable_any press_wake_;
    std::jthread thread_;  // last: stopped and joined before the fields go
};

}  // namespace prismdeck
