// What happened, told to the window: one queue that the hub, the tray, the
// signals and a second launch post to from any thread, and that the window
// drains once per frame. Every decision (which preset is active, what the
// board holds) was taken where the change happened; an event only tells of it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/grid.hpp"

namespace prismdeck {

// The pads' colours and behaviours, without their lit states, which are
// live and never part of an edit.
using Layout = decltype(Board::pads);

// Who chose a board.
enum class Chooser { Window, Tray, Scene, Undo };

// What a write of presets.json was asked for.
enum class Write { Save, Delete, Undo, Redo, Rename };

namespace event {

// A whole board came in (a preset loaded, or a load taken back), with the
// active preset it left: `name`, none for none.
struct Activated {
    Chooser by{};
    std::optional<std::string> name;
    // What it replaced, as it was at that moment.
    Layout before{};
    std::optional<std::string> active_before;
};

// A write of presets.json ended. `overtaken`: another choice of the active
// preset came after the one this write was for, and stands.
struct Written {
    std::uint64_t id{};
    Write what{};
    std::string name;
    // The file name of the copy of a file it replaced that was not ours.
    std::optional<std::string> kept;
    bool overtaken = false;
};
struct WriteFailed {
    std::uint64_t id{};
    Write what{};
    std::string name;
    std::string error;
};

// The preset list changed (its order, a name, a preset more or less), or
// which presets the scene buttons choose.
struct PresetsChanged {};
struct ConnectionChanged {
    bool connected{};
};
struct SettingsFailed {
    std::string error;
};

// The window is asked for: with the focus for a user's action (`time` the X
// server time of it, 0 when unknown), without it when nobody asked (the
// status bar went away and a hidden window could not come back).
struct ShowRequested {
    bool focus = true;
    std::uint32_t time = 0;
};

enum class QuitSource { Tray, Keyboard, Signal, WindowClosed };
struct QuitRequested {
    QuitSource source{};
};

}  // namespace event

using Event = std::variant<event::Activated, event::Written, event::WriteFailed, event::PresetsChanged,
                           event::ConnectionChanged, event::SettingsFailed, event::ShowRequested,
                           event::QuitRequested>;

// Once a quit has been posted nothing asks for the window any more: a
// second launch is told the program is quitting instead.
class EventQueue {
public:
    // `wake` asks the window for a frame; callable from any thread.
    void set_wake(std::function<void()> wake) {
        std::scoped_lock lock(mutex_);
        wake_ = std::move(wake);
        if (wake_ && !events_.empty()) wake_();
    }

    // False, and nothing posted, for a ShowRequested once quitting.
    bool post(Event event) {
        std::scoped_lock lock(mutex_);
        if (quitting_ && std::holds_alternative<event::ShowRequested>(event)) return false;
        if (std::holds_alternative<event::QuitRequested>(event)) quitting_ = true;
        events_.push_back(std::move(event));
        if (wake_) wake_();
        return true;
    }

    // A frame without news: the board changed, which the window copies
    // every frame anyway.
    void wake() {
        std::scoped_lock lock(mutex_);
        if (wake_) wake_();
    }

    std::vector<Event> take() {
        std::scoped_lock lock(mutex_);
        return std::exchange(events_, {});
    }

    bool quitting() const {
        std::scoped_lock lock(mutex_);
        return quitting_;
    }

private:
    // Guards the three below. The wake-up is called under it, so that it is
    // never called after set_wake replaced it; the window's handle takes
    // only a lock of its own.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    bool quitting_ = false;
    std::function<void()> wake_;
};

}  // namespace prismdeck
