// Leaves an object allocated for good. For the clients of a JACK server that
// has gone away: libjack may already have freed what they point to, so
// destroying them would crash. LeakSanitizer is told that this is on purpose.
#pragma once

#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define PRISMDECK_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRISMDECK_LSAN 1
#endif
#endif

#ifdef PRISMDECK_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace prismdeck::platform {

template <class T, class D>
void abandon(std::unique_ptr<T, D>& owner) noexcept {
    T* object = owner.release();
#ifdef PRISMDECK_LSAN
    if (object != nullptr) __lsan_ignore_object(object);
#else
    (void)object;
#endif
}

}  // namespace prismdeck::platform
