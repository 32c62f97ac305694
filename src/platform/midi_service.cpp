#include "platform/midi_service.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include "platform/alsa_midi.hpp"
#include "platform/jack_midi.hpp"

namespace prismdeck::platform {
namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

}  // namespace

NativeMidiService::NativeMidiService() {
    // Opening a client on a machine without a sequencer or a server is an
    // error each time, and both libraries would print it.
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
}

NativeMidiService::~NativeMidiService() { close(); }

std::expected<void, std::string> NativeMidiService::watch(const std::string& client_name) {
    auto pass = gate_.enter();
    std::scoped_lock lock(mutex_);
    watch_name_ = client_name;
    std::string why;
    if (!alsa_) {
        // Tried each time: the sequencer may become ours after start-up, when
        // device permissions are applied late at log-in.
        auto alsa = open_alsa(gate_, client_name);
        if (alsa)
            alsa_ = std::move(*alsa);
        else
            why = alsa.error();
    }
    if (alsa_) {
        current_ = alsa_;
        return {};
    }
    if (jack_ && !jack_->alive()) retired_.push_back(std::move(jack_));
    if (!jack_) {
        // A server that is new gets new clients.
        auto jack = open_jack(gate_, client_name);
        if (!jack) {
            current_.reset();
            return std::unexpected(why + "; " + jack.error());
        }
        jack_ = std::move(*jack);
    }
    current_ = jack_;
    return {};
}

std::expected<std::shared_ptr<Backend>, std::string> NativeMidiService::current() {
    std::string name;
    {
        std::scoped_lock lock(mutex_);
        if (current_) return current_;
        name = watch_name_;
    }
    if (auto watching = watch(name); !watching) return std::unexpected(watching.error());
    std::scoped_lock lock(mutex_);
    return current_;
}

template <class Call>
auto NativeMidiService::on_current(Call&& call) -> decltype(call(std::declval<Backend&>())) {
    auto pass = gate_.enter();
    auto backend = current();
    if (!backend) return std::unexpected(backend.error());
    return call(**backend);
}

std::expected<std::vector<midi::Port>, std::string> NativeMidiService::output_ports() {
    return on_current([](Backend& backend) { return backend.ports(true); });
}

std::expected<std::vector<midi::Port>, std::string> NativeMidiService::input_ports() {
    return on_current([](Backend& backend) { return backend.ports(false); });
}

std::expected<std::unique_ptr<midi::Output>, std::string> NativeMidiService::create_output(
    const std::string& client_name) {
    return on_current([&](Backend& backend) { return backend.create_output(client_name); });
}

std::expected<std::unique_ptr<midi::Input>, std::string> NativeMidiService::create_input(
    const std::string& client_name) {
    return on_current([&](Backend& backend) { return backend.create_input(client_name); });
}

void NativeMidiService::close(std::chrono::milliseconds limit) {
    // A call still inside after the limit means the service is wedged
    // already: leave its clients as they are rather than wait on it too.
    if (!gate_.close(limit)) return;
    std::scoped_lock lock(mutex_);
    for (const auto& backend : {alsa_, jack_}) {
        if (backend) backend->shut_down();
    }
}

std::string NativeMidiService::backend_name() const {
    std::scoped_lock lock(mutex_);
    if (!current_) return {};
    return current_ == alsa_ ? "ALSA" : "JACK";
}

}  // namespace prismdeck::platform
