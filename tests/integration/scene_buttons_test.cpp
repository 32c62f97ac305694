// The controller's scene buttons as preset keys: this process's hub and
// watcher against the virtual controller, over a private JACK server or the
// kernel's sequencer in the test VM, with the settings in a data folder of
// the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/data_folder.hpp"
#include "core/led_button.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "integration/harness.hpp"
#include "integration/link.hpp"
#include "platform/midi_service.hpp"
#include "process.hpp"

namespace prismdeck {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::VirtualController;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Preset filled(const std::string& name, Rgb color) {
    return {name, std::vector<std::vector<Rgb>>(8, std::vector<Rgb>(8, color)),
            std::vector<std::vector<PadMode>>(8, std::vector<PadMode>(8))};
}

class SceneButtonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PRISMDECK_REQUIRE_MIDI(rig_);
        ASSERT_FALSE(data_.path().empty());
        settings_file_ = data_.path() / settings::FILE_NAME;
    }

    // The program's start: the hub with "Dim" active, its settings, the
    // watcher; then the controller connected and shown the board. The
    // controller's log must be clear.
    void start() {
        hub_ = std::make_shared<Shared>(std::vector<Preset>{filled("Dim", {0, 0, 40}), filled("Bright", {255, 128, 0})},
                                        "Dim", data_.path());
        hub_->use_settings(settings::Store(settings_file_));
        watcher_ = testing::start_watcher(hub_, *service_);
        ASSERT_TRUE(eventually([&] { return hub_->connected.load(); }));
        // The reset and the board, not what an earlier run left on the LEDs.
        EXPECT_GE(controller_->wait_for_rx(82).size(), 82u);
        EXPECT_EQ(testing::leds_settle_on_board(*controller_, *hub_), std::vector<std::string>{});
    }
    // ... and its end: nothing is sent to the controller.
    void stop() {
        watcher_ = {};
        hub_.reset();
    }

    // The scene buttons' LEDs, top to bottom, as "0" and "1", from the controller's own dump.
    std::string scene_leds() {
        controller_->command("dump");
        const auto line = controller_->wait_for("buttons ");
        if (!line) return "no dump";
        std::istringstream words(line->substr(8));
        std::string all;
        for (std::string word; words >> word;) all += word;
        return all.size() == 16 ? all.substr(8) : "bad dump: " + *line;
    }

    // What the controller received since its last clear() besides the
    // watcher's identity requests.
    std::vector<Bytes> received() const {
        std::vector<Bytes> found;
        for (auto& bytes : controller_->rx_messages())
            if (bytes != Bytes(led_button::IDENTITY_REQUEST.begin(), led_button::IDENTITY_REQUEST.end()))
                found.push_back(std::move(bytes));
        return found;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    testing::MidiRig rig_;  // first: every MIDI client below must find its service
    testing::TempFolder data_{"prismdeck-scene"};
    fs::path settings_file_;
    std::unique_ptr<platform::NativeMidiService> service_ = std::make_unique<platform::NativeMidiService>();
    std::unique_ptr<VirtualController> controller_;
    std::shared_ptr<Shared> hub_;
    std::jthread watcher_;  // last: stopped and joined before anything it uses goes
};

TEST_F(SceneButtonsTest, OffAScenePressChangesNothingAndTheButtonsStayDark) {
    testing::plug(controller_);
    start();
    EXPECT_FALSE(hub_->scene_buttons()) << "off by default";
    controller_->clear();
    controller_->command("scene 1");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hub_->active(), "Dim");
    EXPECT_EQ(received(), std::vector<Bytes>{}) << "neither the board nor a button";
    EXPECT_EQ(scene_leds(), "00000000");
}

TEST_F(SceneButtonsTest, OnAScenePressActivatesItsPresetAndMovesTheLitButton) {
    { std::ofstream(settings_file_) << R"({"scene_buttons": true})"; }
    testing::plug(controller_);
    start();
    EXPECT_TRUE(eventually([&] { return scene_leds() == "10000000"; })) << "after the reset and the board";

    controller_->clear();
    controller_->command("scene 1");
    ASSERT_TRUE(eventually([&] { return hub_->active() == "Bright"; }));
    EXPECT_EQ(testing::leds_settle_on_board(*controller_, *hub_), std::vector<std::string>{});
    EXPECT_EQ(hub_->board().pad(7, 7).color, (Rgb{255, 128, 0}));
    hub_->finish_saves();
    EXPECT_EQ(presets::Store(data_.path()).load_last_name(), "Bright");
    EXPECT_EQ(scene_leds(), "01000000");
    const auto board = led_button::encode_rgb(led_button::led_updates(hub_->board(), all_positions()));
    EXPECT_EQ(received(), (std::vector<Bytes>{board[0], board[1],
                                              {0x90, 0x70, 0x00},    // Dim's button out
                                              {0x90, 0x71, 0x01}}))  // Bright's lit
        << "the 64 LEDs, then the scene buttons";
}

TEST_F(SceneButtonsTest, TheSettingSurvivesARestart) {
    testing::plug(controller_);
    start();
    hub_->set_scene_buttons(true);
    EXPECT_TRUE(eventually([&] { return scene_leds() == "10000000"; })) << "lit at once";
    stop();

    controller_->clear();
    start();
    EXPECT_TRUE(hub_->scene_buttons());
    EXPECT_TRUE(eventually([&] { return scene_leds() == "10000000"; }));
    controller_->command("scene 1");
    EXPECT_TRUE(eventually([&] { return hub_->active() == "Bright"; }));
}

TEST_F(SceneButtonsTest, AnUnreadableSettingsFileStartsWithTheDefaultsAndIsKeptAside) {
    const std::string broken = R"({"scene_buttons": tru)";
    { std::ofstream(settings_file_) << broken; }
    testing::plug(controller_);
    start();
    EXPECT_FALSE(hub_->scene_buttons());
    controller_->command("scene 1");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hub_->active(), "Dim");

    hub_->set_scene_buttons(true);
    hub_->finish_saves();
    // Turned on for the first time: the buttons given to the first presets.
    EXPECT_EQ(settings::Store(settings_file_).load(),
              (settings::Settings{.scene_buttons = true,
                                  .scene_presets = settings::ScenePresets{"Dim", "Bright"}}));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(settings_file_.parent_path()))
        if (entry.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), broken);
}

}  // namespace
}  // namespace prismdeck
