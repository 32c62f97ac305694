#include "virtual_apc/script.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "virtual_apc/controller.hpp"
#include "virtual_apc/led_state.hpp"
#include "virtual_apc/log.hpp"

namespace prismdeck::virtual_apc {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string rrggbb(std::uint32_t color) {
    std::array<char, 8> text{};
    // Six digits and the terminator take seven of the eight characters; the mask keeps a larger
    // value from needing more. 0xFF gives "0000FF".
    std::snprintf(text.data(), text.size(), "%06X", color & 0xFFFFFFu);
    return text.data();
}

std::string pads_line(const LedState& leds) {
    std::string line = "pads";
    for (int row = 0; row < GRID; ++row)
        for (int col = 0; col < GRID; ++col) {
            // Top row first, which is not address order: the line starts with addresses 56 to 63
            // and ends with 0 to 7.
            line += ' ';
            line += rrggbb(leds.pads[pad_address(row, col)]);
        }
    return line;
}

std::string buttons_line(const LedState& leds) {
    std::string line = "buttons";
    for (const bool on : leds.buttons) line += on ? " 1" : " 0";
    return line;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        // The last word has no blank after it, so npos is cut to the line's length. The words are
        // views into the line and last only as long as it does.
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::optional<unsigned> number(std::string_view text, int base, unsigned max) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole word must be a number: "7x" stops early at the x, "-1" does not parse as unsigned,
    // and an empty word has no digits. All give nullopt, as does a value above max.
    if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Carries out one scripted command. False for quit.
bool run_command(Controller& controller, Log& log, std::string_view line) {
    const auto words = words_of(line);
    if (words.empty() || words[0].starts_with('#')) return true;
    const std::string_view command = words[0];
    const auto fail = [&](std::string text) { log.line("error " + std::move(text)); };
    const auto report = [&](const std::expected<void, std::string>& result) {
        if (!result) fail(result.error());
    };

    if (command == "press" || command == "release") {
        const bool press = command == "press";
        const std::size_t arguments = words.size() - 1;
        const auto row = arguments >= 2 ? number(words[1], 10, 7) : std::nullopt;
        const auto col = arguments >= 2 ? number(words[2], 10, 7) : std::nullopt;
        const auto velocity = press && arguments == 3 ? number(words[3], 16, 0x7F) : std::optional<unsigned>(0x7F);
        if (!row || !col || !velocity || arguments > (press ? 3u : 2u)) {
            fail(press ? "usage: press ROW COL [VEL], ROW and COL 0-7, VEL hex 00-7F" : "usage: release ROW COL, 0-7");
            return true;
        }
        const std::uint8_t address = pad_address(static_cast<int>(*row), static_cast<int>(*col));
        const Bytes message = press ? Bytes{0x90, address, static_cast<std::uint8_t>(*velocity)}
                                    : Bytes{0x80, address, 0x00};
        report(controller.send(message));
    } else if (command == "scene") {
        const auto button = words.size() == 2 ? number(words[1], 10, 7) : std::nullopt;
        if (!button) {
            fail("usage: scene K, K 0-7 from the top");
            return true;
        }
        const std::uint8_t address = scene_address(static_cast<int>(*button));
        if (const auto down = controller.send(Bytes{0x90, address, 0x7F}); !down)
            fail(down.error());
        else
            report(controller.send(Bytes{0x80, address, 0x00}));
    } else if (command == "send" || command == "send-notes") {
        Bytes message;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto byte = words[i].size() <= 2 ? number(words[i], 16, 0xFF) : std::nullopt;
            if (!byte) {
                fail("usage: " + std::string(command) + " HH HH ..., bytes in hex");
                return true;
            }
            message.push_back(static_cast<std::uint8_t>(*byte));
        }
        if (message.empty()) {
            fail("usage: " + std::string(command) + " HH HH ..., bytes in hex");
            return true;
        }
        report(controller.send(message, command == "send-notes"));
    } else if (command == "unplug" || command == "replug") {
        const bool unplug = command == "unplug";
        const auto result = unplug ? controller.unplug() : controller.plug();
        if (result)
            log.line(unplug ? "unplugged" : "ready");
        else
            fail(result.error());
    } else if (command == "dump") {
        const LedState leds = controller.leds();
        log.lines({pads_line(leds), buttons_line(leds)});
    } else if (command == "quit") {
        return false;
    } else {
        fail("unknown command: " + std::string(command));
    }
    return true;
}

}  // namespace

int run_script(const Options& options) {
    // Declared before the controller and so destroyed after it: the receiver thread may log until
    // the controller's destructor has joined it.
    Log log;
    Controller controller(options, log);
    const auto plugged = controller.plug();
    // A failed plug does not end the run; a later "replug" can try again.
    log.line(plugged ? "ready" : "error " + plugged.error());
    std::string line;
    while (std::getline(std::cin, line))
        if (!run_command(controller, log, line)) break;
    return 0;
}

}  // namespace prismdeck::virtual_apc
