/*
 * Checks the settings store against real files in a scratch folder. The fixture makes that folder
 * for each test and removes it afterwards, and its helpers write raw bytes, read them back and
 * list the files set aside by a save. One test walks a table of file contents through load, save
 * and load again; the other takes away write permission to make a save fail.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace prismdeck::settings {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time in separate folders.
        folder_ = fs::temp_directory_path() / ("prismdeck-settings-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path file() const { return folder_ / FILE_NAME; }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a store opens it.
    void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The files beside settings.json whose name starts with "settings.json.".
    std::vector<fs::path> kept() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().filename().string().starts_with("settings.json.")) found.push_back(entry.path());
        return found;
    }

    fs::path folder_;
};

TEST_F(SettingsTest, WhatTheFileHoldsAndWhatItMeans) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no file
        Settings loaded;
        bool kept_aside_by_a_save;
    };
    const std::vector<Case> cases{
        {"no file", std::nullopt, {}, false},
        {"on", R"({"scene_buttons": true})", {.scene_buttons = true}, false},
        {"a key of a later version passed over", R"({"scene_buttons": true, "zoom": 2})", {.scene_buttons = true},
         false},
        {"empty object", "{}", {}, false},
        {"not JSON", "{\"scene_buttons\": tr", {}, true},
        {"not an object", "[true]", {}, true},
        {"wrong type", R"({"scene_buttons": "yes"})", {}, true},
        {"empty file", "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test's folder, so without this a file set aside by one case would be
        // counted in the next.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        if (c.bytes) write(*c.bytes);
        const Store store(file());
        EXPECT_EQ(store.load(), c.loaded);

        // Saves the opposite of what was loaded: the "on" case saves false, so a save that changed
        // nothing would fail the round trip.
        ASSERT_TRUE(store.save({.scene_buttons = !c.loaded.scene_buttons}));
        EXPECT_EQ(store.load().scene_buttons, !c.loaded.scene_buttons) << "round trip";
        const auto aside = kept();
        ASSERT_EQ(aside.size(), c.kept_aside_by_a_save ? 1u : 0u);
        if (c.kept_aside_by_a_save) {
            EXPECT_TRUE(aside[0].filename().string().starts_with("settings.json.unreadable-")) << aside[0];
            EXPECT_EQ(read(aside[0]), *c.bytes) << "kept as it was";
        }
    }
}

TEST_F(SettingsTest, AFailedSaveSaysWhyAndLeavesTheFile) {
    write(R"({"scene_buttons": true})");
    // Without write permission no file can be created or renamed here, yet the existing one stays
    // readable.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    const auto saved = Store(file()).save({});
    // Restored before any check can leave the test, since TearDown must be able to delete the
    // folder's contents.
    fs::permissions(folder_, fs::perms::owner_all);
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_TRUE(Store(file()).load().scene_buttons);
}

}  // namespace
}  // namespace prismdeck::settings
