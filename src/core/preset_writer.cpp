// Writing presets.json. A file apart from the reader on purpose: with
// nlohmann's serializer in the same translation unit, GCC inlines less of the
// parser, and reading took 10% longer on BM_LoadThousandPresets.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset_format.hpp"

namespace prismdeck::presets {
namespace {

using OrderedJson = nlohmann::ordered_json;

template <typename T, typename Write>
OrderedJson rows_json(const std::vector<std::vector<T>>& rows, Write write) {
    auto out = OrderedJson::array();
    for (const auto& row : rows) {
        auto& items = out.emplace_back(OrderedJson::array());
        for (const T& item : row) items.push_back(write(item));
    }
    return out;
}

OrderedJson color_json(Rgb color) { return OrderedJson::array({color.r, color.g, color.b}); }

OrderedJson mode_json(PadMode mode) {
    switch (mode.kind) {
        case PadMode::Kind::Static: return "Static";
        case PadMode::Kind::Momentary: return "Momentary";
        case PadMode::Kind::Toggle: return "Toggle";
        case PadMode::Kind::Radio: return OrderedJson::object({{"Radio", mode.group}});
    }
    return nullptr;
}

}  // namespace

// One preset at a time, joined by hand: an ordered_json of the whole list
// holds a node for every colour channel at once (tens of megabytes for 1,000
// presets), and the heap it left behind made the next load 3 to 5% slower.
std::string to_json(std::span<const Preset> presets) {
    std::string out = "[";
    for (const Preset& preset : presets) {
        auto entry = OrderedJson::object();
        // Made valid before dump sees it: dump's replacement puts one U+FFFD
        // for a broken sequence where valid_utf8 puts one for each of its
        // bytes, and last_preset.txt holds a name as valid_utf8 gives it.
        entry["name"] = valid_utf8(preset.name);
        entry["grid"] = rows_json(preset.grid, color_json);
        entry["modes"] = rows_json(preset.modes, mode_json);
        if (out.size() > 1) out += ',';
        // Compact, with only the escapes JSON requires (other control
        // characters as lower-case \u00xx) and everything else as UTF-8.
        out += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out += ']';
}

}  // namespace prismdeck::presets
