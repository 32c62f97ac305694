// The tray against a private session bus, as a status-bar host sees it: the
// item's properties, the exported menu and the events a host sends.
#include "ui/tray.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <libdbusmenu-glib/menuitem.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_tray_icon.hpp"
#include "platform/icon.hpp"
#include "platform/sni_menu.hpp"
#include "platform/sni_registration.hpp"
#include "platform/sni_tray.hpp"
#include "session_bus.hpp"

namespace prismdeck {
namespace {

using namespace prismdeck::testing;

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// Spoken at /MenuBar, not at ITEM_PATH: the menu is an object of its own, which the item names in
// its Menu property.
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// One menu entry as a host reads it from GetLayout.
struct Entry {
    // The number the menu server gave the entry. click() sends it back in Event, so it has to come
    // from a layout of the running item.
    int id{};
    std::string text;  // "---" for a separator, else the quoted label, " (disabled)", " ▸ [children]"
    std::vector<Entry> children;
};

// Turns one (ia{sv}av) node into an Entry and calls itself for the nodes below. The item stays the
// caller's; what is kept of it is copied into strings.
Entry read_entry(GVariant* item) {
    Entry entry;
    GVariant* properties = nullptr;
    GVariantIter* children = nullptr;
    // The @ hands out a new reference to the properties and av a new iterator. The reference goes
    // to `owned`, the iterator is freed by hand further down.
    g_variant_get(item, "(i@a{sv}av)", &entry.id, &properties, &children);
    VariantPtr owned{properties};
    // These values stand when a lookup finds nothing. dbusmenu lets a server leave out a property
    // at its default, so a missing "enabled" means enabled and a missing "type" an ordinary item.
    const char* type = nullptr;
    const char* label = "";
    gboolean enabled = TRUE;
    // "&s" lends a pointer into the dictionary without copying, so type and label are good for as
    // long as `owned` holds the properties.
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "enabled", "b", &enabled);
    if (type && std::string_view(type) == "separator") {
        entry.text = "---";
    } else {
        entry.text = "'" + std::string(label) + "'";
        if (!enabled) entry.text += " (disabled)";
    }
    GVariant* child = nullptr;
    // "v" unboxes the child and gives a new reference, dropped after the recursion has copied what
    // it needs.
    while (g_variant_iter_next(children, "v", &child)) {
        entry.children.push_back(read_entry(child));
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    // Children are folded into the parent's text, so one string comparison covers a whole submenu:
    // 'Presets' with Live and Chill below it reads 'Presets' ▸ ['Live', 'Chill']. An entry without
    // children gets no arrow.
    if (!entry.children.empty()) {
        std::string list;
        for (const Entry& c : entry.children) list += (list.empty() ? "" : ", ") + c.text;
        entry.text += " ▸ [" + list + "]";
    }
    return entry;
}

// A preset with one colour on all pads, each pad in toggle mode. Presets of different colours give
// different boards, which is how a test tells which of two same-named presets was activated.
Preset solid(std::string name, Rgb color) {
    return Preset(std::move(name), std::vector(GRID_SIZE, std::vector(GRID_SIZE, color)),
                  std::vector(GRID_SIZE, std::vector(GRID_SIZE, PadMode::toggle())));
}

class TrayTest : public ::testing::Test {
protected:
    // Without dbus-daemon bus_ stays null, and SetUp then decides between skipping and failing.
    static void SetUpTestSuite() {
        if (auto daemon = find_program("dbus-daemon")) {
            bus_ = std::make_unique<SessionBus>(*daemon);
            // Before GLib first looks for the session bus in this process.
            setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        }
    }

    static void TearDownTestSuite() { bus_.reset(); }

    // A fatal failure or a skip here keeps the test body from running, but TearDown still runs, so
    // it must cope with members that were never filled.
    void SetUp() override {
        if (!bus_) {
            if (in_ci()) FAIL() << "dbus-daemon is not installed; CI must run the tray tests";
            GTEST_SKIP() << "dbus-daemon is not installed: the tray tests need a private session bus";
        }
        ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not print its address";
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/prismdeck-tray-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        data_home_ = folder;
        // Activating and saving write the preset files: keep them out of the user's.
        setenv("XDG_DATA_HOME", folder, 1);
        start_watcher();
        client_ = std::make_unique<BusClient>(bus_->address());
        ASSERT_TRUE(client_->connected()) << client_->error();
    }

    void TearDown() override {
        // The tray is built over the icon and goes before it. Both go while the watcher is still
        // there, so its leaving is not one more event for them to handle.
        tray_.reset();
        icon_.reset();
        watcher_.reset();
        client_.reset();
        // Empty when SetUp stopped before making the folder.
        if (!data_home_.empty()) std::filesystem::remove_all(data_home_);
    }

    void start_watcher(bool refuse = false) {
        watcher_.reset();  // the name has one owner at a time
        // Assigning without the reset above would build the new watcher while the old one still
        // held the name. With refuse set, the watcher turns registrations down.
        watcher_ = std::make_unique<StandInWatcher>(bus_->address(), refuse);
        ASSERT_TRUE(watcher_->ok()) << "the stand-in watcher could not own its name";
    }

    // A tray over a hub with these presets, just started.
    void start_tray(std::vector<Preset> presets = {}) {
        tray_.reset();
        icon_.reset();
        shared_ = std::make_shared<Shared>(std::move(presets), std::nullopt, data_folder_.path());
        repaints_ = std::make_shared<std::atomic<int>>(0);
        shared_->attach_ui([repaints = repaints_] { ++*repaints; });
        seen_.clear();
        // The program's own item, as main() makes it.
        static const auto image = icon::load();
        icon_ = std::make_unique<sni::StatusIcon>(sni::program_item(image ? &*image : nullptr));
        tray_.emplace(*icon_, shared_);
    }

    // The same once registered; its item's bus name is the one the watcher
    // was given.
    void make_tray(std::vector<Preset> presets = {}) {
        // The watcher keeps what it was given by earlier trays of the same test, so the new
        // registration is told by the count. In a test with two cases the first takes it from 0 to
        // 1 and the second from 1 to 2.
        auto before = watcher_->registrations().size();
        start_tray(std::move(presets));
        // nullopt means the watcher took the item; otherwise the value is the message saying why
        // not.
        ASSERT_EQ(icon_->wait_until_started(), std::nullopt);
        auto registrations = watcher_->registrations();
        ASSERT_EQ(registrations.size(), before + 1);
        item_ = registrations.back().service;
    }

    // Strings and object paths come back as they are, other types in GVariant's text form, so the
    // boolean ItemIsMenu compares equal to "false". A property that can't be read gives
    // "<missing>", which shows up in the failure message.
    std::string string_property(const char* name) {
        VariantPtr value = client_->property(item_, ITEM_PATH, ITEM_INTERFACE, name);
        if (!value) return "<missing>";
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
            g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
            return g_variant_get_string(value.get(), nullptr);
        }
        // FALSE leaves out type annotations. The text is newly allocated and has to be given back
        // with g_free.
        gchar* printed = g_variant_print(value.get(), FALSE);
        std::string text = printed;
        g_free(printed);
        return text;
    }

    std::string tooltip_title() {
        VariantPtr value = client_->property(item_, ITEM_PATH, ITEM_INTERFACE, "ToolTip");
        if (!value) return "<missing>";
        const char* title = nullptr;
        // ToolTip is a structure of icon name, pixmaps, title and text, so index 2 is the title.
        // It is borrowed from value and copied into the returned string before value goes.
        g_variant_get_child(value.get(), 2, "&s", &title);
        return title;
    }

    // The menu's top level as a host reads it.
    std::vector<Entry> layout() {
        // Asks for the tree below item 0, the root, to depth -1, which is without limit. The empty
        // list of names asks for all properties.
        auto [reply, error] = client_->call(item_, "/MenuBar", MENU_INTERFACE, "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                            "(u(ia{sv}av))");
        if (!reply) {
            ADD_FAILURE() << "GetLayout: " << error;
            return {};
        }
        // The reply is the revision followed by the root. The root is no visible entry, so its
        // children are what a host shows.
        VariantPtr root{g_variant_get_child_value(reply.get(), 1)};
        return read_entry(root.get()).children;
    }

    // The revision the menu server gives its layout; it counts every change.
    std::uint32_t layout_revision() {
        auto [reply, error] = client_->call(item_, "/MenuBar", MENU_INTERFACE, "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                            "(u(ia{sv}av))");
        EXPECT_TRUE(reply) << "GetLayout: " << error;
        guint32 revision = 0;
        // After a failed call the revision stays 0 and the failure is already recorded above.
        if (reply) g_variant_get_child(reply.get(), 0, "u", &revision);
        return revision;
    }

    // Fetches the layout anew on each call, so it can be polled inside eventually(). A submenu is
    // one text here, with its entries inside it.
    std::vector<std::string> layout_texts() {
        std::vector<std::string> texts;
        for (const Entry& entry : layout()) texts.push_back(entry.text);
        return texts;
    }

    // The menu item id of the nth entry with this label, searched depth first.
    int item_id(const std::string& label, int nth = 0) {
        // A std::function because the lambda has to call itself. nth is captured by reference and
        // so counts over all levels: for the second 'Live' of ['Live', 'Chill', 'Live'] nth starts
        // at 1, the first match lowers it to 0, and the second is returned.
        std::function<std::optional<int>(const std::vector<Entry>&)> find =
            [&](const std::vector<Entry>& entries) -> std::optional<int> {
            for (const Entry& entry : entries) {
                // The closing quote keeps "Live" from matching a longer name, while text after it,
                // such as " (disabled)", is allowed. The && lowers nth for matching entries alone.
                // Labels are compared as sent, with '_' doubled.
                if (entry.text.starts_with("'" + label + "'") && nth-- == 0) return entry.id;
                if (auto id = find(entry.children)) return id;
            }
            return std::nullopt;
        };
        auto id = find(layout());
        EXPECT_TRUE(id.has_value()) << "no menu entry '" << label << "'";
        return id.value_or(-1);
    }

    // A click as a host reports it, with the X server time it happened at.
    void click(int id, std::uint32_t timestamp = 0) {
        // The arguments are item id, event name, event data and time; the data is a filler. A
        // reply says that the event arrived, not that the choice has been carried out, so callers
        // poll for its effect.
        auto [reply, error] = client_->call(item_, "/MenuBar", MENU_INTERFACE, "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), timestamp));
        EXPECT_TRUE(reply) << "Event: " << error;
    }

    // What the tray asked of the window so far, through the hub's events.
    std::vector<event::ShowRequested> shows() {
        for (Event& e : shared_->events().take()) seen_.push_back(std::move(e));
        std::vector<event::ShowRequested> found;
        for (const Event& e : seen_)
            if (const auto* show = std::get_if<event::ShowRequested>(&e)) found.push_back(*show);
        return found;
    }
    std::size_t activations() {
        for (Event& e : shared_->events().take()) seen_.push_back(std::move(e));
        return static_cast<std::size_t>(std::ranges::count_if(seen_, [](const Event& e) {
            const auto* activated = std::get_if<event::Activated>(&e);
            return activated && activated->by == Chooser::Tray;
        }));
    }

    static inline std::unique_ptr<SessionBus> bus_;
    std::filesystem::path data_home_;
    std::unique_ptr<StandInWatcher> watcher_;
    std::unique_ptr<BusClient> client_;
    const testing::TempFolder data_folder_{"prismdeck-tray"};  // first: the hub saves into it
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<int>> repaints_;
    std::vector<Event> seen_;  // the hub's events taken so far
    std::unique_ptr<sni::StatusIcon> icon_;
    std::optional<Tray> tray_;  // over icon_
    std::string item_;
};

// item_ is the name the watcher received, so reading the properties through it checks the whole
// way a real host would take.
TEST_F(TrayTest, RegistersTheItemWithItsIcon) {
    make_tray();
    EXPECT_TRUE(item_.starts_with("org.kde.StatusNotifierItem-")) << item_;
    EXPECT_TRUE(tray_->hosted());

    struct Case {
        const char* property;
        const char* value;
    };
    for (const Case& c : {Case{"Id", "prismdeck"}, Case{"Title", "Prismdeck"}, Case{"Status", "Active"},
                          Case{"Category", "ApplicationStatus"}, Case{"Menu", "/MenuBar"}, Case{"ItemIsMenu", "false"}}) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(string_property(c.property), c.value);
    }

    VariantPtr pixmaps = client_->property(item_, ITEM_PATH, ITEM_INTERFACE, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    // "@ay" gives a reference to the byte array, not a copy, and `owned` releases it.
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
    VariantPtr owned{bytes};
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 256);
    // Four bytes a pixel, alpha included: 256 * 256 * 4 = 262144.
    EXPECT_EQ(g_variant_n_children(bytes), 256u * 256u * 4u);
}

TEST_F(TrayTest, TooltipAndStatusLineFollowTheConnection) {
    make_tray();
    EXPECT_EQ(tooltip_title(), "Prismdeck — APC Mini disconnected");
    EXPECT_EQ(layout_texts().front(), "'○ Disconnected' (disabled)");

    struct Case {
        bool connected;
        const char* tooltip;
        const char* status_line;
    };
    for (const Case& c : {Case{true, "Prismdeck — APC Mini connected", "'● Connected' (disabled)"},
                          Case{false, "Prismdeck — APC Mini disconnected", "'○ Disconnected' (disabled)"}}) {
        SCOPED_TRACE(c.tooltip);
        tray_->refresh(c.connected);
        EXPECT_TRUE(eventually([&] { return tooltip_title() == c.tooltip; })) << tooltip_title();
        EXPECT_TRUE(eventually([&] { return layout_texts().front() == c.status_line; })) << layout_texts().front();
    }
}

// The menu keeps duplicates, list order and empty names, and passes '%' and '#' through. Without
// presets the submenu goes together with one separator, leaving 5 entries instead of 7.
TEST_F(TrayTest, MenuListsThePresetsInOrder) {
    struct Case {
        const char* name;
        std::vector<Preset> presets;
        std::vector<std::string> menu;
    };
    const std::vector<Case> cases = {
        {"no presets, no submenu",
         {},
         {"'○ Disconnected' (disabled)", "---", "'Show Window'", "---", "'Quit'"}},
        {"presets in list order, names as typed",
         {solid("Live", {255, 0, 0}), solid("Chill", {0, 0, 255}), solid("Live", {0, 255, 0}), solid("", {}),
          solid("a_b %s #", {})},
         // A literal '_' is doubled on the wire: dbusmenu labels use it for mnemonics.
         {"'○ Disconnected' (disabled)", "---", "'Show Window'", "---",
          "'Presets' ▸ ['Live', 'Chill', 'Live', '', 'a__b %s #']", "---", "'Quit'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_tray(c.presets);
        EXPECT_EQ(layout_texts(), c.menu);
    }
}

TEST_F(TrayTest, PresetsSubmenuFollowsSaveAndDeleteOnTheNextRefresh) {
    make_tray({solid("Live", {255, 0, 0})});
    auto presets_entry = [&] {
        auto texts = layout_texts();
        return texts.size() > 4 ? texts[4] : std::string("<none>");
    };

    (void)shared_->save_preset(solid("Chill", {0, 0, 255}));
    tray_->refresh(false);
    EXPECT_TRUE(eventually([&] { return presets_entry() == "'Presets' ▸ ['Live', 'Chill']"; })) << presets_entry();

    (void)shared_->delete_preset("Live");
    tray_->refresh(false);
    EXPECT_TRUE(eventually([&] { return presets_entry() == "'Presets' ▸ ['Chill']"; })) << presets_entry();

    (void)shared_->delete_preset("Chill");
    tray_->refresh(false);
    std::vector<std::string> without_presets = {"'○ Disconnected' (disabled)", "---", "'Show Window'", "---",
                                                "'Quit'"};
    EXPECT_TRUE(eventually([&] { return layout_texts() == without_presets; }));
}

TEST_F(TrayTest, MenuChoicesAreCarriedOut) {
    const std::vector<Preset> presets = {solid("Live", {255, 0, 0}), solid("Live", {0, 255, 0}),
                                         solid("", {0, 0, 255})};
    struct Case {
        const char* name;
        std::string label;
        int nth;
        std::optional<std::size_t> activated;  // index in `presets` of what the board now shows
    };
    const std::vector<Case> cases = {
        {"a preset", "Live", 0, 0},
        {"the second of two same-named presets activates the first", "Live", 1, 0},
        {"a preset without a name", "", 0, 2},
        {"the disabled status line", "○ Disconnected", 0, std::nullopt},
        {"Show Window", "Show Window", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_tray(presets);
        const Board before = shared_->board();
        click(item_id(c.label, c.nth));

        if (c.activated) {
            ASSERT_TRUE(eventually([&] { return activations() == 1; }));
            EXPECT_EQ(shared_->active(), presets[*c.activated].name);
            EXPECT_EQ(shared_->board(), presets[*c.activated].to_board());
            EXPECT_GE(*repaints_, 1);
            EXPECT_TRUE(shows().empty());
            continue;
        }
        // Choices are carried out in order of arrival, so once a later "show"
        // has been acted on, this one has been too.
        if (c.label != "Show Window") click(item_id("Show Window"));
        ASSERT_TRUE(eventually([&] { return !shows().empty(); }));
        EXPECT_TRUE(eventually([&] { return *repaints_ >= 1; }));
        EXPECT_EQ(activations(), 0u);
        EXPECT_EQ(shared_->active(), std::nullopt);
        EXPECT_EQ(shared_->board(), before);
    }
}

TEST_F(TrayTest, DisabledItemsNeverReportWhateverAHostSends) {
    // Straight on the status icon, with no tray taking its choices.
    std::promise<std::string> first;
    std::atomic<bool> reported{false};
    sni::StatusIcon icon({.id = "test", .title = "Test", .icon = std::nullopt});
    icon.start("", {MenuItem::item("Off", "off", false), MenuItem::item("On", "on")},
               {.chosen =
                    [&](const MenuEvent& event) {
                        // A promise takes one value and throws on a second. exchange returns the
                        // old flag, so the first event sets the value and later ones are dropped.
                        if (!reported.exchange(true)) first.set_value(event.id);
                    },
                .activated = {},
                .host_lost = {}});
    ASSERT_EQ(icon.wait_until_started(), std::nullopt);
    item_ = icon.bus_name();

    // The order is the proof: were the disabled item reported, "off" would arrive first and be the
    // value received. Getting "on" shows that the earlier click was dropped, without waiting for
    // an event that never comes.
    click(item_id("Off"));
    click(item_id("On"));
    auto received = first.get_future();
    // The wait has a limit, so a lost event fails the test here instead of blocking get() forever.
    ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(received.get(), "on");
}

TEST_F(TrayTest, ClickingTheIconShowsTheWindow) {
    make_tray();
    auto [reply, error] = client_->call(item_, ITEM_PATH, ITEM_INTERFACE, "Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_TRUE(reply) << error;
    EXPECT_TRUE(eventually([&] { return shows().size() == 1 && shows()[0].focus; }));
    EXPECT_TRUE(eventually([&] { return *repaints_ >= 1; }));
}

TEST_F(TrayTest, WatcherLeavingShowsTheWindowAndANewOneGetsTheItemAgain) {
    make_tray();
    watcher_.reset();
    // Shown, but nobody asked for the focus.
    EXPECT_TRUE(eventually([&] { return shows().size() == 1; }));
    EXPECT_FALSE(shows().at(0).focus);
    EXPECT_TRUE(eventually([&] { return *repaints_ >= 1; }));
    EXPECT_FALSE(tray_->hosted());

    start_watcher();
    ASSERT_TRUE(eventually([&] { return !watcher_->registrations().empty(); }));
    EXPECT_EQ(watcher_->registrations().front().service, item_);
    EXPECT_TRUE(eventually([&] { return tray_->hosted(); }));
}

TEST_F(TrayTest, HostedOnlyWhileTheWatcherReportsAHost) {
    // A watcher without a host: a session whose status bar is gone.
    watcher_->remove_host();
    make_tray();
    EXPECT_FALSE(tray_->hosted()) << "the watcher took the item, but no bar shows it";

    watcher_->add_host();
    EXPECT_TRUE(eventually([&] { return tray_->hosted(); }));

    // Two bars; one goes, the other still shows the icon.
    watcher_->add_host();
    const int queries = watcher_->host_queries();
    watcher_->remove_host();
    ASSERT_TRUE(eventually([&] { return watcher_->host_queries() > queries; }));
    EXPECT_FALSE(eventually([&] { return !shows().empty(); }, 300ms));
    EXPECT_TRUE(tray_->hosted());

    // The last one goes: the window must come back, as nothing else could
    // bring it, but without the focus.
    watcher_->remove_host();
    EXPECT_TRUE(eventually([&] { return shows().size() == 1; }));
    EXPECT_FALSE(shows().at(0).focus);
    EXPECT_TRUE(eventually([&] { return *repaints_ >= 1; }));
    EXPECT_FALSE(tray_->hosted());

    watcher_->add_host();
    EXPECT_TRUE(eventually([&] { return tray_->hosted(); }));
    EXPECT_EQ(shows().size(), 1u);
}

// A status bar that starts after the program (at log-in, autostarted
// programs often win the race), or one that refused the item and is
// replaced: the next watcher to appear gets the item.
TEST_F(TrayTest, AWatcherThatComesLaterGetsTheItem) {
    struct Case {
        const char* name;
        bool watcher_at_start;  // refusing, else none at all
        const char* first_answer;
    };
    const Case cases[] = {
        {"no watcher at start", false, "no status notifier watcher yet; the icon appears when a status bar starts"},
        {"a watcher that refuses", true, "registration refused: registrations are closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the working watcher the previous case left behind, so both cases begin with
        // nobody able to take the item.
        watcher_.reset();
        if (c.watcher_at_start) start_watcher(true);
        start_tray();
        // A message here is the first answer, not the end: the icon stays alive and goes on
        // watching for the name, as the rest of the case shows.
        EXPECT_EQ(icon_->wait_until_started(), c.first_answer);
        EXPECT_FALSE(tray_->hosted());

        start_watcher();
        ASSERT_TRUE(eventually([&] { return !watcher_->registrations().empty(); }));
        // start_tray does not fill item_, so the name is taken from the icon itself.
        EXPECT_EQ(watcher_->registrations().front().service, icon_->bus_name());
        EXPECT_TRUE(eventually([&] { return tray_->hosted(); }));
    }
}

TEST_F(TrayTest, CreatingTheTrayNeverWaitsForTheBus) {
    using Clock = std::chrono::steady_clock;
    // The watcher answers nothing: every call to it would wait 10 s.
    watcher_->hang();
    auto started = Clock::now();
    start_tray({solid("Live", {255, 0, 0})});
    EXPECT_LT(Clock::now() - started, 1s) << "the tray waited for the bus";
    EXPECT_FALSE(tray_->hosted()) << "nothing shows the tray yet";

    // What the window does on its frames meanwhile returns at once, and is
    // not lost: the item shows it once it is up.
    started = Clock::now();
    tray_->refresh(true);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(eventually([&] { return tray_->hosted(); }, 300ms));

    watcher_->resume();
    ASSERT_EQ(icon_->wait_until_started(), std::nullopt);
    EXPECT_TRUE(tray_->hosted());
    item_ = watcher_->registrations().back().service;
    EXPECT_EQ(tooltip_title(), "Prismdeck — APC Mini connected");
    EXPECT_EQ(layout_texts().front(), "'● Connected' (disabled)");

    // Nor does dropping the tray wait for a watcher that hangs.
    watcher_->hang();
    started = Clock::now();
    tray_.reset();
    icon_.reset();
    EXPECT_LT(Clock::now() - started, 1s) << "dropping the tray waited for the bus";
}

TEST_F(TrayTest, ShowRequestsCarryTheTimeOfTheClick) {
    make_tray();
    click(item_id("Show Window"), 123456);
    ASSERT_TRUE(eventually([&] { return shows().size() == 1; }));
    EXPECT_EQ(shows()[0].time, 123456u);

    // A click on the icon itself carries no time.
    auto [reply, error] = client_->call(item_, ITEM_PATH, ITEM_INTERFACE, "Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_TRUE(reply) << error;
    ASSERT_TRUE(eventually([&] { return shows().size() == 2; }));
    EXPECT_EQ(shows()[1].time, 0u);
}

TEST_F(TrayTest, IdentifiersThatAreNoChoiceAreIgnored) {
    const std::vector<Preset> presets = {solid("Live", {255, 0, 0}), solid("preset", {0, 0, 255})};
    struct Case {
        const char* name;
        const char* id;
    };
    const Case cases[] = {
        {"5 bytes", "quit!"},
        {"5 bytes, Show Window's and a blank", "show "},
        {"5 bytes, the start of the preset prefix", "prese"},
        {"6 bytes, the preset prefix without its colon", "preset"},
        {"6 bytes", "quit()"},
        {"4 bytes, unknown", "exit"},
        {"4 bytes, Show Window's in another case", "Show"},
        {"4 bytes, Quit's in another case", "QUIT"},
        {"the preset prefix alone, with no preset without a name", "preset:"},
        {"a name no preset has", "preset:Liv"},
        {"the prefix in another case", "Preset:Live"},
    };
    // Identifiers no menu of ours holds: sent by a stand-in icon.
    shared_ = std::make_shared<Shared>(presets, std::nullopt, data_folder_.path());
    FakeTrayIcon icon;
    Tray tray(icon, shared_);
    const Board before = shared_->board();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        icon.handlers.chosen({c.id, 0});
        // Choices are carried out in order of arrival: once this "show" has
        // been, the identifier before it has been looked at.
        icon.handlers.chosen({"show", 0});
        ASSERT_TRUE(eventually([&] { return shows().size() == 1; }));
        EXPECT_EQ(seen_.size(), 1u) << "nothing but the show";
        EXPECT_EQ(shared_->active(), std::nullopt);
        EXPECT_EQ(shared_->board(), before);
    }
}

TEST_F(TrayTest, AnActivationLeavesTheMenuAsItIs) {
    make_tray({solid("Live", {255, 0, 0}), solid("Chill", {0, 0, 255})});
    const auto menu = layout_texts();
    const auto revision = layout_revision();

    click(item_id("Chill"));
    ASSERT_TRUE(eventually([&] { return activations() == 1; }));
    EXPECT_EQ(shared_->active(), "Chill");
    EXPECT_EQ(seen_.size(), 1u) << "an activation asked for nothing but to be told";
    EXPECT_EQ(layout_texts(), menu);
    EXPECT_EQ(layout_revision(), revision) << "the menu was rebuilt";
}

TEST_F(TrayTest, QuitEndsTheProcessWithStatusZero) {
    // Quit ends the process it runs in, so the tray lives in a child. The child inherits the bus
    // address set for the suite and registers with this test's watcher.
    Child program({TRAY_HELPER});
    ASSERT_TRUE(eventually([&] { return !watcher_->registrations().empty(); }));
    item_ = watcher_->registrations().front().service;

    // The process may be gone before it answers; its exit status is what counts.
    (void)client_->call(item_, "/MenuBar", MENU_INTERFACE, "Event",
                        g_variant_new("(isvu)", item_id("Quit"), "clicked", g_variant_new_int32(0), 0u));
    auto status = program.wait();
    ASSERT_TRUE(status.has_value()) << "still running after Quit";
    // True for a normal exit alone. Death by a signal would also end the process but must not
    // count as a clean Quit.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(TrayTest, NoTrayWithoutAHostThatCanShowIt) {
    // With no address set, GLib looks for a socket named bus in XDG_RUNTIME_DIR, and may start a
    // bus when there is a DISPLAY. An empty folder and no DISPLAY close both ways.
    const char* runtime_dir = data_home_.c_str();  // exists, holds no bus socket
    // A second bus of its own, since the suite's bus has the watcher that SetUp started.
    SessionBus bare(*find_program("dbus-daemon"));
    ASSERT_FALSE(bare.address().empty());
    struct Case {
        const char* name;
        // Changes to the child's environment; nullopt stands for a variable that is to be unset. A
        // child is needed because GLib in this process has already settled on a bus.
        std::map<std::string, std::optional<std::string>> env;
        std::string message;  // the whole standard error, or its start when ending in '('
    };
    const std::vector<Case> cases = {
        {"no session bus",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime_dir}, {"DISPLAY", std::nullopt}},
         "tray: failed to create icon: no session bus ("},
        {"a session bus address that leads nowhere",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_home_ / "missing").string()}},
         "tray: failed to create icon: no session bus ("},
        // Not a failure: the icon waits for a status bar (AWatcherThatComesLaterGetsTheItem).
        {"a bus without a watcher",
         {{"DBUS_SESSION_BUS_ADDRESS", bare.address()}},
         "tray: no status notifier watcher yet; the icon appears when a status bar starts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child program({TRAY_HELPER}, c.env);
        auto status = program.wait();
        ASSERT_TRUE(status.has_value()) << "still running";
        ASSERT_TRUE(WIFEXITED(*status));
        // The helper returns 2 when wait_until_started gives a message. With a registered icon it
        // would go on waiting instead, and wait() would find it still running.
        EXPECT_EQ(WEXITSTATUS(*status), 2) << "the tray was created";
        std::string output = program.error_output();
        if (c.message.ends_with('(')) {
            EXPECT_TRUE(output.starts_with(c.message)) << output;
            // The text in the parentheses comes from elsewhere and is not compared. The first
            // newline must be the last character, so the message is a single line.
            EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
        } else {
            EXPECT_EQ(output, c.message);
        }
    }
}

// Alpha moves from the end of each pixel to its front: 11 22 33 44 becomes 44 11 22 33. All eight
// bytes differ, so any wrong swap, within a pixel or between the two, shows.
TEST(SniPixmap, ReordersRgbaIntoNetworkOrderArgb) {
    const std::vector<std::uint8_t> rgba = {
        0x11, 0x22, 0x33, 0x44,  // r, g, b, a of the left pixel
        0xAA, 0xBB, 0xCC, 0xDD,  // and of the right one
    };
    auto pixmap = sni::pixmap_from_rgba(rgba, 2, 1);
    ASSERT_TRUE(pixmap) << pixmap.error();
    EXPECT_EQ(pixmap->argb, (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xDD, 0xAA, 0xBB, 0xCC}));

    struct Case {
        const char* name;
        std::size_t bytes;
        int width, height;
    };
    // The size must be width * height * 4, here 2 * 1 * 4 = 8, so 7 and 12 are both turned down.
    // An empty image is an error too, although 0 bytes would match 0 * 0 * 4.
    for (const Case& c : {Case{"too few bytes", 7, 2, 1}, Case{"too many bytes", 12, 2, 1}, Case{"no pixels", 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> pixels(c.bytes);
        EXPECT_FALSE(sni::pixmap_from_rgba(pixels, c.width, c.height));
    }
}

// The menu as libdbusmenu items, read and clicked without a bus.
TEST(SniMenu, LabelsAsTypedAndOnlyEnabledItemsReport) {
    std::vector<MenuEvent> chosen;
    const sni::ChosenHandler record = [&](const MenuEvent& event) { chosen.push_back(event); };
    const Menu menu = {MenuItem::item("Off", "off", false), MenuItem::separator(), MenuItem::item("a_b", "ab"),
                       MenuItem::submenu("Presets", {MenuItem::item("_P_", "preset:_P_")})};
    // The caller owns this reference and drops it at the end. The items collected below are
    // borrowed from the tree, so the root has to outlive their use.
    DbusmenuMenuitem* root = sni::build_menu_root(menu, record);

    std::vector<std::string> labels;
    std::vector<DbusmenuMenuitem*> items;
    // Takes itself as a parameter, since a lambda has no name to call itself by. A parent is noted
    // before its children, so "Presets" comes before "__P__".
    const auto walk = [&](auto& self, DbusmenuMenuitem* parent) -> void {
        for (GList* child = dbusmenu_menuitem_get_children(parent); child; child = child->next) {
            auto* item = static_cast<DbusmenuMenuitem*>(child->data);
            const char* label = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
            // A separator has no label and gives null, which a std::string can't be made from.
            labels.push_back(label ? label : "---");
            items.push_back(item);
            self(self, item);
        }
    };
    walk(walk, root);
    // A literal '_' is doubled: dbusmenu labels use it for mnemonics.
    EXPECT_EQ(labels, (std::vector<std::string>{"Off", "---", "a__b", "Presets", "__P__"}));

    // A host may send "clicked" to any item, the disabled one included.
    for (DbusmenuMenuitem* item : items) {
        // A new variant is floating, and whoever first takes it would own it. Sinking it gives
        // this loop a reference of its own, released after the call whatever the handler does.
        GVariant* data = g_variant_ref_sink(g_variant_new_int32(0));
        dbusmenu_menuitem_handle_event(item, "clicked", data, 42);
        g_variant_unref(data);
    }
    // Five items are clicked and two report: the disabled one, the separator and the submenu's own
    // entry stay silent. The identifier keeps its single '_' where the label has two, and 42 is
    // the time passed along.
    EXPECT_EQ(chosen, (std::vector<MenuEvent>{{"ab", 42}, {"preset:_P_", 42}}));
    g_object_unref(root);
}

// The registration's states, fed what the bus says, in the orders that
// happen: a watcher that comes late, restarts, refuses, or answers after it
// was replaced.
TEST(SniRegistration, FollowsEachWatcherThatAppears) {
    using sni::Stage;
    using Action = sni::RegistrationAction;
    // One thing the bus says and what the caller is then to do about it.
    struct Step {
        sni::RegistrationEvent event;
        Action action;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Stage stage;
        std::string watcher;
        bool hosted;
    };
    // Names such as ":1.5" are unique bus names, which tell one watcher from the next. The number
    // in HostAnswered is that of the query it answers; it goes on counting across watchers, so the
    // first query to ":1.9" is number 2. In the last case queries 2 and 3 are both open: the
    // answer to 3, false, arrives first, and the late true for 2 is dropped as older, leaving
    // hosted false.
    const std::vector<Case> cases = {
        {"no watcher at start, one comes later",
         {{sni::WatcherVanished{}, Action::None},
          {sni::WatcherAppeared{":1.5"}, Action::QueryHost},
          {sni::HostAnswered{":1.5", 1, true}, Action::Register},
          {sni::RegistrationAnswered{":1.5", true}, Action::None}},
         Stage::Registered, ":1.5", true},
        {"the watcher restarts under a new name",
         {{sni::WatcherAppeared{":1.5"}, Action::QueryHost},
          {sni::HostAnswered{":1.5", 1, true}, Action::Register},
          {sni::RegistrationAnswered{":1.5", true}, Action::None},
          {sni::WatcherVanished{}, Action::None},
          {sni::WatcherAppeared{":1.9"}, Action::QueryHost},
          {sni::HostAnswered{":1.9", 2, true}, Action::Register}},
         Stage::Registering, ":1.9", true},
        {"answers from a watcher replaced meanwhile change nothing",
         {{sni::WatcherAppeared{":1.5"}, Action::QueryHost},
          {sni::HostAnswered{":1.5", 1, true}, Action::Register},
          {sni::WatcherAppeared{":1.9"}, Action::QueryHost},
          {sni::RegistrationAnswered{":1.5", true}, Action::None},
          {sni::HostAnswered{":1.5", 1, true}, Action::None},
          {sni::HostsChanged{":1.5"}, Action::None}},
         Stage::AskingHost, ":1.9", false},
        {"a refusal waits for the next watcher",
         {{sni::WatcherAppeared{":1.5"}, Action::QueryHost},
          {sni::HostAnswered{":1.5", 1, true}, Action::Register},
          {sni::RegistrationAnswered{":1.5", false}, Action::None}},
         Stage::Refused, ":1.5", false},
        {"an older host answer arriving last does not win",
         {{sni::WatcherAppeared{":1.5"}, Action::QueryHost},
          {sni::HostAnswered{":1.5", 1, true}, Action::Register},
          {sni::RegistrationAnswered{":1.5", true}, Action::None},
          {sni::HostsChanged{":1.5"}, Action::QueryHost},
          {sni::HostsChanged{":1.5"}, Action::QueryHost},
          {sni::HostAnswered{":1.5", 3, false}, Action::None},
          {sni::HostAnswered{":1.5", 2, true}, Action::None}},
         Stage::Registered, ":1.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sni::Registration registration;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // step changes the registration and returns the action without touching a bus, so each
            // event here builds on the ones before it.
            EXPECT_EQ(sni::step(registration, c.steps[i].event), c.steps[i].action);
        }
        EXPECT_EQ(registration.stage, c.stage);
        EXPECT_EQ(registration.watcher, c.watcher);
        // Hosted follows the host's answer and is already true while registering. A refusal makes
        // it false even though a host exists, and so does a new watcher until it has answered.
        EXPECT_EQ(registration.hosted(), c.hosted);
    }
}

}  // namespace
}  // namespace prismdeck
