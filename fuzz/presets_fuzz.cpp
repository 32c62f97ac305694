// Reads arbitrary bytes as presets.json; whatever is accepted must survive
// being written and read again unchanged, and be written the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/preset_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace prismdeck;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = presets::from_json(text);
    if (!first) return 0;
    const std::string written = presets::to_json(*first);
    const auto second = presets::from_json(written);
    if (!second || *second != *first) std::abort();
    if (presets::to_json(*second) != written) std::abort();
    return 0;
}
