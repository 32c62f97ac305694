// Writing the preset files and the settings on a thread of their own, so
// that the thread that changes them (the window's) never waits for the disk:
// a save of 1,000 presets takes some 80 ms with its flushes, far more under
// I/O pressure, and another program's save can hold the lock for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/presets.hpp"
#include "core/settings.hpp"

namespace prismdeck::presets {

using SaveResult = std::expected<Saved, std::string>;
// A save's outcome, once the list is on disk or the save failed.
using SaveTicket = std::shared_future<SaveResult>;

// Lists are written in the order they are given. One given while an earlier
// one still waits its turn takes that one's place, since only the newest
// matters on disk, and both tickets get the outcome of its write. The last
// preset's name and the settings are written the same way, apart from the
// list and after it.
class Saver {
public:
    // `saved` is called on the saver's thread after every write of
    // presets.json, with its outcome, once the tickets have it;
    // `settings_failed` after every write of the settings that failed, with
    // the error.
    Saver(Store store, std::function<void(const SaveResult&)> saved,
          std::function<void(const std::string& error)> settings_failed = {});
    // Writes what is still waiting first.
    ~Saver();

    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    SaveTicket save(std::vector<Preset> presets);
    void save_last_name(std::string name);
    void save_settings(settings::Store store, settings::Settings settings);
    // The working copy (Store::save_working_copy; none removes it), written
    // once `pause` has passed without another one given, so that a drag
    // across the pads is one write; finish() writes it at once.
    void save_working_copy(std::optional<Preset> copy, std::chrono::milliseconds pause);
    // Returns once everything given before the call is written, or failed.
    void finish();

private:
    void run(std::stop_token stop);
    // Under mutex_: the thread, started with the first write.
    void start();

    Store store_;  // the saver thread's alone once it runs
    const std::function<void(const SaveResult&)> saved_;
    const std::function<void(const std::string&)> settings_failed_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable_any changed_;  // work to do, or one finished
    std::optional<std::vector<Preset>> list_;           // the next list to write
    std::vector<std::promise<SaveResult>> list_waiting_;  // the tickets it answers
    std::optional<std::string> name_;                   // the next last name to write
    struct SettingsWrite {
        settings::Store store;
        settings::Settings settings;
    };
    std::optional<SettingsWrite> settings_;  // the next settings to write
    std::optional<std::optional<Preset>> working_copy_;  // the next working copy to write
    std::chrono::steady_clock::time_point working_copy_due_;
    int finishing_ = 0;  // callers of finish() waiting: nothing waits for its time then
    bool writing_ = false;
    std::jthread thread_;  // last: stopped and joined before the fields go
};

}  // namespace prismdeck::presets
