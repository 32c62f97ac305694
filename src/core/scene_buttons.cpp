#include "core/scene_buttons.hpp"

#include <algorithm>
#include <utility>

namespace prismdeck {

SceneButtons::SceneButtons(std::function<void(int button)> choose) : choose_(std::move(choose)) {}

void SceneButtons::set_on(bool on) {
    // Before the flag, so that no press is taken while there is no thread to carry it out.
    if (on) std::call_once(started_, [this] { thread_ = std::jthread([this](std::stop_token stop) { run(stop); }); });
    on_.store(on);
}

void SceneButtons::input(int button, bool pressed) {
    if (!pressed || button < 0 || button >= BUTTONS || !on_.load()) return;
    {
        std::scoped_lock lock(press_mutex_);
        press_ = button;
    }
    press_wake_.notify_all();
}

void SceneButtons::run(std::stop_token stop) {
    std::unique_lock lock(press_mutex_);
    while (press_wake_.wait(lock, stop, [&] { return press_.has_value(); })) {
        const int button = *std::exchange(press_, std::nullopt);
        lock.unlock();
        choose_(button);
        lock.lock();
    }
}

std::optional<int> SceneButtons::lit(bool on, const std::optional<std::string>& active,
                                     const settings::ScenePresets& buttons) noexcept {
    if (!on || !active) return std::nullopt;
    const auto it = std::ranges::find(buttons, active);
    if (it == buttons.end()) return std::nullopt;
    return static_cast<int>(it - buttons.begin());
}

settings::ScenePresets SceneButtons::first_presets(std::span<const Preset> presets) {
    settings::ScenePresets buttons;
    for (std::size_t i = 0; i < buttons.size() && i < presets.size(); ++i) buttons[i] = presets[i].name;
    return buttons;
}

}  // namespace prismdeck
