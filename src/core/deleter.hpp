// Ownership of a C library's handle: std::unique_ptr<T, Deleter<free_fn>>
// calls free_fn on the handle when it goes.
#pragma once

namespace prismdeck {

template <auto F>
struct Deleter {
    void operator()(auto* p) const noexcept { F(p); }
};

}  // namespace prismdeck
