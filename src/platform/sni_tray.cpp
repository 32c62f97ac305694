#include "platform/sni_tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string_view>
#include <thread>
#include <utility>
#include "core/deleter.hpp"

namespace prismdeck::sni {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
// Where the chosen identifier travels with its menu item.
constexpr const char* ITEM_ID_KEY = "prismdeck-menu-id";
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

// Synchronous call to the bus daemon itself, which always answers at once.
std::expected<VariantPtr, std::string> call_bus(GDBusConnection* bus, const char* method, GVariant* args,
                                                const char* reply_type) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, BUS_NAME, BUS_PATH, BUS_NAME, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  CALL_TIMEOUT_MS, nullptr, &raw);
    if (!reply) return std::unexpected(describe(ErrorPtr{raw}.get()));
    return VariantPtr{reply};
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

// dbusmenu labels mark a mnemonic with '_'; a literal one is doubled so a
// preset name shows as typed.
std::string escape_mnemonics(std::string_view label) {
    std::string escaped;
    for (char c : label) {
        if (c == '_') escaped += '_';
        escaped += c;
    }
    return escaped;
}

void on_item_activated(DbusmenuMenuitem* item, guint /*timestamp*/, gpointer /*data*/) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
    if (id) menu_events().send(id);
}

DbusmenuMenuitem* build_item(const MenuItem& entry) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == MenuItem::Kind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        return item;
    }
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, escape_mnemonics(entry.label).c_str());
    if (!entry.enabled) dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    if (entry.kind == MenuItem::Kind::Submenu) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        for (const MenuItem& child : entry.children) {
            DbusmenuMenuitem* built = build_item(child);
            dbusmenu_menuitem_child_append(item, built);
            g_object_unref(built);
        }
    }
    // The menu server hands every "clicked" a host sends to the item, enabled
    // or not; only enabled items with an identifier get a listener at all.
    if (entry.id && entry.enabled) {
        g_object_set_data_full(G_OBJECT(item), ITEM_ID_KEY, g_strdup(entry.id->c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), nullptr);
    }
    return item;
}

DbusmenuMenuitem* build_root(const Menu& menu) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuItem& entry : menu) {
        DbusmenuMenuitem* built = build_item(entry);
        dbusmenu_menuitem_child_append(root, built);
        g_object_unref(built);
    }
    return root;
}

// Runs the default context on the calling thread until `done` or the timeout.
bool iterate_until(const bool& done, guint timeout_ms) {
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(timeout_ms);
    g_source_set_callback(
        timer,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, nullptr);
    while (!done && !timed_out) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return done;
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

void MenuEvents::send(std::string id) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(id));
    }
    arrived_.notify_one();
}

std::optional<std::string> MenuEvents::receive() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    return id;
}

void MenuEvents::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    arrived_.notify_all();
}

void MenuEvents::reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    queue_.clear();
}

MenuEvents& menu_events() {
    // Never destroyed: a reader may still be waiting on it while the process
    // exits, and a condition variable must not be destroyed under a waiter.
    union Storage {
        MenuEvents channel;
        Storage() : channel() {}
        ~Storage() {}
    };
    static Storage storage;
    return storage.channel;
}

struct StatusIcon::Service {
    Service(ItemSpec item, std::function<void()> lost)
        : host_lost(std::move(lost)), bus_name(next_bus_name()), spec(std::move(item)) {}

    ~Service() {
        g_main_loop_unref(loop);
        g_object_unref(cancellable);
    }

    // Fixed before the thread starts.
    const std::function<void()> host_lost;
    const std::string bus_name;
    // The loop runs GLib's default context: libdbusmenu queues its work
    // (events from hosts, layout signals) there, whatever thread it is on.
    GMainLoop* const loop = g_main_loop_new(nullptr, FALSE);
    GCancellable* const cancellable = g_cancellable_new();

    // Owned by the icon's thread.
    ItemSpec spec;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint item_registration = 0;
    DbusmenuServer* menu_server = nullptr;
    bool name_owned = false;
    GVariant* icon_pixmaps = nullptr;
    guint watch = 0;
    std::string watcher_owner;  // the watcher the item is registered with; empty when none
    std::optional<std::promise<std::optional<std::string>>> started;  // until the first registration is answered

    std::atomic<bool> registered{false};
    std::thread thread;

    void run(std::promise<std::optional<std::string>> promise);
    std::expected<std::string, std::string> export_item();
    bool export_menu();
    void register_with(const std::string& owner);
    void registration_answered(const std::string& owner, std::optional<std::string> error);
    void watcher_appeared(const std::string& owner);
    void watcher_vanished();
    void teardown();
    void post(std::function<void(Service&)> task);
};

void StatusIcon::Service::run(std::promise<std::optional<std::string>> promise) {
    started = std::move(promise);
    auto owner = export_item();
    if (!owner) {
        started->set_value(owner.error());
        started.reset();
    } else {
        register_with(*owner);
        g_main_loop_run(loop);
    }
    teardown();
}

// Everything up to the registration, synchronously; the owner of the
// watcher's name on success.
std::expected<std::string, std::string> StatusIcon::Service::export_item() {
    GError* raw = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!bus) return std::unexpected("no session bus (" + describe(ErrorPtr{raw}.get()) + ")");
    if (g_dbus_connection_is_closed(bus)) return std::unexpected("no session bus (the connection was closed)");
    // The shared connection would otherwise end the process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    auto owner_reply = call_bus(bus, "GetNameOwner", g_variant_new("(s)", WATCHER_NAME), "(s)");
    if (!owner_reply) return std::unexpected("no status notifier host");
    const char* owner = nullptr;
    g_variant_get(owner_reply->get(), "(&s)", &owner);

    node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        .method_call =
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                // ContextMenu, SecondaryActivate and Scroll mean nothing here;
                // hosts draw the exported menu themselves.
                if (std::string_view(method) == "Activate") {
                    menu_events().send(static_cast<Service*>(self)->spec.activate_id);
                }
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
                return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), service.spec.tooltip.c_str(), "");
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
    item_registration =
        g_dbus_connection_register_object(bus, ITEM_PATH, node->interfaces[0], &vtable, this, nullptr, &raw);
    if (item_registration == 0) return std::unexpected(describe(ErrorPtr{raw}.get()));

    if (!export_menu()) return std::unexpected("the menu could not be exported");

    auto name_reply = call_bus(bus, "RequestName", g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */), "(u)");
    if (!name_reply) return std::unexpected(name_reply.error());
    guint32 outcome = 0;
    g_variant_get(name_reply->get(), "(u)", &outcome);
    if (outcome != 1 /* primary owner */) return std::unexpected("the name " + bus_name + " is taken");
    name_owned = true;
    return std::string(owner);
}

// The menu server finds the session bus on its own, asynchronously; hosts
// ask for the menu as soon as the item registers, so wait until it is there.
bool StatusIcon::Service::export_menu() {
    menu_server = dbusmenu_server_new(MENU_PATH);
    bool exported = false;
    gulong handler = g_signal_connect(menu_server, DBUSMENU_SERVER_SIGNAL_LAYOUT_UPDATED,
                                      G_CALLBACK(+[](DbusmenuServer*, guint, gint, gpointer flag) {
                                          *static_cast<bool*>(flag) = true;
                                      }),
                                      &exported);
    const bool in_time = iterate_until(exported, EXPORT_TIMEOUT_MS);
    g_signal_handler_disconnect(menu_server, handler);
    if (!in_time) return false;
    DbusmenuMenuitem* root = build_root(spec.menu);
    dbusmenu_server_set_root(menu_server, root);
    g_object_unref(root);
    return true;
}

void StatusIcon::Service::register_with(const std::string& owner) {
    struct Call {
        Service* service;
        std::string owner;
    };
    auto call = std::make_unique<Call>(this, owner);
    g_dbus_connection_call(
        bus, owner.c_str(), WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call{static_cast<Call*>(data)};
            GError* raw = nullptr;
            VariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
            ErrorPtr error{raw};
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            call->service->registration_answered(call->owner,
                                                 error ? std::optional(describe(error.get())) : std::nullopt);
        },
        call.release());
}

void StatusIcon::Service::registration_answered(const std::string& owner, std::optional<std::string> error) {
    if (!error) {
        watcher_owner = owner;
        registered = true;
    }
    if (!started) return;  // a later registration: the next watcher to appear tries again

    started->set_value(error ? std::optional("registration failed: " + *error) : std::nullopt);
    started.reset();
    if (error) {
        g_main_loop_quit(loop);
        return;
    }
    watch = g_bus_watch_name_on_connection(
        bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* name_owner, gpointer self) {
            static_cast<Service*>(self)->watcher_appeared(name_owner);
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Service*>(self)->watcher_vanished(); }, this,
        nullptr);
}

void StatusIcon::Service::watcher_appeared(const std::string& owner) {
    if (owner != watcher_owner) register_with(owner);
}

void StatusIcon::Service::watcher_vanished() {
    bool was_registered = registered.exchange(false);
    watcher_owner.clear();
    if (was_registered && host_lost) host_lost();
}

void StatusIcon::Service::teardown() {
    g_cancellable_cancel(cancellable);
    if (watch != 0) g_bus_unwatch_name(std::exchange(watch, 0));
    if (menu_server) g_object_unref(std::exchange(menu_server, nullptr));
    if (item_registration != 0) g_dbus_connection_unregister_object(bus, std::exchange(item_registration, 0));
    if (std::exchange(name_owned, false)) {
        // Leaving the name is what tells the watcher the item is gone.
        (void)call_bus(bus, "ReleaseName", g_variant_new("(s)", bus_name.c_str()), "(u)");
    }
    // Let queued replies, menu events, changes handed over by the window and
    // GDBus clean-ups run before the objects they point at go away; each of
    // them checks what is left.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (icon_pixmaps) g_variant_unref(std::exchange(icon_pixmaps, nullptr));
    if (node) g_dbus_node_info_unref(std::exchange(node, nullptr));
    if (bus) g_object_unref(std::exchange(bus, nullptr));
    registered = false;
}

void StatusIcon::Service::post(std::function<void(Service&)> task) {
    struct Job {
        Service* service;
        std::function<void(Service&)> task;
    };
    // Always queued, never run in place: only the icon's thread touches GLib objects.
    GSource* source = g_idle_source_new();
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

std::expected<StatusIcon, std::string> StatusIcon::create(ItemSpec spec, std::function<void()> host_lost) {
    auto service = std::make_unique<Service>(std::move(spec), std::move(host_lost));
    std::promise<std::optional<std::string>> promise;
    auto outcome = promise.get_future();
    service->thread = std::thread(&Service::run, service.get(), std::move(promise));
    if (auto error = outcome.get()) {
        service->thread.join();
        return std::unexpected(*error);
    }
    return StatusIcon(std::move(service));
}

StatusIcon::StatusIcon(std::unique_ptr<Service> service) : service_(std::move(service)) {}
StatusIcon::StatusIcon(StatusIcon&&) noexcept = default;
StatusIcon& StatusIcon::operator=(StatusIcon&&) noexcept = default;

StatusIcon::~StatusIcon() {
    if (!service_) return;
    g_main_loop_quit(service_->loop);
    service_->thread.join();
}

void StatusIcon::set_tooltip(std::string text) {
    service_->post([text = std::move(text)](Service& service) {
        if (!service.item_registration || service.spec.tooltip == text) return;
        service.spec.tooltip = text;
        g_dbus_connection_emit_signal(service.bus, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr,
                                      nullptr);
    });
}

void StatusIcon::set_menu(Menu menu) {
    service_->post([menu = std::move(menu)](Service& service) {
        if (!service.menu_server) return;
        DbusmenuMenuitem* root = build_root(menu);
        dbusmenu_server_set_root(service.menu_server, root);
        g_object_unref(root);
    });
}

bool StatusIcon::registered() const noexcept { return service_ && service_->registered; }

const std::string& StatusIcon::bus_name() const noexcept { return service_->bus_name; }

}  // namespace prismdeck::sni
