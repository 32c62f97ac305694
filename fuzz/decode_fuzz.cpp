// Feeds arbitrary bytes to the incoming-message decoder and checks what it
// yields against the address table.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/led_button.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace prismdeck;
    const std::span<const std::uint8_t> message(data, size);
    const auto event = led_button::decode(message);
    if (!event) return 0;
    if (size < 3 || !is_valid_position(event->row, event->col)) std::abort();
    if (led_button::grid_address(event->row, event->col) != data[1]) std::abort();
    const bool note_off = (data[0] & 0xF0) == 0x80;
    if (event->pressed != (!note_off && data[2] != 0)) std::abort();

    // Whatever the decoder accepts, a board must take safely.
    Board board;
    board.set_mode(event->row, event->col, PadMode::radio(data[2]));
    const auto changed = event->pressed ? board.press(event->row, event->col) : board.release(event->row, event->col);
    for (const auto& update : led_button::led_updates(board, changed))
        if (update.address >= 64) std::abort();
    return 0;
}
