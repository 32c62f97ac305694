#include "core/shared.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/safe_file.hpp"
#include "core/settings.hpp"
#include "fakes.hpp"
#include "hub_events.hpp"
#include "process.hpp"

namespace prismdeck {
namespace {

namespace fs = std::filesystem;
using testing::FakeMidiService;
using B = std::vector<std::uint8_t>;
using led_button::LedUpdate;

const midi::Port CONTROL{"APC mini mk2 Control", "24:0"};

// The LED records carried by the RGB messages sent since the last clear.
std::vector<LedUpdate> sent_updates(const FakeMidiService& midi) {
    std::vector<LedUpdate> updates;
    for (const auto& s : midi.sent()) {
        const B& m = s.bytes;
        if (m.size() < 8 || m[0] != 0xF0 || m[4] != 0x24) continue;
        for (std::size_t i = 7; i + 8 < m.size(); i += 8)
            updates.push_back({m[i], static_cast<std::uint8_t>(m[i + 2] << 7 | m[i + 3]),
                               static_cast<std::uint8_t>(m[i + 4] << 7 | m[i + 5]),
                               static_cast<std::uint8_t>(m[i + 6] << 7 | m[i + 7])});
    }
    return updates;
}

std::vector<std::vector<Rgb>> rows_of(std::initializer_list<std::vector<Rgb>> rows) { return rows; }

// A hub with a temporary data folder, a counting window and, when asked, a
// controller on the fake MIDI service.
class SharedTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_home_ = fs::temp_directory_path() / ("prismdeck-shared-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_home_);
        fs::create_directories(data());
    }
    void TearDown() override {
        hub_.reset();
        fs::remove_all(data_home_);
    }

    fs::path data() const { return data_home_ / "Prismdeck"; }

    // What the files hold once the hub's writes have finished.
    std::vector<Preset> stored() {
        hub_->finish_saves();
        return presets::Store(data()).load();
    }

    Shared& make_hub(std::vector<Preset> presets = {}, std::optional<std::string> last = std::nullopt,
                     std::optional<fs::path> folder = std::nullopt) {
        hub_ = std::make_unique<Shared>(std::move(presets), std::move(last), folder.value_or(data()));
        hub_->attach_ui([this] { ++wakes_; });
        return *hub_;
    }

    void connect() {
        midi_.set_output_ports({CONTROL});
        midi_.set_input_ports({CONTROL});
        ASSERT_TRUE(midi_.watch(apc::WATCH_CLIENT));
        auto device = apc::ApcDevice::connect(midi_, [this](int r, int c, bool p) { hub_->pad_input(r, c, p); });
        ASSERT_TRUE(device);
        hub_->set_device(std::move(*device));
        midi_.clear_sent();
        wakes_ = 0;
    }

    fs::path data_home_;
    FakeMidiService midi_;
    std::unique_ptr<Shared> hub_;
    std::atomic<int> wakes_{0};
};

TEST_F(SharedTest, EditsWithoutControllerChangeTheBoardAndWakeTheWindow) {
    Shared& hub = make_hub();
    const std::vector<Position> three{{0, 0}, {1, 1}, {2, 2}};
    hub.set_colors(three, {9, 8, 7});
    EXPECT_EQ(hub.board().pad(1, 1).color, (Rgb{9, 8, 7}));
    EXPECT_EQ(wakes_, 1);

    hub.set_colors({}, {1, 1, 1});
    hub.set_modes({}, PadMode::toggle());
    EXPECT_EQ(wakes_, 1) << "an edit of no pads is silent";
}

TEST_F(SharedTest, PadInputSendsExactlyTheChangedPads) {
    Shared& hub = make_hub();
    connect();
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{2, 4}, {{255, 0, 0}, PadMode::toggle()}},
                                                       {{0, 0}, {{0, 0, 255}, PadMode::radio(1)}},
                                                       {{5, 5}, {{0, 255, 0}, PadMode::radio(1)}}});
    midi_.clear_sent();
    wakes_ = 0;

    hub.pad_input(7, 7, true);  // static
    EXPECT_TRUE(midi_.sent().empty());
    EXPECT_EQ(wakes_, 0);

    hub.pad_input(2, 4, true);
    const B toggle_on{0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x00, 0x08,  // one record
                      0x2C, 0x2C, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00, 0xF7};  // (2,4) = 0x2C, 255 0 0
    ASSERT_EQ(midi_.sent().size(), 1u);
    EXPECT_EQ(midi_.sent()[0].bytes, toggle_on);
    EXPECT_EQ(wakes_, 1);
    midi_.clear_sent();
    hub.pad_input(2, 4, true);
    EXPECT_EQ(sent_updates(midi_), (std::vector<LedUpdate>{{0x2C, 51, 0, 0}}));

    midi_.clear_sent();
    hub.pad_input(0, 0, true);
    hub.pad_input(5, 5, true);
    EXPECT_EQ(sent_updates(midi_),
              (std::vector<LedUpdate>{{0x38, 0, 0, 255}, {0x15, 0, 255, 0}, {0x38, 0, 0, 51}}))
        << "a radio press sends the pressed pad, then the one it put out";
}

TEST_F(SharedTest, SetModesPutsALitPadOutAndSendsItDimmed) {
    Shared& hub = make_hub();
    connect();
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{3, 3}, {{100, 200, 50}, PadMode::toggle()}}});
    hub.pad_input(3, 3, true);
    midi_.clear_sent();
    const std::vector<Position> pad{{3, 3}};
    hub.set_modes(pad, PadMode::momentary());
    EXPECT_FALSE(hub.board().lit[3][3]);
    EXPECT_EQ(sent_updates(midi_), (std::vector<LedUpdate>{{0x23, 20, 40, 10}}));
}

TEST_F(SharedTest, AColourOrBehaviourAPadAlreadyHasIsNeitherAppliedNorSent) {
    struct Case {
        const char* name;
        std::function<void(Shared&)> edit;
        std::vector<LedUpdate> sent;
    };
    const std::vector<Position> lit_toggle{{3, 3}};
    const std::vector<Position> both{{3, 3}, {3, 4}};
    const Case cases[] = {
        {"the colour it has", [&](Shared& hub) { hub.set_colors(lit_toggle, {100, 200, 50}); }, {}},
        {"the behaviour it has", [&](Shared& hub) { hub.set_modes(lit_toggle, PadMode::toggle()); }, {}},
        // (3, 4) is static and black: only it changes, at full colour.
        {"one pad of two", [&](Shared& hub) { hub.set_colors(both, {100, 200, 50}); }, {{0x24, 100, 200, 50}}},
        {"a new behaviour for one of two",
         [&](Shared& hub) { hub.set_modes(both, PadMode::toggle()); },
         {{0x24, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared& hub = make_hub();
        connect();
        hub.set_pads(std::vector<std::pair<Position, Pad>>{{{3, 3}, {{100, 200, 50}, PadMode::toggle()}}});
        hub.pad_input(3, 3, true);
        midi_.clear_sent();
        wakes_ = 0;
        c.edit(hub);
        EXPECT_EQ(sent_updates(midi_), c.sent);
        EXPECT_EQ(wakes_, c.sent.empty() ? 0 : 1);
        EXPECT_TRUE(hub.board().lit[3][3]) << "the lit toggle stays lit";
    }
}

TEST_F(SharedTest, ActivateReplacesTheBoardSendsAllPadsAndRemembersTheName) {
    Shared& hub = make_hub();
    connect();
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{0, 0}, {{1, 1, 1}, PadMode::toggle()}}});
    hub.pad_input(0, 0, true);
    midi_.clear_sent();
    const Board before = hub.board();
    (void)hub.events().take();

    const Preset stage{"Stage", rows_of({{{255, 0, 0}, {0, 0, 255}}}), {{PadMode::toggle()}}};
    hub.activate(stage, Chooser::Tray);

    const auto updates = sent_updates(midi_);
    ASSERT_EQ(updates.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(updates[i].address, led_button::LED_GRID[i]);
    EXPECT_EQ(updates[0], (LedUpdate{0x38, 51, 0, 0}));  // unlit toggle, dimmed
    EXPECT_EQ(updates[1], (LedUpdate{0x39, 0, 0, 255}));
    EXPECT_EQ(hub.board(), stage.to_board());
    EXPECT_EQ(hub.active(), "Stage");
    hub.finish_saves();
    EXPECT_EQ(presets::Store(data()).load_last_name(), "Stage");
    const auto activated = testing::taken<event::Activated>(hub);
    ASSERT_EQ(activated.size(), 1u) << "one event tells the window, and nothing else";
    EXPECT_EQ(activated[0].by, Chooser::Tray);
    EXPECT_EQ(activated[0].name, "Stage");
    EXPECT_EQ(activated[0].before, before.pads) << "what it replaced, for the undo step";
    EXPECT_EQ(activated[0].active_before, std::nullopt);
    EXPECT_GE(wakes_, 1);
}

TEST_F(SharedTest, SaveReplacesByNameAndAppends) {
    Shared& hub = make_hub();
    ASSERT_TRUE(testing::write_end(hub, hub.save_preset({"A", {}, {}})));
    ASSERT_TRUE(testing::write_end(hub, hub.save_preset({"B", {}, {}})));
    ASSERT_TRUE(testing::write_end(hub, hub.save_preset({"A", rows_of({{{1, 2, 3}}}), {}})));
    const auto list = hub.presets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "B");
    EXPECT_EQ(list[1].name, "A");
    EXPECT_EQ(list[1].grid, rows_of({{{1, 2, 3}}}));
    EXPECT_EQ(stored(), list) << "the file follows every change";
    EXPECT_EQ(hub.active(), "A") << "the last one saved";
    hub.finish_saves();
    EXPECT_EQ(presets::Store(data()).load_last_name(), "A");
}

TEST_F(SharedTest, DeleteClearsOnlyTheActiveName) {
    Shared& hub = make_hub({{"Live", {}, {}}, {"Other", {}, {}}, {"Live", {}, {}}}, "Live");
    EXPECT_EQ(hub.active(), "Live");
    ASSERT_TRUE(testing::write_end(hub, hub.delete_preset("Other")));
    EXPECT_EQ(hub.active(), "Live");
    ASSERT_TRUE(testing::write_end(hub, hub.delete_preset("Live")));
    EXPECT_EQ(hub.active(), std::nullopt);
    EXPECT_TRUE(hub.presets().empty()) << "every preset of that name goes";
}

TEST_F(SharedTest, FailedWritesReportTheErrorAndKeepTheListInMemory) {
    // A data folder that cannot exist, whoever runs the test: its parent is a file.
    std::ofstream(data_home_ / "file") << "x";
    Shared& hub = make_hub({{"Live", {}, {}}}, "Live", data_home_ / "file" / "Prismdeck");

    auto saved = testing::write_end(hub, hub.save_preset({"New", {}, {}}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().error, "Not a directory");
    EXPECT_EQ(saved.error().name, "New");
    EXPECT_EQ(hub.presets().size(), 2u);
    EXPECT_EQ(hub.active(), "Live") << "a save that failed chose nothing";

    auto deleted = testing::write_end(hub, hub.delete_preset("Live"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(hub.active(), std::nullopt) << "the active name follows the list in memory";
    EXPECT_EQ(hub.presets().size(), 1u);
}

TEST_F(SharedTest, StartUpRestoresTheRememberedPreset) {
    const Preset first{"Twin", rows_of({{{10, 0, 0}}}), {}};
    const Preset second{"Twin", rows_of({{{20, 0, 0}}}), {}};
    {
        Shared hub({first, second}, "Twin", data());
        EXPECT_EQ(hub.active(), "Twin");
        EXPECT_EQ(hub.board(), first.to_board());
    }
    {
        Shared hub({first}, "twin", data());
        EXPECT_EQ(hub.active(), std::nullopt) << "names match byte for byte";
        EXPECT_EQ(hub.board(), Board{});
    }
    // The other constructor reads the data folder.
    ASSERT_TRUE(presets::Store(data()).save(std::vector<Preset>{second}));
    presets::Store(data()).save_last_name("Twin");
    Shared hub(data());
    EXPECT_EQ(hub.board(), second.to_board());
    hub.wake_ui();  // no window yet: nothing to do
}

TEST_F(SharedTest, AFileRepairedByHandAfterStartIsKeptAsideBySaving) {
    const fs::path data = data_home_ / "Prismdeck";
    const std::string broken = R"([{"name":"Mine","grid":[]},])";  // a stray comma
    const std::string repaired = R"([{"name":"Mine","grid":[]}])";
    fs::create_directories(data);
    std::ofstream(data / "presets.json") << broken;
    Shared hub(data);
    EXPECT_TRUE(hub.presets().empty());

    std::ofstream(data / "presets.json") << repaired;
    ASSERT_TRUE(testing::write_end(hub, hub.save_preset({"New", {}, {}})));
    EXPECT_EQ(presets::Store(data).load(), hub.presets());
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().filename().string().starts_with("presets.json.")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("presets.json.changed-")) << kept[0];
    std::ifstream in(kept[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), repaired);
}

TEST_F(SharedTest, StartUpGoesOnWithNoPresetsWhenTheFileIsHuge) {
    const fs::path file = data_home_ / "Prismdeck" / "presets.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[";
    fs::resize_file(file, std::uintmax_t{1} << 40);  // sparse: 1 TiB that takes no room
    Shared hub(data());
    EXPECT_TRUE(hub.presets().empty());
    EXPECT_EQ(hub.board(), Board{});
}

TEST_F(SharedTest, APresetWhoseNameIsNotUtf8IsRestoredAtTheNextStart) {
    const Preset raw{"Stage \xFF", rows_of({{{10, 20, 30}}}), {}};
    {
        Shared hub(data());
        ASSERT_TRUE(testing::write_end(hub, hub.save_preset(raw)));
        hub.activate(raw, Chooser::Window);
    }
    Shared hub(data());
    EXPECT_EQ(hub.active(), "Stage \xEF\xBF\xBD");  // as the preset file holds it: U+FFFD
    EXPECT_EQ(hub.board(), raw.to_board());
}

TEST_F(SharedTest, DeviceChangesAreToldAndProbeSendsTheIdentityRequest) {
    Shared& hub = make_hub();
    EXPECT_FALSE(hub.probe_device());
    connect();
    EXPECT_TRUE(hub.connected);
    const auto connected = testing::taken<event::ConnectionChanged>(hub);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(connected[0].connected);

    EXPECT_TRUE(hub.probe_device());
    ASSERT_EQ(midi_.sent().size(), 1u);
    EXPECT_EQ(midi_.sent()[0].bytes, (B{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));

    midi_.clear_sent();
    midi_.fail_sends(1);
    EXPECT_FALSE(hub.probe_device()) << "a failed send means the controller is gone";
    midi_.set_output_ports({});
    EXPECT_FALSE(hub.probe_device());
    EXPECT_TRUE(midi_.sent().empty()) << "no identity request to a port that is not listed";

    const int wakes = wakes_;
    hub.set_device(std::nullopt);
    EXPECT_FALSE(hub.connected);
    const auto lost = testing::taken<event::ConnectionChanged>(hub);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_FALSE(lost[0].connected);
    EXPECT_EQ(wakes_, wakes + 1);
    EXPECT_EQ(midi_.open_connections(), 0);
}

// What each pad's LED shows after everything sent since the last clear: the
// last record it got, or none.
std::map<std::uint8_t, Rgb> last_colors(const FakeMidiService& midi) {
    std::map<std::uint8_t, Rgb> last;
    for (const LedUpdate& u : sent_updates(midi)) last[u.address] = {u.r, u.g, u.b};
    return last;
}

// Every pad whose LED does not show what the board shows, as "row,col".
std::vector<std::string> disagreeing(const FakeMidiService& midi, const Board& board) {
    const auto last = last_colors(midi);
    std::vector<std::string> wrong;
    for (const Position& p : all_positions()) {
        const auto it = last.find(led_button::grid_address(p.row, p.col));
        if (it != last.end() && it->second != board.shown_color(p.row, p.col))
            wrong.push_back(std::to_string(p.row) + "," + std::to_string(p.col));
    }
    return wrong;
}

// Presses on the controller's thread, feedback on the port's, edits from the
// window and activations from the tray, all on one Radio group, through a
// driver that takes 200 us a message: however they overtake each other,
// once they have returned the last record each LED got is the colour its
// pad shows. Checked after every round of one call each.
TEST_F(SharedTest, TheLastColourSentIsTheColourShownWhoeverChangedItLast) {
    Shared& hub = make_hub();
    connect();
    const std::vector<Position> group{{0, 0}, {0, 1}, {0, 2}};
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{group[0], {{255, 0, 0}, PadMode::radio(3)}},
                                                       {group[1], {{0, 255, 0}, PadMode::radio(3)}},
                                                       {group[2], {{0, 0, 255}, PadMode::radio(3)}}});
    const Preset preset{"P", rows_of({{{9, 9, 9}, {8, 8, 8}, {7, 7, 7}}}),
                        {{PadMode::radio(3), PadMode::radio(3), PadMode::radio(3)}}};
    midi_.set_send_delay(std::chrono::microseconds(200));
    constexpr int ROUNDS = 2000;
    std::map<std::uint8_t, Rgb> shown;  // what each LED shows, from every record so far
    int wrong_rounds = 0, lit_twice = 0;
    std::vector<std::string> first_wrong;
    std::barrier round_done(3, [&]() noexcept {
        for (const auto& [address, color] : last_colors(midi_)) shown[address] = color;
        midi_.clear_sent();
        const Board board = hub.board();
        std::vector<std::string> wrong;
        for (const Position& p : group)
            if (shown[led_button::grid_address(p.row, p.col)] != board.shown_color(p.row, p.col))
                wrong.push_back(std::to_string(p.row) + "," + std::to_string(p.col));
        if (!wrong.empty() && wrong_rounds++ == 0) first_wrong = wrong;
        lit_twice += board.lit[0][0] + board.lit[0][1] + board.lit[0][2] > 1;
    });
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                midi_.deliver(B{0x90, static_cast<std::uint8_t>(0x38 + i % 3), 0x7F});
                round_done.arrive_and_wait();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                hub.feedback(0, (i + 1) % 3, i % 4 != 3);
                round_done.arrive_and_wait();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                if (i % 500 == 0)
                    hub.activate(preset, Chooser::Window);
                else if (i % 250 == 0)
                    hub.resend_board();
                else
                    hub.set_colors(std::vector<Position>{group[i % 3]}, {static_cast<std::uint8_t>(i), 1, 2});
                round_done.arrive_and_wait();
            }
        });
    }
    EXPECT_EQ(wrong_rounds, 0) << "first seen on " << ::testing::PrintToString(first_wrong);
    EXPECT_EQ(lit_twice, 0) << "at most one pad of the group is lit";
}

// Records that wait for room are not sent stale: a pad changed many times
// meanwhile goes out once, in its latest colour, and the modelled bytes in
// the driver never pass the allowance.
TEST_F(SharedTest, PacedOutputCoalescesBurstsAndNeverOverfillsTheDriver) {
    Shared& hub = make_hub();
    const midi::Pace pace{.buffer_bytes = 1024, .bytes_per_second = 50'000};
    midi_.set_pace(pace);
    connect();
    midi_.clear_sent();
    const std::vector<Position> all = all_positions();
    for (int frame = 0; frame < 60; ++frame)  // a colour slider dragged over every pad
        hub.set_colors(all, {static_cast<std::uint8_t>(frame), 0, 0});
    hub.set_modes(std::vector<Position>{{4, 4}}, PadMode::toggle());
    hub.pad_input(4, 4, true);
    ASSERT_TRUE(testing::eventually([&] { return disagreeing(midi_, hub.board()).empty() && last_colors(midi_).size() == 64; }))
        << ::testing::PrintToString(disagreeing(midi_, hub.board()));

    const auto sent = midi_.sent();
    EXPECT_LT(sent.size(), 60u * 2) << "intermediate colours coalesced";
    led_writer::Pacer model(pace);
    for (const auto& s : sent) {
        EXPECT_LE(model.in_flight(s.time) + static_cast<double>(s.bytes.size()), model.allowance() + 1.0);
        model.sent(s.bytes.size(), s.time);
    }
}

TEST_F(SharedTest, AFailedLedSendIsTriedAgain) {
    Shared& hub = make_hub();
    connect();
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{2, 4}, {{255, 0, 0}, PadMode::toggle()}}});
    midi_.clear_sent();
    midi_.fail_sends(2);
    hub.pad_input(2, 4, true);
    ASSERT_TRUE(testing::eventually([&] { return last_colors(midi_)[0x2C] == Rgb{255, 0, 0}; }));
}

// A pad held down when its connection goes, or at the end of the program,
// is released as if the controller had sent it: nothing keeps it lit, and a
// reader of the Pads port gets its note-off.
TEST_F(SharedTest, PadsHeldThroughAConnectionThatGoesAreLetGo) {
    Shared& hub = make_hub();
    auto pads = midi_.publish(pads_port::NAMES, [](double, std::span<const std::uint8_t>) {});
    ASSERT_TRUE(pads);
    hub.attach_pads(std::move(*pads));
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{3, 3}, {{100, 0, 0}, PadMode::momentary()}},
                                                       {{3, 4}, {{0, 100, 0}, PadMode::toggle()}},
                                                       {{3, 5}, {{0, 0, 100}, PadMode::momentary()}}});
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    ASSERT_TRUE(midi_.watch(apc::WATCH_CLIENT));
    const auto plug = [&](std::uint64_t source) {
        auto device = apc::ApcDevice::connect(
            midi_, [this, source](int r, int c, bool p) { hub_->pad_input(r, c, p, source); }, source);
        ASSERT_TRUE(device);
        hub.set_device(std::move(*device));
    };
    plug(1);
    midi_.deliver(B{0x90, 0x23, 0x7F});  // (3, 3) held
    midi_.deliver(B{0x90, 0x24, 0x7F});  // (3, 4) toggled on, held
    midi_.clear_published();

    plug(2);  // replaced: what the old connection held is let go on the new one
    EXPECT_FALSE(hub.board().lit[3][3]);
    EXPECT_TRUE(hub.board().lit[3][4]) << "a Toggle released stays as it is";
    EXPECT_EQ(midi_.published(), (std::vector<B>{{0x80, 0x23, 0x00}, {0xB0, 0x23, 0x00}, {0x80, 0x24, 0x00}}));
    EXPECT_EQ(last_colors(midi_)[0x23], (Rgb{20, 0, 0}));

    midi_.deliver(B{0x90, 0x25, 0x7F});  // (3, 5) held through the new connection
    midi_.clear_published();
    hub.drop_input();  // its input went
    EXPECT_FALSE(hub.board().lit[3][5]);
    EXPECT_EQ(midi_.published(), (std::vector<B>{{0x80, 0x25, 0x00}, {0xB0, 0x25, 0x00}}));

    hub.pad_input(3, 3, true);
    midi_.clear_published();
    hub.set_device(std::nullopt);
    hub.release_held();
    EXPECT_FALSE(hub.board().lit[3][3]);
    EXPECT_EQ(midi_.published(), (std::vector<B>{{0x80, 0x23, 0x00}, {0xB0, 0x23, 0x00}})) << "once";
}

// Runs the hub from four threads at once, as the program does: built under
// ThreadSanitizer too, where any unguarded access fails the run.
TEST_F(SharedTest, ConcurrentPressesEditsActivationsAndDeviceChanges) {
    Shared& hub = make_hub();
    midi_.set_output_ports({CONTROL});
    midi_.set_input_ports({CONTROL});
    ASSERT_TRUE(midi_.watch(apc::WATCH_CLIENT));
    hub.set_pads(std::vector<std::pair<Position, Pad>>{{{0, 0}, {{1, 2, 3}, PadMode::radio(0)}},
                                                       {{0, 1}, {{1, 2, 3}, PadMode::radio(0)}}});
    const Preset preset{"P", rows_of({{{5, 5, 5}}}), {{PadMode::radio(0), PadMode::radio(0)}}};
    std::atomic<bool> done{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) midi_.deliver(B{0x90, static_cast<std::uint8_t>(0x38 + i % 2), 0x7F});
    });
    threads.emplace_back([&] {
        const std::vector<Position> pads{{0, 0}, {0, 1}};
        for (int i = 0; i < 500; ++i) hub.set_colors(pads, {static_cast<std::uint8_t>(i), 0, 0});
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            hub.activate(preset, Chooser::Window);
            (void)hub.find_preset("P");
            (void)hub.active();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            auto device = apc::ApcDevice::connect(midi_, [this](int r, int c, bool p) { hub_->pad_input(r, c, p); });
            if (device) hub.set_device(std::move(*device));
            (void)hub.probe_device();
            hub.set_device(std::nullopt);
        }
        done = true;
    });
    threads.clear();
    EXPECT_TRUE(done);
    const Board board = hub.board();
    EXPECT_FALSE(board.lit[0][0] && board.lit[0][1]) << "at most one pad of a radio group is lit";
}

// The end of the program lets the hub go: a save asked for just before is on
// disk when the process has gone, even one that waits for another program.
TEST_F(SharedTest, ASaveUnderWayAtQuitFinishesBeforeTheProcessEnds) {
    // The lock taken after the fork, so that the child holds no share of it.
    int locked[2];
    ASSERT_EQ(::pipe(locked), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte = 0;
        if (::read(locked[0], &byte, 1) != 1) ::_exit(3);
        {
            Shared hub(data());
            (void)hub.save_preset({"Last", {}, {}});
        }
        ::_exit(0);
    }
    auto lock = safe_file::FileLock::acquire(data() / presets::LOCK_FILE, std::chrono::seconds(1));
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_EQ(::write(locked[1], "x", 1), 1);
    ::close(locked[0]);
    ::close(locked[1]);
    // Long enough for a child that does not wait to be gone; one that waits
    // stays for as long as the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the process ended before its save";
    { auto released = std::move(*lock); }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto list = presets::Store(data()).load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Last");
}

// Two threads choose at once (the tray, a scene button, the window): the
// board and the active name always come from the same choice, and the
// remembered name is the last choice's.
TEST_F(SharedTest, ChoicesFromTwoThreadsLeaveTheBoardOfTheActivePreset) {
    const Preset red{"Red", rows_of({{{255, 0, 0}}}), {}};
    const Preset blue{"Blue", rows_of({{{0, 0, 255}}}), {}};
    Shared& hub = make_hub({red, blue});
    for (int round = 0; round < 200; ++round) {
        std::barrier start(2);
        {
            std::jthread tray([&] {
                start.arrive_and_wait();
                hub.activate(red, Chooser::Tray);
            });
            std::jthread scene([&] {
                start.arrive_and_wait();
                hub.activate(blue, Chooser::Scene);
            });
        }
        const auto active = hub.active();
        ASSERT_TRUE(active);
        ASSERT_EQ(hub.board(), (*active == "Red" ? red : blue).to_board()) << "round " << round;
        hub.finish_saves();
        ASSERT_EQ(presets::Store(data()).load_last_name(), active) << "round " << round;
    }
}

// Saves from two threads go to disk in the order the list changed, whatever
// order their writes would have taken: the last change is what the file holds.
TEST_F(SharedTest, TheFileHoldsTheLastChangeWhenTwoThreadsSaveAtOnce) {
    Shared& hub = make_hub();
    std::vector<std::uint64_t> tickets;
    std::mutex tickets_mutex;
    std::vector<std::thread> savers;
    for (int t = 0; t < 2; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto ticket = hub.save_preset({"T" + std::to_string(t) + "-" + std::to_string(i), {}, {}});
                std::scoped_lock lock(tickets_mutex);
                tickets.push_back(std::move(ticket));
            }
        });
    }
    for (auto& saver : savers) saver.join();
    hub.finish_saves();
    const auto written = testing::taken<event::Written>(hub);
    EXPECT_EQ(written.size(), tickets.size()) << "every write ends in success";
    EXPECT_EQ(presets::Store(data()).load(), hub.presets());
    EXPECT_EQ(hub.presets().size(), 100u);
}

// The choice holds at once and settings.json is written on the saver's
// thread, after the list changed before it: with the saver held up by
// another program's save of presets.json, the caller is not.
TEST_F(SharedTest, SettingsAreWrittenOnTheSaversThreadInTheirTurn) {
    Shared& hub = make_hub();
    const fs::path file = data() / settings::FILE_NAME;
    hub.use_settings(settings::Store(file));
    auto lock = safe_file::FileLock::acquire(data() / presets::LOCK_FILE, std::chrono::seconds(1));
    ASSERT_TRUE(lock) << lock.error();
    const auto list = hub.save_preset({"A", {}, {}});

    hub.set_scene_buttons(true);
    EXPECT_TRUE(hub.scene_buttons());
    EXPECT_FALSE(fs::exists(file)) << "written after the list, which waits for the lock";
    { auto released = std::move(*lock); }
    std::vector<Event> others;
    EXPECT_TRUE(testing::write_end(hub, list, &others));
    EXPECT_TRUE(settings::Store(file).load().scene_buttons);
    EXPECT_TRUE(std::ranges::none_of(others, [](const Event& e) { return std::holds_alternative<event::SettingsFailed>(e); }))
        << "nothing to tell";
}

TEST_F(SharedTest, AFailedSettingsWriteIsToldAsAnEventAndTheChoiceHolds) {
    Shared& hub = make_hub();
    std::ofstream(data_home_ / "file") << "x";  // a folder that cannot exist: its parent is a file
    hub.use_settings(settings::Store(data_home_ / "file" / settings::FILE_NAME));
    (void)hub.events().take();
    hub.set_scene_buttons(true);
    hub.finish_saves();
    EXPECT_TRUE(hub.scene_buttons());
    const auto failed = testing::taken<event::SettingsFailed>(hub);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, "Not a directory");
}

}  // namespace
}  // namespace prismdeck

namespace prismdeck {
namespace {

// Presets A, B and C, each its own colour; with the scene buttons on or off.
class SceneButtonsHubTest : public SharedTest {
protected:
    static Preset named(const std::string& name, std::uint8_t red) {
        return {name, std::vector<std::vector<Rgb>>(8, std::vector<Rgb>(8, Rgb{red, 0, 0})),
                std::vector<std::vector<PadMode>>(8, std::vector<PadMode>(8))};
    }

    Shared& make_scene_hub(bool on, std::optional<std::string> active = std::nullopt) {
        Shared& hub = make_hub({named("A", 10), named("B", 20), named("C", 30)}, std::move(active));
        hub.set_scene_buttons(on);
        midi_.set_output_ports({CONTROL});
        midi_.set_input_ports({CONTROL});
        EXPECT_TRUE(midi_.watch(apc::WATCH_CLIENT));
        auto device = apc::ApcDevice::connect(
            midi_, [this](int r, int c, bool p) { hub_->pad_input(r, c, p); }, 0,
            [this](int button, bool pressed) { hub_->scene_input(button, pressed); });
        EXPECT_TRUE(device);
        hub.set_device(std::move(*device));
        midi_.clear_sent();
        return hub;
    }

    // The three-byte scene LED messages sent since the last clear.
    std::vector<B> scene_sends() const {
        std::vector<B> found;
        for (const auto& s : midi_.sent())
            if (s.bytes.size() == 3 && s.bytes[1] >= 0x70 && s.bytes[1] <= 0x77) found.push_back(s.bytes);
        return found;
    }

    // Waits for the scene press's activation; for none, gives the scene
    // thread the time it would have taken.
    bool activated(const std::optional<std::string>& before, bool expected) {
        if (expected) return testing::eventually([&] { return hub_->active() != before; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return hub_->active() != before;
    }
};

TEST_F(SceneButtonsHubTest, APressActivatesThatPresetOnlyWhenOnAndThePresetExists) {
    struct Case {
        const char* name;
        bool on;
        std::uint8_t note;  // scene button 0x70 + k
        std::optional<std::string> active;  // afterwards
        std::vector<B> scene;               // scene LED messages sent
    };
    const std::vector<Case> cases{
        {"off: ignored, dark", false, 0x71, "A", {}},
        {"on: second button, second preset", true, 0x71, "B",
         {{0x90, 0x70, 0x00}, {0x90, 0x71, 0x01}}},  // A's button out, B's lit
        {"on: no fourth preset", true, 0x73, "A", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared& hub = make_scene_hub(c.on, "A");
        const auto before = hub.active();
        midi_.deliver(B{0x90, c.note, 0x7F});  // press
        midi_.deliver(B{0x80, c.note, 0x00});  // release
        EXPECT_EQ(activated(before, c.active != "A"), c.active != "A");
        EXPECT_EQ(hub.active(), c.active);
        EXPECT_EQ(hub.board().pad(0, 0).color.r, c.active == "B" ? 20 : 10);
        EXPECT_EQ(scene_sends(), c.scene);
        EXPECT_EQ(sent_updates(midi_).size(), c.active == "B" ? 64u : 0u) << "the board, and nothing for a button";
        if (c.active == "B") {
            hub.finish_saves();
            EXPECT_EQ(presets::Store(data()).load_last_name(), "B");
        }
    }
}

// The faders and the track buttons go to the Pads port as they came, in
// order with the pads' messages; the scene buttons too, but only while they
// choose no preset. The LEDs get nothing for any of them.
TEST_F(SceneButtonsHubTest, ControlsReachThePadsPortInOrderAndSceneButtonsOnlyWhileTheyChooseNothing) {
    Shared& hub = make_scene_hub(false);
    auto pads = midi_.publish(pads_port::NAMES, [](double, std::span<const std::uint8_t>) {});
    ASSERT_TRUE(pads);
    hub.attach_pads(std::move(*pads));
    const auto control = [&](B message) { hub.control_input(message); };

    control({0xB0, 0x30, 0x12});  // first fader
    hub.pad_input(0, 0, true);    // top-left pad
    control({0x90, 0x64, 0x7F});  // first track button, pressed
    control({0x80, 0x64, 0x00});  // released
    hub.pad_input(0, 0, false);
    control({0x90, 0x72, 0x7F});  // third scene button, choosing nothing
    control({0x80, 0x72, 0x00});
    EXPECT_EQ(midi_.published(), (std::vector<B>{{0xB0, 0x30, 0x12}, {0x90, 0x38, 0x7F}, {0x90, 0x64, 0x7F},
                                                 {0x80, 0x64, 0x00}, {0x80, 0x38, 0x00}, {0x90, 0x72, 0x7F},
                                                 {0x80, 0x72, 0x00}}));
    EXPECT_TRUE(midi_.sent().empty()) << "no LED for a control";

    hub.set_scene_buttons(true);
    midi_.clear_published();
    control({0x90, 0x72, 0x7F});  // now the third preset's key
    control({0x80, 0x72, 0x00});
    control({0xB0, 0x38, 0x7F});  // master fader
    EXPECT_EQ(midi_.published(), (std::vector<B>{{0xB0, 0x38, 0x7F}}));
}

// Each button stays with the preset it was given, by name, wherever the list
// moves it: a save over keeps it, a rename takes it along, a deletion frees
// it and its undo gives it back. The lit button follows the active preset
// from every caller; the scene messages follow the board's.
TEST_F(SceneButtonsHubTest, TheButtonsStayWithTheirPresetsAndTheLitOneFollowsTheActivePreset) {
    Shared& hub = make_scene_hub(false);
    hub.use_settings(settings::Store(data() / settings::FILE_NAME));
    hub.set_scene_buttons(true);  // the first time: the first eight presets
    using Buttons = std::vector<std::string>;  // "" for a free button, the first four
    const auto buttons = [&] {
        Buttons names;
        for (std::size_t i = 0; i < 4; ++i) names.push_back(hub.scene_presets()[i].value_or(""));
        return names;
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        Buttons buttons;
        std::vector<B> scene;
    };
    const std::vector<Step> steps{
        {"activated from the window", [&] { hub.activate(*hub.find_preset("C"), Chooser::Window); },
         {"A", "B", "C", ""}, {{0x90, 0x72, 0x01}}},
        {"saved over: to the end of the list, with its button",
         [&] { ASSERT_TRUE(testing::write_end(hub, hub.save_preset(named("A", 1)))); }, {"A", "B", "C", ""},
         {{0x90, 0x70, 0x01}, {0x90, 0x72, 0x00}}},
        {"renamed: the button goes along", [&] { ASSERT_TRUE(testing::write_end(hub, hub.rename_preset("A", "Z"))); },
         {"Z", "B", "C", ""}, {}},
        {"deleted: its button is free", [&] { ASSERT_TRUE(testing::write_end(hub, hub.delete_preset("Z"))); },
         {"", "B", "C", ""}, {{0x90, 0x70, 0x00}}},
        {"the deletion undone: the button is back", [&] {
             const std::pair<std::size_t, Preset> entry{2, named("Z", 1)};
             ASSERT_TRUE(testing::write_end(hub, hub.put_back_presets("Z", std::span(&entry, 1), "Z", Write::Undo, 0)));
         }, {"Z", "B", "C", ""}, {{0x90, 0x70, 0x01}}},
        {"a new preset: no button", [&] { ASSERT_TRUE(testing::write_end(hub, hub.save_preset(named("D", 3)))); },
         {"Z", "B", "C", ""}, {{0x90, 0x70, 0x00}}},
        {"button 4 given to it", [&] { hub.assign_scene(3, "D"); }, {"Z", "B", "C", "D"}, {{0x90, 0x73, 0x01}}},
        {"button 2 given to it: B's is free, its own 4 too", [&] { hub.assign_scene(1, "D"); }, {"Z", "D", "C", ""},
         {{0x90, 0x71, 0x01}, {0x90, 0x73, 0x00}}},
        {"after a reset: every button", [&] {
             hub.choose("C");
             midi_.clear_sent();
             hub.resend_board();
         }, {"Z", "D", "C", ""}, {{0x90, 0x70, 0x00}, {0x90, 0x71, 0x00}, {0x90, 0x72, 0x01}, {0x90, 0x73, 0x00},
             {0x90, 0x74, 0x00}, {0x90, 0x75, 0x00}, {0x90, 0x76, 0x00}, {0x90, 0x77, 0x00}}},
        {"turned off: put out, and a reset leaves them alone", [&] {
             hub.set_scene_buttons(false);
             hub.resend_board();
         }, {"Z", "D", "C", ""}, {{0x90, 0x72, 0x00}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        midi_.clear_sent();
        step.act();
        EXPECT_EQ(buttons(), step.buttons);
        EXPECT_EQ(scene_sends(), step.scene);
    }
    midi_.clear_sent();
    hub.set_scene_buttons(true);
    hub.resend_board();
    const auto sent = midi_.sent();
    ASSERT_EQ(sent.size(), 2u + 8u + 1u) << "the board, then every button";
    EXPECT_EQ(sent[0].bytes, (B{0x90, 0x72, 0x01})) << "turned on: lit at once";
    for (std::size_t i = 3; i < sent.size(); ++i) EXPECT_EQ(sent[i].bytes.size(), 3u) << i;

    // The press follows the name: the second button chooses D, fourth in the list.
    midi_.deliver(B{0x90, 0x71, 0x7F});
    EXPECT_TRUE(testing::eventually([&] { return hub.active() == "D"; }));

    // A restart finds every button where it was left.
    hub.finish_saves();
    Shared again(data());
    again.use_settings(settings::Store(data() / settings::FILE_NAME));
    EXPECT_TRUE(again.scene_buttons());
    EXPECT_EQ(again.scene_presets(), hub.scene_presets());
    EXPECT_EQ(again.scene_button_of("D"), 1);
}

// Scene messages wait in the writer like pads: a failed send is tried again
// and a paced driver is never overfilled by them.
TEST_F(SceneButtonsHubTest, AFailedSceneSendIsTriedAgain) {
    Shared& hub = make_scene_hub(true);
    midi_.fail_sends(1);
    hub.choose("B");
    EXPECT_TRUE(testing::eventually([&] { return scene_sends() == std::vector<B>{{0x90, 0x71, 0x01}}; }));
}

// Presses, activations and list changes on three threads against a slow
// driver: once they stop, each button's last message is its state.
TEST_F(SceneButtonsHubTest, TheLastSceneMessageIsTheStateWhoeverChangedItLast) {
    Shared& hub = make_scene_hub(true, "A");
    midi_.set_send_delay(std::chrono::microseconds(100));
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) midi_.deliver(B{0x90, static_cast<std::uint8_t>(0x70 + i % 4), 0x7F});
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) hub.activate(*hub.find_preset(i % 2 ? "A" : "C"), Chooser::Window);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                (void)hub.save_preset(named("E", 5));
                (void)hub.delete_preset("E");
            }
        });
    }
    // The scene thread's last press, if any is left, then quiet.
    const auto last_state = [&] {
        std::map<std::uint8_t, std::uint8_t> state;
        for (const B& m : scene_sends()) state[m[1]] = m[2];
        return state;
    };
    const auto expected = [&] {
        std::map<std::uint8_t, std::uint8_t> state;
        const auto buttons = hub.scene_presets();
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i]) state[static_cast<std::uint8_t>(0x70 + i)] = buttons[i] == hub.active();
        return state;
    };
    EXPECT_TRUE(testing::eventually([&] {
        auto shown = last_state();
        for (auto& [address, lit] : expected())
            if (shown[address] != lit) return false;
        return true;
    })) << "active " << hub.active().value_or("none");
}

}  // namespace
}  // namespace prismdeck
