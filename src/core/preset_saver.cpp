#include "core/preset_saver.hpp"

#include <utility>

namespace prismdeck::presets {

Saver::Saver(Store store, std::function<void(const SaveResult&)> saved,
             std::function<void(const std::string& error)> settings_failed)
    : store_(std::move(store)), saved_(std::move(saved)), settings_failed_(std::move(settings_failed)) {}

Saver::~Saver() {
    finish();
    thread_.request_stop();
}

void Saver::start() {
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

SaveTicket Saver::save(std::vector<Preset> presets) {
    std::promise<SaveResult> promise;
    SaveTicket ticket = promise.get_future().share();
    {
        std::scoped_lock lock(mutex_);
        list_ = std::move(presets);
        // Promises pile up while the list is replaced: lists A then B given during a write leave B
        // and two promises, both answered by B's result.
        list_waiting_.push_back(std::move(promise));
        start();
    }
    changed_.notify_all();
    return ticket;
}

void Saver::save_last_name(std::string name) {
    {
        std::scoped_lock lock(mutex_);
        name_ = std::move(name);
        start();
    }
    changed_.notify_all();
}

void Saver::save_settings(settings::Store store, settings::Settings settings) {
    {
        std::scoped_lock lock(mutex_);
        settings_ = SettingsWrite{std::move(store), settings};
        start();
    }
    changed_.notify_all();
}

void Saver::save_working_copy(std::optional<Preset> copy, std::chrono::milliseconds pause) {
    {
        std::scoped_lock lock(mutex_);
        working_copy_ = std::move(copy);
        working_copy_due_ = std::chrono::steady_clock::now() + pause;
        start();
    }
    changed_.notify_all();
}

void Saver::finish() {
    std::unique_lock lock(mutex_);
    ++finishing_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !list_ && !name_ && !settings_ && !working_copy_ && !writing_; });
    --finishing_;
}

void Saver::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto copy_due = [&] {
        return working_copy_ && (finishing_ > 0 || stop.stop_requested() ||
                                 std::chrono::steady_clock::now() >= working_copy_due_);
    };
    const auto work = [&] { return list_ || name_ || settings_ || copy_due(); };
    while (true) {
        // A copy: the wait reads the time unlocked, and one given later
        // moves it, ending the wait early to start over.
        if (working_copy_) {
            const auto due = working_copy_due_;
            changed_.wait_until(lock, stop, due, work);
        } else {
            changed_.wait(lock, stop, work);
        }
        if (!work()) {
            if (stop.stop_requested()) return;  // stopped, with nothing left
            continue;
        }
        auto list = std::exchange(list_, std::nullopt);
        auto waiting = std::exchange(list_waiting_, {});
        auto name = std::exchange(name_, std::nullopt);
        auto settings = std::exchange(settings_, std::nullopt);
        auto working_copy = copy_due() ? std::exchange(working_copy_, std::nullopt) : std::nullopt;
        writing_ = true;
        lock.unlock();

        if (list) {
            const SaveResult result = store_.save(*list);
            // Answered first, so that whoever `saved_` wakes finds the outcome.
            for (auto& promise : waiting) promise.set_value(result);
            if (saved_) saved_(result);
        }
        if (name) store_.save_last_name(*name);
        if (settings) {
            if (auto written = settings->store.save(settings->settings); !written && settings_failed_)
                settings_failed_(written.error());
        }
        // A failure leaves what was there, which the next start takes for
        // out of date or not; nobody is told of a copy that is a safety net.
        if (working_copy) (void)store_.save_working_copy(*working_copy);

        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

}  // namespace prismdeck::presets
