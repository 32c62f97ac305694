#include "platform/sni_registration.hpp"

namespace prismdeck::sni {
namespace {

struct Step {
    Registration& r;

    RegistrationAction operator()(const WatcherAppeared& e) const {
        if (e.owner == r.watcher) return RegistrationAction::None;
        // The item is asked of the new watcher only once its host is known,
        // so that it counts as shown from the moment the watcher has it.
        r = {.stage = Stage::AskingHost, .watcher = e.owner, .host = false, .host_query = r.host_query + 1};
        return RegistrationAction::QueryHost;
    }

    RegistrationAction operator()(const WatcherVanished&) const {
        r = {.stage = Stage::NoWatcher, .watcher = {}, .host = false, .host_query = r.host_query};
        return RegistrationAction::None;
    }

    RegistrationAction operator()(const HostsChanged& e) const {
        if (r.stage == Stage::NoWatcher || e.sender != r.watcher) return RegistrationAction::None;
        ++r.host_query;
        return RegistrationAction::QueryHost;
    }

    RegistrationAction operator()(const HostAnswered& e) const {
        if (r.stage == Stage::NoWatcher || e.watcher != r.watcher) return RegistrationAction::None;
        if (e.query == r.host_query) r.host = e.host;
        if (r.stage != Stage::AskingHost) return RegistrationAction::None;
        r.stage = Stage::Registering;
        return RegistrationAction::Register;
    }

    RegistrationAction operator()(const RegistrationAnswered& e) const {
        // An answer from a watcher gone since: its going said all.
        if (r.stage != Stage::Registering || e.watcher != r.watcher) return RegistrationAction::None;
        r.stage = e.taken ? Stage::Registered : Stage::Refused;
        return RegistrationAction::None;
    }
};

}  // namespace

RegistrationAction step(Registration& registration, const RegistrationEvent& event) {
    return std::visit(Step{registration}, event);
}

}  // namespace prismdeck::sni
