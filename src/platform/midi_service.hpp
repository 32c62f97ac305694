// The real MIDI service: the ALSA sequencer where it opens, otherwise a
// running JACK server, looked at again whenever the controller is looked for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/apc.hpp"
#include "core/midi.hpp"
#include "platform/midi_backend.hpp"

namespace prismdeck::platform {

class NativeMidiService final : public midi::Service {
public:
    // Silences libasound's and libjack's own printing: standard error
    // carries our lines only.
    NativeMidiService();
    // Closes as at the end of the program, then frees everything. Only once
    // nothing uses the service any more.
    ~NativeMidiService() override;
    NativeMidiService(const NativeMidiService&) = delete;
    NativeMidiService& operator=(const NativeMidiService&) = delete;

    std::expected<void, std::string> watch(const std::string& client_name) override;
    void recover() override;
    std::expected<std::vector<midi::Port>, std::string> output_ports() override;
    std::expected<std::vector<midi::Port>, std::string> input_ports() override;
    std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) override;
    std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) override;
    std::expected<std::unique_ptr<midi::Published>, std::string> publish(const midi::PublishedPorts& names,
                                                                         midi::MessageCallback on_input) override;

    // For the end of the program: waits up to `limit` for every call in
    // flight to leave libasound and libjack, lets no call in after, and
    // releases the clients in the order the service requires. A thread that
    // calls the service afterwards waits for the process to end.
    void close(std::chrono::milliseconds limit = std::chrono::seconds(2));

    // "ALSA", "JACK", or empty before a service was found.
    std::string backend_name() const;

    // The service's side of a publication: the names and callback it was
    // asked with, and the backend's published handle it holds now, which it
    // trades for one on the next backend when the service follows another
    // server. The handle publish() returns holds it.
    struct FollowingPublication;

private:
    // With mutex_ held, once current_ is settled: every publication that is
    // on another backend is published again on current_.
    void follow_current();

    // The backend in use, chosen when there is none yet.
    std::expected<std::shared_ptr<Backend>, std::string> current();
    // Runs `call` on that backend, inside the gate.
    template <class Call>
    auto on_current(Call&& call) -> decltype(call(std::declval<Backend&>()));

    Gate gate_;
    mutable std::mutex mutex_;  // guards the fields below
    std::string watch_name_ = apc::WATCH_CLIENT;  // as watch() was last given it
    std::shared_ptr<Backend> alsa_;
    std::shared_ptr<Backend> jack_;
    std::shared_ptr<Backend> current_;
    // The backends of JACK servers that went away. libjack may still point
    // into them, so they are kept for the program's life.
    std::vector<std::shared_ptr<Backend>> retired_;
    std::vector<std::weak_ptr<FollowingPublication>> publications_;
};

}  // namespace prismdeck::platform
