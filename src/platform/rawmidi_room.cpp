#include "platform/rawmidi_room.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

namespace prismdeck::platform {
namespace {

// The number after "name :" on `line`, if the line is that field.
std::optional<std::size_t> field(std::string_view line, std::string_view name) noexcept {
    const auto at = line.find_first_not_of(' ');
    if (at == std::string_view::npos || line.substr(at, name.size()) != name) return std::nullopt;
    const auto colon = line.find(':', at + name.size());
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc{} || end == rest.data()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<midi::Room> parse_rawmidi_room(std::string_view text, int substream) noexcept {
    std::array<char, 16> heading{};
    const auto [end, error] = std::to_chars(heading.data() + 7, heading.data() + heading.size(), substream);
    if (error != std::errc{}) return std::nullopt;
    std::string_view("Output ").copy(heading.data(), 7);
    const std::string_view wanted(heading.data(), static_cast<std::size_t>(end - heading.data()));

    bool inside = false;
    std::optional<std::size_t> size, avail;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (!line.starts_with(' ')) {
            if (inside) break;  // the next substream: this one is not open
            inside = line == wanted;
            continue;
        }
        if (!inside) continue;
        if (auto value = field(line, "Buffer size")) size = value;
        if (auto value = field(line, "Avail")) avail = value;
    }
    if (!size || !avail || *size == 0) return std::nullopt;
    return midi::Room{*size, *avail};
}

RawmidiRoom::RawmidiRoom(int card, int port) : substream_(port % 32) {
    const std::string path = "/proc/asound/card" + std::to_string(card) + "/midi" + std::to_string(port / 32);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

RawmidiRoom::~RawmidiRoom() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<midi::Room> RawmidiRoom::read() const noexcept {
    if (fd_ < 0) return std::nullopt;
    // The kernel writes the file anew for every read from its start; two
    // outputs and two inputs take some 300 bytes.
    std::array<char, 4096> text;
    const ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    if (n <= 0) return std::nullopt;
    return parse_rawmidi_room(std::string_view(text.data(), static_cast<std::size_t>(n)), substream_);
}

}  // namespace prismdeck::platform
