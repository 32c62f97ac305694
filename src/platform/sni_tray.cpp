#include "platform/sni_tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/deleter.hpp"
#include "platform/sni_menu.hpp"
#include "platform/sni_registration.hpp"

namespace prismdeck::sni {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
constexpr int CALL_TIMEOUT_MS = 10'000;
constexpr guint EXPORT_TIMEOUT_MS = 5'000;

constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<g_variant_unref>>;

// GLib's text for an error, without the D-Bus error name a remote peer adds.
std::string describe(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

GVariant* pixmaps(const std::optional<Pixmap>& image) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (image) {
        g_variant_builder_add(&builder, "(ii@ay)", image->width, image->height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->argb.data(), image->argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

std::string next_bus_name() {
    static std::atomic<unsigned> counter{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::expected<Pixmap, std::string> pixmap_from_rgba(std::span<const std::uint8_t> rgba, int width, int height) {
    if (width <= 0 || height <= 0) return std::unexpected("empty image");
    auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (rgba.size() != size) {
        return std::unexpected("expected " + std::to_string(size) + " bytes of RGBA pixels for " +
                               std::to_string(width) + "x" + std::to_string(height) + ", got " +
                               std::to_string(rgba.size()));
    }
    Pixmap pixmap{width, height, std::vector<std::uint8_t>(size)};
    for (std::size_t i = 0; i < size; i += 4) {
        pixmap.argb[i] = rgba[i + 3];
        pixmap.argb[i + 1] = rgba[i];
        pixmap.argb[i + 2] = rgba[i + 1];
        pixmap.argb[i + 3] = rgba[i + 2];
    }
    return pixmap;
}

ItemSpec program_item(const icon::Image* image) {
    ItemSpec spec{.id = "prismdeck", .title = "Prismdeck", .icon = std::nullopt};
    if (image) {
        // The tray still works without a picture.
        auto pixmap = pixmap_from_rgba(image->rgba, image->width, image->height);
        if (pixmap)
            spec.icon = std::move(*pixmap);
        else
            std::fprintf(stderr, "tray: icon: %s\n", pixmap.error().c_str());
    }
    return spec;
}

struct StatusIcon::Service {
    explicit Service(ItemSpec item) : bus_name(next_bus_name()), spec(std::move(item)) {}

    ~Service() {
        g_main_loop_unref(loop);
        g_object_unref(cancellable);
    }

    // Fixed before the thread starts.
    Handlers handlers;
    const std::string bus_name;
    // The loop runs GLib's default context: libdbusmenu queues its work
    // (events from hosts, layout signals) there, whatever thread it is on.
    GMainLoop* const loop = g_main_loop_new(nullptr, FALSE);
    GCancellable* const cancellable = g_cancellable_new();

    // Owned by the icon's thread once it runs.
    ItemSpec spec;
    std::string tooltip;
    Menu menu;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint item_registration = 0;
    DbusmenuServer* menu_server = nullptr;
    gulong export_handler = 0;       // waits for the menu to be on the bus
    GSource* export_timer = nullptr;  // gives up waiting for it
    bool name_owned = false;
    GVariant* icon_pixmaps = nullptr;
    guint watcher_signals = 0;
    guint watch = 0;
    Registration registration;
    bool first_answered = false;  // the first watcher (or its absence) has been reported

    std::atomic<bool> hosted{false};

    // Work handed over by other threads, until the icon's thread stops taking it.
    std::mutex post_mutex;
    bool accepting = true;  // guarded by post_mutex

    mutable std::mutex outcome_mutex;
    mutable std::condition_variable outcome_known;
    std::optional<std::optional<std::string>> outcome;  // guarded by outcome_mutex

    std::thread thread;

    void run();
    void bus_ready(GDBusConnection* connection);
    void menu_exported();
    void name_answered(VariantPtr reply);
    // Feeds what the bus said to the registration and carries out what it
    // asks for next.
    void advance(const RegistrationEvent& event);
    void query_host(const std::string& owner, unsigned query);
    void register_with(const std::string& owner);
    void report_first(std::optional<std::string> problem);
    void publish();
    void fail(const std::string& error);
    void set_outcome(std::optional<std::string> error);
    void teardown();
    void post(std::function<void(Service&)> task, gint priority = G_PRIORITY_DEFAULT_IDLE);

    // An asynchronous method call whose answer comes back on the icon's
    // thread; a call cancelled because the icon is going never answers.
    using Answer = std::function<void(Service&, VariantPtr reply, std::optional<std::string> error)>;
    void call(const char* destination, const char* path, const char* interface, const char* method,
              GVariant* args, const char* reply_type, Answer answer);
};

void StatusIcon::Service::run() {
    // Everything below is asynchronous, so the loop can stop at any moment.
    struct Lookup {
        Service* service;
        GCancellable* cancellable;
    };
    g_bus_get(G_BUS_TYPE_SESSION, cancellable,
              [](GObject*, GAsyncResult* result, gpointer data) {
                  std::unique_ptr<Lookup> lookup{static_cast<Lookup*>(data)};
                  GError* raw = nullptr;
                  GDBusConnection* connection = g_bus_get_finish(result, &raw);
                  ErrorPtr error{raw};
                  // The connection may come long after the icon went (a bus
                  // that does not answer): only the cancellable is still there.
                  const bool dropped = g_cancellable_is_cancelled(lookup->cancellable);
                  g_object_unref(lookup->cancellable);
                  if (dropped) {
                      if (connection) g_object_unref(connection);
                  } else if (!connection) {
                      lookup->service->fail("no session bus (" + describe(error.get()) + ")");
                  } else {
                      lookup->service->bus_ready(connection);
                  }
              },
              std::make_unique<Lookup>(this, G_CANCELLABLE(g_object_ref(cancellable))).release());
    g_main_loop_run(loop);
    teardown();
}

void StatusIcon::Service::call(const char* destination, const char* path, const char* interface,
                               const char* method, GVariant* args, const char* reply_type, Answer answer) {
    struct Pending {
        Service* service;
        Answer answer;
    };
    g_dbus_connection_call(
        bus, destination, path, interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending{static_cast<Pending*>(data)};
            GError* raw = nullptr;
            VariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
            ErrorPtr error{raw};
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            pending->answer(*pending->service, std::move(reply),
                            error ? std::optional(describe(error.get())) : std::nullopt);
        },
        std::make_unique<Pending>(this, std::move(answer)).release());
}

void StatusIcon::Service::bus_ready(GDBusConnection* connection) {
    bus = connection;
    if (g_dbus_connection_is_closed(bus)) return fail("no session bus (the connection was closed)");
    // The shared connection would otherwise end the process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        .method_call =
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                // ContextMenu, SecondaryActivate and Scroll mean nothing here;
                // hosts draw the exported menu themselves.
                auto& service = *static_cast<Service*>(self);
                if (std::string_view(method) == "Activate" && service.handlers.activated) service.handlers.activated();
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
        .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer self) -> GVariant* {
            auto& service = *static_cast<Service*>(self);
            std::string_view property = name;
            if (property == "Category") return g_variant_new_string("ApplicationStatus");
            if (property == "Id") return g_variant_new_string(service.spec.id.c_str());
            if (property == "Title") return g_variant_new_string(service.spec.title.c_str());
            if (property == "Status") return g_variant_new_string("Active");
            if (property == "WindowId") return g_variant_new_int32(0);
            if (property == "Menu") return g_variant_new_object_path(MENU_PATH);
            if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
            if (property == "IconPixmap") return g_variant_ref(service.icon_pixmaps);
            if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return pixmaps(std::nullopt);
            if (property == "ToolTip") {
                return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), service.tooltip.c_str(), "");
            }
            if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
                property == "AttentionIconName" || property == "AttentionMovieName") {
                return g_variant_new_string("");
            }
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
            return nullptr;
        },
        .set_property = nullptr,
        .padding = {},
    };
    icon_pixmaps = g_variant_ref_sink(pixmaps(spec.icon));
    GError* raw = nullptr;
    item_registration =
        g_dbus_connection_register_object(bus, ITEM_PATH, node->interfaces[0], &vtable, this, nullptr, &raw);
    if (item_registration == 0) return fail(describe(ErrorPtr{raw}.get()));

    // The menu server finds the session bus on its own, asynchronously;
    // hosts ask for the menu as soon as the item registers, so the item is
    // only named and registered once the menu is there.
    menu_server = dbusmenu_server_new(MENU_PATH);
    export_timer = g_timeout_source_new(EXPORT_TIMEOUT_MS);
    g_source_set_callback(
        export_timer,
        [](gpointer self) {
            static_cast<Service*>(self)->fail("the menu could not be exported");
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(export_timer, nullptr);
    export_handler = g_signal_connect(menu_server, DBUSMENU_SERVER_SIGNAL_LAYOUT_UPDATED,
                                      G_CALLBACK(+[](DbusmenuServer*, guint, gint, gpointer self) {
                                          static_cast<Service*>(self)->menu_exported();
                                      }),
                                      this);
}

void StatusIcon::Service::menu_exported() {
    g_signal_handler_disconnect(menu_server, std::exchange(export_handler, 0));
    g_source_destroy(export_timer);
    g_source_unref(std::exchange(export_timer, nullptr));
    DbusmenuMenuitem* root = build_menu_root(menu, handlers.chosen);
    dbusmenu_server_set_root(menu_server, root);
    g_object_unref(root);

    call(BUS_NAME, BUS_PATH, BUS_NAME, "RequestName", g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */),
         "(u)", [](Service& service, VariantPtr reply, std::optional<std::string> error) {
             if (error) return service.fail(*error);
             service.name_answered(std::move(reply));
         });
}

void StatusIcon::Service::name_answered(VariantPtr reply) {
    guint32 outcome = 0;
    g_variant_get(reply.get(), "(u)", &outcome);
    if (outcome != 1 /* primary owner */) return fail("the name " + bus_name + " is taken");
    name_owned = true;

    // Hosts come and go under the watcher, which says so. Subscribed before
    // the first query, so that no change falls between the two.
    watcher_signals = g_dbus_connection_signal_subscribe(
        bus, nullptr, WATCHER_NAME, nullptr, WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal, GVariant*,
           gpointer self) {
            const std::string_view name = signal;
            if (sender && (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered"))
                static_cast<Service*>(self)->advance(HostsChanged{sender});
        },
        this, nullptr);
    // The bus's NameOwnerChanged, followed for as long as the icon lives: a
    // status bar that starts after the program (an autostart that won the
    // race at log-in) or restarts gets the item too. Calls back at once with
    // the watcher there is, or with none.
    watch = g_bus_watch_name_on_connection(
        bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
            static_cast<Service*>(self)->advance(WatcherAppeared{owner});
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto& service = *static_cast<Service*>(self);
            service.advance(WatcherVanished{});
            if (!service.first_answered)
                service.report_first("no status notifier watcher yet; the icon appears when a status bar starts");
        },
        this, nullptr);
}

void StatusIcon::Service::advance(const RegistrationEvent& event) {
    const Stage before = registration.stage;
    switch (step(registration, event)) {
    case RegistrationAction::None:
        break;
    case RegistrationAction::QueryHost:
        query_host(registration.watcher, registration.host_query);
        break;
    case RegistrationAction::Register:
        register_with(registration.watcher);
        break;
    }
    publish();
    if (registration.stage != before && registration.stage == Stage::Registered) report_first(std::nullopt);
}

void StatusIcon::Service::query_host(const std::string& owner, unsigned query) {
    call(owner.c_str(), WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), "(v)",
         [query, owner](Service& service, VariantPtr reply, std::optional<std::string>) {
             VariantPtr value;
             if (reply) value.reset(g_variant_get_child_value(reply.get(), 0));
             VariantPtr inner{value ? g_variant_get_variant(value.get()) : nullptr};
             const bool host = inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) &&
                               g_variant_get_boolean(inner.get());
             service.advance(HostAnswered{owner, query, host});
         });
}

void StatusIcon::Service::register_with(const std::string& owner) {
    call(owner.c_str(), WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
         g_variant_new("(s)", bus_name.c_str()), nullptr,
         [owner](Service& service, VariantPtr, std::optional<std::string> error) {
             service.advance(RegistrationAnswered{owner, !error});
             if (error && service.registration.stage == Stage::Refused) {
                 std::fprintf(stderr, "tray: the status bar refused the icon: %s\n", error->c_str());
                 service.report_first("registration refused: " + *error);
             }
         });
}

// The first watcher's answer, or that there is none: what `wait_until_started`
// returns. The icon goes on watching for watchers either way.
void StatusIcon::Service::report_first(std::optional<std::string> problem) {
    if (std::exchange(first_answered, true)) return;
    if (problem && registration.stage == Stage::NoWatcher) std::fprintf(stderr, "tray: %s\n", problem->c_str());
    set_outcome(std::move(problem));
}

void StatusIcon::Service::publish() {
    const bool now = registration.hosted();
    if (hosted.exchange(now) && !now && handlers.host_lost) handlers.host_lost();
}

// The item cannot be put up at all: say why and stop.
void StatusIcon::Service::fail(const std::string& error) {
    std::fprintf(stderr, "tray: failed to create icon: %s\n", error.c_str());
    set_outcome(error);
    g_main_loop_quit(loop);
}

void StatusIcon::Service::set_outcome(std::optional<std::string> error) {
    {
        std::lock_guard lock(outcome_mutex);
        if (outcome) return;
        outcome = std::move(error);
    }
    outcome_known.notify_all();
}

void StatusIcon::Service::teardown() {
    {
        std::lock_guard lock(post_mutex);
        accepting = false;
    }
    g_cancellable_cancel(cancellable);
    if (export_timer) {
        g_source_destroy(export_timer);
        g_source_unref(std::exchange(export_timer, nullptr));
    }
    if (export_handler != 0) g_signal_handler_disconnect(menu_server, std::exchange(export_handler, 0));
    if (watch != 0) g_bus_unwatch_name(std::exchange(watch, 0));
    if (watcher_signals != 0) g_dbus_connection_signal_unsubscribe(bus, std::exchange(watcher_signals, 0));
    if (menu_server) g_object_unref(std::exchange(menu_server, nullptr));
    if (item_registration != 0) g_dbus_connection_unregister_object(bus, std::exchange(item_registration, 0));
    if (std::exchange(name_owned, false)) {
        // Leaving the name is what tells the watcher the item is gone. Sent
        // without waiting: nothing here waits for the bus.
        g_dbus_connection_call(bus, BUS_NAME, BUS_PATH, BUS_NAME, "ReleaseName",
                               g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    }
    // Let queued replies, menu events, changes handed over by the window and
    // GDBus clean-ups run before the objects they point at go away; each of
    // them checks what is left.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (icon_pixmaps) g_variant_unref(std::exchange(icon_pixmaps, nullptr));
    if (node) g_dbus_node_info_unref(std::exchange(node, nullptr));
    if (bus) g_object_unref(std::exchange(bus, nullptr));
    registration = {};
    hosted = false;
    set_outcome("the icon was dropped before it was registered");
}

void StatusIcon::Service::post(std::function<void(Service&)> task, gint priority) {
    struct Job {
        Service* service;
        std::function<void(Service&)> task;
    };
    // Always queued, never run in place: only the icon's thread touches GLib
    // objects. Once it stops taking work nothing is queued any more, so no
    // job outlives the service.
    std::lock_guard lock(post_mutex);
    if (!accepting) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) {
            auto& job = *static_cast<Job*>(data);
            job.task(*job.service);
            return G_SOURCE_REMOVE;
        },
        std::make_unique<Job>(this, std::move(task)).release(),
        [](gpointer data) { std::unique_ptr<Job>{static_cast<Job*>(data)}; });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

StatusIcon::StatusIcon(ItemSpec spec) : service_(std::make_unique<Service>(std::move(spec))) {}

void StatusIcon::start(std::string tooltip, Menu menu, Handlers handlers) {
    service_->tooltip = std::move(tooltip);
    service_->menu = std::move(menu);
    service_->handlers = std::move(handlers);
    service_->thread = std::thread(&Service::run, service_.get());
}

StatusIcon::~StatusIcon() {
    if (!service_->thread.joinable()) return;  // never started
    // Quit from inside the loop: a quit before the loop runs would be lost.
    // When the thread no longer takes work it is ending by itself.
    service_->post([](Service& service) { g_main_loop_quit(service.loop); }, G_PRIORITY_HIGH);
    service_->thread.join();
}

void StatusIcon::set_tooltip(std::string text) {
    service_->post([text = std::move(text)](Service& service) {
        if (service.tooltip == text) return;
        service.tooltip = text;
        if (service.item_registration) {
            g_dbus_connection_emit_signal(service.bus, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr,
                                          nullptr);
        }
    });
}

void StatusIcon::set_menu(Menu menu) {
    service_->post([menu = std::move(menu)](Service& service) {
        service.menu = menu;
        // Before the export the menu is only kept: the export puts it up.
        if (!service.menu_server || service.export_handler != 0) return;
        DbusmenuMenuitem* root = build_menu_root(service.menu, service.handlers.chosen);
        dbusmenu_server_set_root(service.menu_server, root);
        g_object_unref(root);
    });
}

bool StatusIcon::hosted() const { return service_->hosted; }

std::optional<std::string> StatusIcon::wait_until_started() const {
    std::unique_lock lock(service_->outcome_mutex);
    service_->outcome_known.wait(lock, [&] { return service_->outcome.has_value(); });
    return *service_->outcome;
}

const std::string& StatusIcon::bus_name() const noexcept { return service_->bus_name; }

}  // namespace prismdeck::sni
