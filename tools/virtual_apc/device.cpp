#include "virtual_apc/device.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

namespace prismdeck::virtual_apc {
namespace {

// Both libraries stay quiet about what is missing.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

bool sequencer_available() {
    // These handlers are set for the whole process and stay in place after the probe.
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
    snd_seq_close(seq);
    return true;
}

}  // namespace

std::unique_ptr<Device> make_device(const Options& options, Inbox& inbox) {
    if (options.usb) return make_usb_device(options, inbox);
    if (sequencer_available()) return make_alsa_device(options, inbox);
    return make_jack_device(options, inbox);
}

}  // namespace prismdeck::virtual_apc
