// The real MIDI service: RtMidi on the ALSA sequencer, or on JACK on machines
// without a sequencer device.
#pragma once

#include <memory>

#include "core/midi.hpp"

namespace prismdeck::platform {

enum class MidiBackend { Alsa, Jack };

class JackLink;

class RtMidiService final : public midi::Service {
public:
    RtMidiService();
    ~RtMidiService() override;
    RtMidiService(const RtMidiService&) = delete;
    RtMidiService& operator=(const RtMidiService&) = delete;

    // The backend of every client in this process, chosen at the first call
    // without configuration: the ALSA sequencer when it can be opened,
    // otherwise JACK. The first call also silences the printing of ALSA and
    // JACK, so that a machine without either stays quiet on standard error.
    static MidiBackend chosen_backend();

    std::expected<std::unique_ptr<midi::Output>, std::string> create_output(const std::string& client_name) override;
    std::expected<std::unique_ptr<midi::Input>, std::string> create_input(const std::string& client_name) override;

private:
    // On JACK: notices the server going away, so that connections to a dead
    // server fail instead of queueing forever. Null on ALSA.
    std::unique_ptr<JackLink> jack_;
};

}  // namespace prismdeck::platform
