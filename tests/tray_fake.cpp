/*
 * Implements the Tray members from the variables in tray_fake.hpp, so a test steers them by plain
 * assignment. create ignores its two flags and gives nothing until available is set. The variables
 * are process-wide: a value one test sets stays for the next.
 */
#include "tray_fake.hpp"

#include "ui/tray.hpp"

namespace prismdeck {

struct Tray::Icon {};

Tray::Tray(std::shared_ptr<Icon> icon, std::shared_ptr<Shared> shared)
    : icon_(std::move(icon)), shared_(std::move(shared)) {}

std::optional<Tray> Tray::create(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>>,
                                 std::shared_ptr<std::atomic<bool>>) {
    if (!tray_fake::available)
        return std::nullopt;
    return Tray(std::make_shared<Icon>(), std::move(shared));
}

void Tray::refresh_if_dirty() {
    ++tray_fake::refreshes;
}

bool Tray::hosted() const noexcept {
    return tray_fake::hosted;
}

bool Tray::wait_for_registration() const {
    return tray_fake::hosted;
}

std::uint32_t Tray::activation_time() const noexcept {
    return tray_fake::activation_time;
}

}  // namespace prismdeck
