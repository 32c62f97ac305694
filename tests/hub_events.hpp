// Reading what the hub told the window, in tests without a window.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "core/shared.hpp"

namespace prismdeck::testing {

// Takes the hub's events until the end of write `id`, once every write so
// far is done; the events taken before it are added to `others`.
inline std::expected<event::Written, event::WriteFailed> write_end(Shared& hub, std::uint64_t id,
                                                                   std::vector<Event>* others = nullptr) {
    hub.finish_saves();
    std::optional<std::expected<event::Written, event::WriteFailed>> end;
    for (Event& e : hub.events().take()) {
        if (const auto* written = std::get_if<event::Written>(&e); written && written->id == id && !end)
            end = *written;
        else if (const auto* failed = std::get_if<event::WriteFailed>(&e); failed && failed->id == id && !end)
            end = std::unexpected(*failed);
        else if (others)
            others->push_back(std::move(e));
    }
    if (!end) return std::unexpected(event::WriteFailed{id, Write::Save, {}, "no event for this write"});
    return *end;
}

// The events of type E among the hub's events, which are all taken.
template <class E>
std::vector<E> taken(Shared& hub) {
    std::vector<E> found;
    for (Event& e : hub.events().take())
        if (auto* wanted = std::get_if<E>(&e)) found.push_back(std::move(*wanted));
    return found;
}

}  // namespace prismdeck::testing
