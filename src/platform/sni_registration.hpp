// Where the status-bar item stands with the desktop's StatusNotifierWatcher,
// as one state and one transition function. Watchers come and go (a panel
// that starts after the program, or restarts); each new one is asked whether
// a host shows items, then asked to take the item. The D-Bus side
// (sni_tray.cpp) feeds in what the bus says and carries out the action
// returned; nothing here touches the bus.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace prismdeck::sni {

enum class Stage : std::uint8_t {
    NoWatcher,    // none on the bus: waiting for one to appear, however late
    AskingHost,   // a watcher appeared: first asked whether a host is registered
    Registering,  // the watcher was asked to take the item and has not answered
    Registered,   // the watcher took the item
    Refused,      // the watcher refused it: waiting for the next watcher
};

struct Registration {
    Stage stage = Stage::NoWatcher;
    std::string watcher;       // the watcher's unique name; empty in NoWatcher
    bool host = false;         // the watcher's latest answer: a host is registered
    unsigned host_query = 0;   // the number of the latest host query; older answers only move the stage

    // Whether a host shows the item: counted from the moment it is asked,
    // so that a window hidden meanwhile can be brought back.
    bool hosted() const {
        return (stage == Stage::Registering || stage == Stage::Registered) && host;
    }
    bool operator==(const Registration&) const = default;
};

// What the bus said.
struct WatcherAppeared {
    std::string owner;
};
struct WatcherVanished {};
// StatusNotifierHostRegistered or ...Unregistered, from `sender`.
struct HostsChanged {
    std::string sender;
};
struct HostAnswered {
    std::string watcher;  // asked of
    unsigned query{};
    bool host{};          // a watcher that cannot tell counts as having none
};
struct RegistrationAnswered {
    std::string watcher;  // asked of
    bool taken{};
};
using RegistrationEvent = std::variant<WatcherAppeared, WatcherVanished, HostsChanged, HostAnswered, RegistrationAnswered>;

// What the D-Bus side does next: ask `registration.watcher` for
// IsStatusNotifierHostRegistered (as query `host_query`), or register the
// item with it.
enum class RegistrationAction : std::uint8_t { None, QueryHost, Register };

RegistrationAction step(Registration& registration, const RegistrationEvent& event);

}  // namespace prismdeck::sni
