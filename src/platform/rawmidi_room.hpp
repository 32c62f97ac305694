// The free room in the output buffer of a kernel rawmidi substream, read
// from /proc/asound/cardC/midiD without opening the device: the file lists,
// for each open output substream, its "Buffer size" and "Avail" (the free
// bytes). The sequencer's rawmidi bridge (snd-seq-midi) keeps the substream
// of a port open while a program is connected to it, and writes what it is
// sent into that buffer, dropping with no more than a line in the kernel log
// what does not fit; what is free there is what may be sent now.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/midi.hpp"

namespace prismdeck::platform {

// Output `substream`'s figures in the text of such a file; none when it is
// not listed or not open.
std::optional<midi::Room> parse_rawmidi_room(std::string_view text, int substream) noexcept;

// The sequencer bridge's port `port` of the card `card`'s client: device
// port / 32, substream port % 32, as snd-seq-midi numbers its ports.
class RawmidiRoom {
public:
    RawmidiRoom(int card, int port);
    ~RawmidiRoom();

    RawmidiRoom(const RawmidiRoom&) = delete;
    RawmidiRoom& operator=(const RawmidiRoom&) = delete;

    // Reads the file again; none when it cannot be read or does not say.
    std::optional<midi::Room> read() const noexcept;

private:
    int fd_ = -1;
    int substream_;
};

}  // namespace prismdeck::platform
