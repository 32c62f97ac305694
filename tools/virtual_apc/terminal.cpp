/*
 * Shows the controller's LED state as a text-mode picture and turns key presses into MIDI
 * messages, until q, a quit signal or the end of the input. A single thread loops: it redraws the
 * whole screen, sleeps in poll on standard input and an eventfd, then handles the bytes that were
 * read. Signal handlers and the log callback write to that eventfd, so both can end the sleep. The
 * eventfd must therefore exist before the handlers are installed and the log is built.
 */
#include "virtual_apc/terminal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "virtual_apc/controller.hpp"
#include "virtual_apc/led_state.hpp"
#include "virtual_apc/log.hpp"

namespace prismdeck::virtual_apc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Set from signal handlers: the interactive loop ends and restores the terminal.
volatile std::sig_atomic_t quit_requested = 0;
int wake_fd = -1;

// Uses only a flag and write(), which are allowed in a signal handler. A signal landing between
// the loop's test of the flag and poll is not lost: the eventfd stays readable, so poll returns at
// once.
void request_quit(int) {
    quit_requested = 1;
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
}

// write() may accept only part of a frame, so the loop carries on with the remainder; an error
// drops the rest silently.
void write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Keys one at a time without echo, on the alternate screen without a cursor;
// everything is put back on destruction.
class RawTerminal {
public:
    RawTerminal() {
        tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        // ISIG stays as it was, so Ctrl-C can still raise SIGINT and reach request_quit. Output
        // flags are untouched too, because draw() ends its lines with a bare newline.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        write_all("\x1b[?1049h\x1b[?25l\x1b[2J");
    }
    ~RawTerminal() {
        write_all("\x1b[0m\x1b[?25h\x1b[?1049l");
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
};

// What the keyboard side remembers between frames. Terminals report no key-up, so held is the only
// record of which pads still need a note-off.
struct Screen {
    int row = 0, col = 0;                // the cursor
    std::set<std::pair<int, int>> held;  // pads pressed and not yet released
};

// Shifts bind tighter than the mask, so FF8000 becomes 255;128;0.
std::string background(std::uint32_t color) {
    return "\x1b[48;2;" + std::to_string(color >> 16 & 0xFF) + ";" + std::to_string(color >> 8 & 0xFF) + ";" +
           std::to_string(color & 0xFF) + "m";
}

// Builds one complete frame as a string. It starts at the home position and erases each line's
// tail instead of clearing the screen first, which avoids flicker.
std::string draw(const Controller& controller, const Screen& screen, const std::vector<std::string>& log) {
    winsize size{};
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
    const std::size_t width = sized ? size.ws_col : 80;
    const std::size_t height = sized ? size.ws_row : 24;
    const LedState leds = controller.leds();
    // Cuts by bytes, so it suits plain text only: a cut inside an escape sequence would garble the
    // line.
    const auto fit = [&](std::string text) {
        if (text.size() > width) text.resize(width);
        return text + "\x1b[K\n";
    };

    std::string out = "\x1b[H";
    out += fit(" Virtual APC mini mk2 - " + std::string(controller.plugged() ? "plugged in" : "UNPLUGGED"));
    out += fit(" " + controller.describe());
    out += "\x1b[K\n";
    for (int row = 0; row < GRID; ++row) {
        out += "  ";
        for (int col = 0; col < GRID; ++col) {
            const std::uint32_t color = leds.pads[pad_address(row, col)];
            // Weighted brightness from 0 to 255, to choose readable text: pure green gives 149 and
            // black text, pure red gives 76 and white text.
            const int luma = (299 * (color >> 16 & 0xFF) + 587 * (color >> 8 & 0xFF) + 114 * (color & 0xFF)) / 1000;
            const bool cursor = row == screen.row && col == screen.col;
            const bool held = screen.held.contains({row, col});
            out += background(color) + (luma > 110 ? "\x1b[30m" : "\x1b[97m");
            out += cursor ? (held ? "[##]" : "[  ]") : (held ? " ## " : "    ");
            out += "\x1b[0m ";
        }
        // The scene buttons sit to the right of the pad rows, with the key that taps each.
        out += leds.buttons[8 + static_cast<std::size_t>(row)] ? " \x1b[32m●\x1b[0m" : " \x1b[90m○\x1b[0m";
        out += " " + std::to_string(row + 1);
        out += "\x1b[K\n";
    }
    out += "  ";
    // Each entry is five columns wide, like a pad's four characters plus a space, so the buttons
    // line up under the pad columns.
    for (std::size_t track = 0; track < 8; ++track) out += leds.buttons[track] ? " \x1b[31m●\x1b[0m   " : " \x1b[90m○\x1b[0m   ";
    out += "\x1b[K\n\x1b[K\n";
    out += fit(" arrows/hjkl move   space press, space again release   enter tap   1-8 scene button   u unplug/replug"
               "   q quit");
    std::string held = " held:";
    for (const auto& [row, col] : screen.held) held += " " + std::to_string(row) + "," + std::to_string(col);
    out += fit(screen.held.empty() ? " held: none" : held);
    out += "\x1b[K\n";
    // Lines drawn above the log, blank ones included. One more row stays free because every line
    // ends in a newline, and filling the last row would scroll the screen. With 24 rows, 7 log
    // lines fit, and of 10 entries the first 3 are skipped.
    const std::size_t used = 16;
    const std::size_t room = height > used + 1 ? height - used - 1 : 0;
    const std::size_t first = log.size() > room ? log.size() - room : 0;
    for (std::size_t i = first; i < log.size(); ++i) out += fit(" " + log[i]);
    out += "\x1b[J";
    return out;
}

}  // namespace

int run_interactive(const Options& options) {
    // Non-blocking, so that neither a signal handler nor the draining read can stall.
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        std::perror("eventfd");
        return 1;
    }
    struct sigaction action{};
    action.sa_handler = &request_quit;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

    // Declared before the log and the controller, so it is destroyed after them and the terminal
    // is restored last.
    RawTerminal terminal;
    Log log([] {
        const std::uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    });
    Controller controller(options, log);
    Screen screen;
    // A failure here is only logged; the loop still runs, and u can try again.
    const auto plugged = controller.plug();
    log.line(plugged ? "ready" : "error " + plugged.error());

    // Returns whether the message was sent, so that callers change held only on success.
    const auto press = [&](int row, int col, bool down) {
        const std::uint8_t address = pad_address(row, col);
        const auto sent = controller.send(down ? Bytes{0x90, address, 0x7F} : Bytes{0x80, address, 0x00});
        if (!sent) log.line("error " + sent.error());
        return sent.has_value();
    };

    bool running = true;
    while (running && !quit_requested) {
        write_all(draw(controller, screen, log.recent()));
        std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) continue;  // a signal
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter, merging several wake-ups into one redraw. Left unread,
            // it would make poll return immediately every time.
            std::uint64_t count = 0;
            (void)!read(wake_fd, &count, sizeof count);
        }
        // A hang-up goes on to read(), which then reports the end of input and ends the loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        std::array<char, 64> keys{};
        const ssize_t n = read(STDIN_FILENO, keys.data(), keys.size());
        if (n <= 0) break;
        const std::string_view input(keys.data(), static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < input.size() && running; ++i) {
            char key = input[i];
            // Arrow keys arrive as ESC [ A..D; they move like k j l h.
            if (key == '\x1b' && i + 2 < input.size() && input[i + 1] == '[') {
                const auto arrow = std::string_view("ABCD").find(input[i + 2]);
                // ESC [ B finds index 1 and becomes j; other letters become a null byte, which the
                // switch ignores.
                key = arrow == std::string_view::npos ? '\0' : "kjlh"[arrow];
                i += 2;
            }
            switch (key) {
            case 'k': screen.row = std::max(0, screen.row - 1); break;
            case 'j': screen.row = std::min(GRID - 1, screen.row + 1); break;
            case 'h': screen.col = std::max(0, screen.col - 1); break;
            case 'l': screen.col = std::min(GRID - 1, screen.col + 1); break;
            case ' ': {
                // Terminals send no key-up: a second press of the key releases.
                const std::pair pad{screen.row, screen.col};
                const bool down = !screen.held.contains(pad);
                // If sending fails, held stays as it was, and the next space tries the same
                // message again.
                if (!press(pad.first, pad.second, down)) break;
                if (down)
                    screen.held.insert(pad);
                else
                    screen.held.erase(pad);
                break;
            }
            case '\r':
            case '\n':
                if (press(screen.row, screen.col, true)) press(screen.row, screen.col, false);
                break;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': {
                const std::uint8_t address = scene_address(key - '1');
                const auto sent = controller.send(Bytes{0x90, address, 0x7F});
                if (sent) (void)controller.send(Bytes{0x80, address, 0x00});
                else log.line("error " + sent.error());
                break;
            }
            case 'u': {
                const auto result = controller.plugged() ? controller.unplug() : controller.plug();
                if (!result)
                    log.line("error " + result.error());
                else
                    log.line(controller.plugged() ? "ready" : "unplugged");
                // With the ports gone no note-off can be sent, so the pads are forgotten and the
                // next space is a press.
                if (!controller.plugged()) screen.held.clear();
                break;
            }
            case 'q':
                running = false;
                break;
            default:
                break;
            }
        }
    }
    // Let go of what is still held, as hands leaving the device would.
    if (controller.plugged())
        for (const auto& [row, col] : screen.held) press(row, col, false);
    return 0;
}

}  // namespace prismdeck::virtual_apc
