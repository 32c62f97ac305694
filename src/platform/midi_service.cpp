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

struct NativeMidiService::FollowingPublication {
    midi::PublishedPorts names;
    // Shared by the publications on every backend it has been on.
    std::shared_ptr<midi::MessageCallback> on_input;

    std::mutex mutex;  // guards the two below; never held while a handle is closed
    std::shared_ptr<Backend> backend;
    std::unique_ptr<midi::Published> handle;  // the backend's published handle

    midi::MessageCallback callback() const {
        return [on_input = on_input](double timestamp, std::span<const std::uint8_t> message) {
            (*on_input)(timestamp, message);
        };
    }

    // Takes the handle `made` on `to` in place of the one it had.
    void move_to(std::shared_ptr<Backend> to, std::unique_ptr<midi::Published> made) {
        {
            std::scoped_lock lock(mutex);
            backend = std::move(to);
            std::swap(handle, made);
        }
        // The old handle closes here, outside the lock: closing waits for its
        // callback, which may be on its way to send through this very publication.
        made.reset();
    }
};

namespace {

class NativePublished final : public midi::Published {
public:
    explicit NativePublished(std::shared_ptr<NativeMidiService::FollowingPublication> publication)
        : publication_(std::move(publication)) {}
    ~NativePublished() override { publication_->move_to(nullptr, nullptr); }

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        std::scoped_lock lock(publication_->mutex);
        if (!publication_->handle) return std::unexpected("no MIDI service");
        return publication_->handle->send(message);
    }

private:
    std::shared_ptr<NativeMidiService::FollowingPublication> publication_;
};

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
        follow_current();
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
    follow_current();
    return {};
}

void NativeMidiService::follow_current() {
    std::erase_if(publications_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : publications_) {
        const auto publication = weak.lock();
        if (!publication) continue;
        {
            std::scoped_lock lock(publication->mutex);
            if (publication->backend == current_) continue;
        }
        // On failure it stays where it was, and the next look tries again.
        if (auto handle = current_->publish(publication->names, publication->callback()))
            publication->move_to(current_, std::move(*handle));
    }
}

void NativeMidiService::recover() {
    std::shared_ptr<Backend> backend;
    {
        std::scoped_lock lock(mutex_);
        backend = current_;
    }
    // Before a service is settled there is nothing to make again; a server
    // that has gone altogether is watch()'s to replace.
    if (backend) backend->recover();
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

std::expected<std::unique_ptr<midi::Published>, std::string> NativeMidiService::publish(
    const midi::PublishedPorts& names, midi::MessageCallback on_input) {
    auto pass = gate_.enter();
    auto backend = current();
    if (!backend) return std::unexpected(backend.error());
    auto publication = std::make_shared<FollowingPublication>();
    publication->names = names;
    publication->on_input = std::make_shared<midi::MessageCallback>(std::move(on_input));
    auto handle = (*backend)->publish(names, publication->callback());
    if (!handle) return std::unexpected(handle.error());
    publication->move_to(*backend, std::move(*handle));
    std::scoped_lock lock(mutex_);
    publications_.push_back(publication);
    return std::make_unique<NativePublished>(std::move(publication));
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
