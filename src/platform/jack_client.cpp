#include "platform/jack_client.hpp"

#include <algorithm>
#include <thread>

namespace prismdeck::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* NO_SERVER = "no JACK server is running";

// How long a client is tried again under its name after it was closed: the
// server frees a name once it has seen the client's sockets close.
constexpr auto NAME_WAIT = 2s;

// A server that drops a client first tells it that each of its connections
// ended, moments before it tells it that it was shut down (the same
// millisecond, seen in a test; later on a busy machine). Connections that
// ended this long before the drop came with it, and are made again.
constexpr std::chrono::steady_clock::duration ENDED_WITH_DROP = 2s;

}  // namespace

JackClient::~JackClient() { close(); }

bool JackClient::transition(Event event) noexcept {
    State from = state_.load(std::memory_order_acquire);
    for (;;) {
        const std::optional<State> to = next(from, event);
        if (!to) return false;
        // What the new state is read with is set before it is entered.
        if (*to == State::Quiet) quiet_cycles_.store(0, std::memory_order_relaxed);
        if (event == Event::ShutDown)
            dropped_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (state_.compare_exchange_weak(from, *to, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
}

std::expected<void, std::string> JackClient::open(bool exact_name) {
    if (handle() != nullptr) return std::unexpected("the JACK client " + plan_.name + " is open already");
    const auto options = static_cast<jack_options_t>((exact_name ? JackUseExactName : JackNullOption) |
                                                     JackNoStartServer);
    jack_status_t status{};
    jack_client_t* handle = jack_client_open(plan_.name.c_str(), options, &status);
    if (handle == nullptr)
        return std::unexpected(status & JackServerFailed ? NO_SERVER
                                                         : "cannot open the JACK client " + plan_.name + " (status " +
                                                               std::to_string(static_cast<int>(status)) + ")");
    plan_.name = jack_get_client_name(handle);
    handle_.store(handle, std::memory_order_release);
    // Made before the shutdown callback is set: a drop from here on is seen.
    (void)transition(Event::Made);
    jack_on_info_shutdown(handle, &JackClient::on_shutdown, this);
    if (plan_.process != nullptr) {
        jack_set_process_callback(handle, plan_.process, plan_.arg);
        jack_set_port_connect_callback(handle, &JackClient::on_connect, this);
    }
    if (plan_.on_port != nullptr) jack_set_port_registration_callback(handle, plan_.on_port, plan_.arg);
    if (plan_.on_client != nullptr) jack_set_client_registration_callback(handle, plan_.on_client, plan_.arg);
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        if (plan_.port_names[i].empty()) continue;
        jack_port_t* port =
            jack_port_register(handle, plan_.port_names[i].c_str(), JACK_DEFAULT_MIDI_TYPE, plan_.port_flags[i], 0);
        if (port == nullptr) {
            close();
            return std::unexpected("cannot register the JACK port " + plan_.port_names[i]);
        }
        ports_[i].store(port, std::memory_order_release);
    }
    if (const int r = jack_activate(handle); r != 0) {
        close();
        return std::unexpected("cannot activate the JACK client (error " + std::to_string(r) + ")");
    }
    return {};
}

bool JackClient::reopen() {
    const auto deadline = Clock::now() + NAME_WAIT;
    for (;;) {
        const auto opened = open(true);
        if (opened) return true;
        if (opened.error() == NO_SERVER || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    (void)transition(Event::NotMadeAgain);
    return false;
}

bool JackClient::silent() const noexcept {
    switch (state()) {
    case State::Closed: return true;
    case State::Quiet: return quiet_cycles_.load(std::memory_order_acquire) > 0;
    case State::Running: return false;
    // A client the server dropped runs no more cycles once its last one is over.
    case State::Dropped: return !in_cycle_.load(std::memory_order_acquire);
    }
    return true;
}

void JackClient::close() {
    jack_client_t* handle = handle_.exchange(nullptr, std::memory_order_acq_rel);
    if (handle == nullptr) return;
    jack_deactivate(handle);
    jack_client_close(handle);
    for (auto& port : ports_) port.store(nullptr, std::memory_order_release);
    (void)transition(Event::Closed);
}

void JackClient::abandon() {
    if (handle_.exchange(nullptr, std::memory_order_acq_rel) == nullptr) return;
    for (auto& port : ports_) port.store(nullptr, std::memory_order_release);
    (void)transition(Event::Closed);
}

void JackClient::remember(JackLink link) {
    std::scoped_lock lock(links_mutex_);
    made_.insert(std::move(link));
}

void JackClient::forget(const std::string& other) {
    std::scoped_lock lock(links_mutex_);
    const auto with_other = [&](const JackLink& link) { return link.first == other || link.second == other; };
    std::erase_if(links_, with_other);
    std::erase_if(made_, with_other);
    std::erase_if(ended_, [&](const auto& entry) { return with_other(entry.first); });
}

std::set<JackLink> JackClient::take_links() {
    std::scoped_lock lock(links_mutex_);
    std::set<JackLink> links;
    std::swap(links, links_);
    links.insert(made_.begin(), made_.end());
    connections_.store(0, std::memory_order_release);
    return links;
}

void JackClient::take_late_links(std::set<JackLink>& links) {
    std::scoped_lock lock(links_mutex_);
    links.merge(links_);
    links_.clear();
    if (state() == State::Dropped) {
        const Clock::time_point at{Clock::duration(dropped_at_.load(std::memory_order_relaxed))};
        for (const auto& [link, when] : ended_)
            if (when >= at - ENDED_WITH_DROP) links.insert(link);
    }
    ended_.clear();
}

void JackClient::keep_links(const std::set<JackLink>& links) {
    std::scoped_lock lock(links_mutex_);
    links_.insert(links.begin(), links.end());
}

// Runs like a signal handler: the client is closed and made again from our
// threads.
void JackClient::on_shutdown(jack_status_t, const char*, void* self) {
    (void)static_cast<JackClient*>(self)->transition(Event::ShutDown);
}

// On the notification thread of the client whose ports these may be.
void JackClient::on_connect(jack_port_id_t a, jack_port_id_t b, int connected, void* self) {
    auto& client = *static_cast<JackClient*>(self);
    jack_client_t* handle = client.handle();
    if (handle == nullptr) return;
    jack_port_t* first = jack_port_by_id(handle, a);
    jack_port_t* second = jack_port_by_id(handle, b);
    if (!client.owns(first) && !client.owns(second)) return;
    if (first == nullptr || second == nullptr) return;
    // Source first, whichever order the notification gave.
    if (!(jack_port_flags(first) & JackPortIsOutput)) std::swap(first, second);
    const char* source = jack_port_name(first);
    const char* destination = jack_port_name(second);
    if (source == nullptr || destination == nullptr) return;
    jack_port_t* named = client.port(0);
    if (named == nullptr) return;
    const std::string own = jack_port_name(named);
    const auto now = Clock::now();
    std::scoped_lock lock(client.links_mutex_);
    JackLink changed{source, destination};
    std::erase_if(client.ended_, [&](const auto& entry) { return entry.second < now - ENDED_WITH_DROP; });
    if (connected) {
        client.ended_.erase(changed);
        client.links_.insert(std::move(changed));
    } else {
        client.links_.erase(changed);
        client.ended_.insert_or_assign(std::move(changed), now);
    }
    const auto count = std::ranges::count_if(
        client.links_, [&](const JackLink& link) { return link.first == own || link.second == own; });
    client.connections_.store(static_cast<int>(count), std::memory_order_release);
}

}  // namespace prismdeck::platform
