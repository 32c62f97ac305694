// Finding, opening and talking to the controller over our MIDI service.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/led_button.hpp"
#include "core/led_pacer.hpp"
#include "core/midi.hpp"

namespace prismdeck::apc {

using led_button::LedUpdate;

// Receives (row, col, pressed) for every pad note the controller sends; it
// lives inside the input connection and runs on the MIDI service's thread.
using PadHandler = std::function<void(int row, int col, bool pressed)>;
// Receives (button, pressed) for the scene buttons, button 0 the top one;
// like the PadHandler it runs on the MIDI service's thread. Buttons are
// never pad inputs: they reach only this handler, when there is one.
using SceneHandler = std::function<void(int button, bool pressed)>;
// Receives, as they came, the faders' and the track buttons' messages and
// the scene buttons' (those after the SceneHandler), on the same thread.
using ControlHandler = std::function<void(std::span<const std::uint8_t> message)>;

struct ApcError {
    enum class Kind { MidiInit, Connect, NotFound };

    Kind kind;
    std::string detail;  // the MIDI layer's reason, for MidiInit and Connect

    std::string text() const;
    bool operator==(const ApcError&) const = default;
};

inline constexpr const char* OUTPUT_CLIENT = "apc_mini_output";
inline constexpr const char* INPUT_CLIENT = "apc_mini_input";
inline constexpr const char* WATCH_CLIENT = "apc_mini_watch";

// Whether a port's display name belongs to the controller: contains
// "apc mini" in any case.
bool matches_apc(std::string_view name);

// The controller's port among `ports`: the first that matches and is not one
// of our own, preferring its "Control" port (also as ALSA cuts the name,
// "… Contr") whatever the service's order, and never its "Notes" port.
// Ports whose name could not be read are passed over.
std::optional<midi::Port> choose_port(std::vector<midi::Port> ports);

// Whether a matching output port is listed right now, looked up through the
// watch client (made here if it is missing).
bool device_available(midi::Service& service);

// An open connection to the controller. Owns both connections; dropping it
// closes them and sends nothing, so the LEDs keep their last colours.
class ApcDevice {
public:
    // Opens the controller's output port and its input port (choose_port),
    // then puts every pad and button LED out. `source` names this
    // connection's presses to the hub, which lets go of them when it goes.
    static std::expected<ApcDevice, ApcError> connect(midi::Service& service, PadHandler on_pad,
                                                      std::uint64_t source = 0, SceneHandler on_scene = {},
                                                      ControlHandler on_control = {});

    // Whether the output port that was opened is still there: the same
    // appearance of it, not merely a port with the same identifier (a
    // replugged controller often gets that back). Names play no part. When
    // the service cannot tell, the device counts as present.
    bool still_present() const;

    // Sends the list as RGB colour messages, every one of them even when
    // one fails; whether all went.
    bool send_rgb(std::span<const LedUpdate> updates);

    // Every send is counted against the driver's buffer where the service
    // says how fast it drains (midi::Pace).
    std::expected<void, std::string> send(std::span<const std::uint8_t> message);
    // How long from `now` until a message of `bytes` fits the driver's
    // buffer: zero when it does, and always where the service refuses what
    // does not fit by itself. Where the driver's buffer can be read, it is
    // read whenever what was sent since the last reading might not leave
    // room, which at full speed is seldom.
    led_writer::Clock::duration wait(std::size_t bytes, led_writer::Clock::time_point now) noexcept;
    bool paced() const noexcept { return pacer_.has_value(); }

    // The input: whether it is there, still there (none when the service
    // cannot tell), and put in or taken out while the output stays.
    bool has_input() const noexcept { return input_ != nullptr; }
    std::optional<bool> input_present() const;
    void set_input(std::unique_ptr<midi::Input> input) noexcept { input_ = std::move(input); }
    std::unique_ptr<midi::Input> take_input() noexcept { return std::move(input_); }

    const std::string& port_id() const noexcept { return port_id_; }
    std::uint64_t source() const noexcept { return source_; }

private:
    ApcDevice(std::string port_id, std::unique_ptr<midi::Output> output, std::unique_ptr<midi::Input> input,
              std::uint64_t source);

    std::string port_id_;
    std::unique_ptr<midi::Output> output_;
    std::unique_ptr<midi::Input> input_;
    std::uint64_t source_;
    std::optional<led_writer::Pacer> pacer_;
    led_button::Bytes message_;  // send_rgb's buffer, kept so that a press allocates nothing
};

// The input half of connect: none when no client, no matching input port or
// no connection could be made.
std::unique_ptr<midi::Input> connect_input(midi::Service& service, PadHandler on_pad, SceneHandler on_scene = {},
                                           ControlHandler on_control = {});

}  // namespace prismdeck::apc
