// Test support for the tray: a private session bus, and a stand-in for the
// desktop's StatusNotifierWatcher.
#pragma once

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/deleter.hpp"
#include "process.hpp"

namespace prismdeck::testing {

// A private dbus-daemon, so tests neither need nor disturb the desktop's.
class SessionBus {
public:
    explicit SessionBus(const std::string& daemon) : daemon_({daemon, "--session", "--nofork", "--print-address=1"}) {
        address_ = daemon_.read_line().value_or("");
    }

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    Child daemon_;
    std::string address_;
};

using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<g_variant_unref>>;

// A connection of the test's own, used with blocking calls only, so it needs
// no main loop (the tray's thread runs GLib's default one).
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        GError* raw = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        ErrorPtr error{raw};
        if (error) error_ = error->message;
    }

    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    ~BusClient() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    // The reply, or the error text.
    std::pair<VariantPtr, std::string> call(const std::string& destination, const char* path, const char* interface,
                                            const char* method, GVariant* args, const char* reply_type = nullptr) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path, interface, method, args,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &raw);
        ErrorPtr error{raw};
        return {VariantPtr{reply}, error ? error->message : ""};
    }

    // A property's value, or null.
    VariantPtr property(const std::string& destination, const char* path, const char* interface, const char* name) {
        auto [reply, error] = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr{value};
    }

    bool connected() const { return connection_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    GDBusConnection* connection_ = nullptr;
    std::string error_;
};

// Owns org.kde.StatusNotifierWatcher on its own connection and GLib context,
// on a thread of its own, and records who registers. It starts with one host
// registered; hosts come and go on request, and the watcher can hang as a
// stuck desktop process does. Dropping it closes the connection, so its name
// goes as when the desktop's tray is turned off.
class StandInWatcher {
public:
    struct Registration {
        std::string sender;   // the registering connection's unique name
        std::string service;  // the bus name it gave

        bool operator==(const Registration&) const = default;
    };

    // A refusing watcher answers every registration with an error.
    explicit StandInWatcher(std::string address, bool refuse = false) : address_(std::move(address)), refuse_(refuse) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(ready); });
        ok_ = started.get();
    }

    StandInWatcher(const StandInWatcher&) = delete;
    StandInWatcher& operator=(const StandInWatcher&) = delete;

    ~StandInWatcher() {
        resume();
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

    bool ok() const { return ok_; }

    std::vector<Registration> registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

    // A host (a status bar) registers with the watcher, or goes: the
    // watcher's signal says so, and IsStatusNotifierHostRegistered follows.
    void add_host() { change_hosts(+1, "StatusNotifierHostRegistered"); }
    void remove_host() { change_hosts(-1, "StatusNotifierHostUnregistered"); }

    // How often IsStatusNotifierHostRegistered has been read.
    int host_queries() const {
        std::lock_guard lock(mutex_);
        return host_queries_;
    }

    // From now on the watcher answers nothing, until resume(): calls to it
    // wait (for as long as their callers let them) as on a desktop whose
    // tray process is stuck. Returns once the watcher's thread stands still.
    void hang() {
        std::unique_lock lock(mutex_);
        hung_ = true;
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer self) {
                auto& watcher = *static_cast<StandInWatcher*>(self);
                std::unique_lock lock(watcher.mutex_);
                watcher.standing_still_ = true;
                watcher.changed_.notify_all();
                watcher.changed_.wait(lock, [&] { return !watcher.hung_; });
                watcher.standing_still_ = false;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
        changed_.wait(lock, [&] { return standing_still_; });
    }

    void resume() {
        {
            std::lock_guard lock(mutex_);
            hung_ = false;
        }
        changed_.notify_all();
    }

private:
    void change_hosts(int change, const char* signal) {
        {
            std::lock_guard lock(mutex_);
            hosts_ += change;
        }
        g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      signal, nullptr, nullptr);
    }

    void run(std::promise<bool>& ready) {
        GMainContext* context = g_main_context_new();
        context_ = context;
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        guint registration = 0;
        bool owned = false;
        if (connection) {
            static const GDBusInterfaceVTable vtable = {
                .method_call =
                    [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
                        static_cast<StandInWatcher*>(self)->answer(sender, method, args, invocation);
                    },
                .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer self) -> GVariant* {
                    auto& watcher = *static_cast<StandInWatcher*>(self);
                    std::string_view property = name;
                    std::lock_guard lock(watcher.mutex_);
                    if (property == "IsStatusNotifierHostRegistered") {
                        ++watcher.host_queries_;
                        return g_variant_new_boolean(watcher.hosts_ > 0);
                    }
                    if (property == "ProtocolVersion") return g_variant_new_int32(0);
                    std::vector<const char*> services;
                    for (const auto& entry : watcher.registrations_) services.push_back(entry.service.c_str());
                    return g_variant_new_strv(services.data(), static_cast<gssize>(services.size()));
                },
                .set_property = nullptr,
                .padding = {},
            };
            registration = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
            if (reply) {
                guint32 outcome = 0;
                g_variant_get(reply, "(u)", &outcome);
                owned = outcome == 1;
                g_variant_unref(reply);
            }
        }
        if (owned) {
            connection_ = connection;
            loop_ = g_main_loop_new(context, FALSE);
        }
        ready.set_value(owned);
        if (loop_) g_main_loop_run(loop_);

        if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (loop_) g_main_loop_unref(loop_);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void answer(const char* sender, std::string_view method, GVariant* args, GDBusMethodInvocation* invocation) {
        if (method != "RegisterStatusNotifierItem") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (refuse_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "registrations are closed");
            return;
        }
        const char* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        // Hosts accept an object path too and then take the sender's name.
        std::string name = service[0] == '/' ? std::string(sender) + service : service;
        {
            std::lock_guard lock(mutex_);
            registrations_.push_back({sender, name});
        }
        g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static constexpr const char* WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

    const std::string address_;
    const bool refuse_;
    bool ok_ = false;
    GDBusConnection* connection_ = nullptr;  // set before the loop runs
    GMainContext* context_ = nullptr;        // set before the constructor returns
    GMainLoop* loop_ = nullptr;              // set before the constructor returns
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;          // hung_ or standing_still_ changed
    std::vector<Registration> registrations_;  // guarded by mutex_
    int hosts_ = 1;                            // guarded by mutex_
    int host_queries_ = 0;                     // guarded by mutex_
    bool hung_ = false;                        // guarded by mutex_
    bool standing_still_ = false;              // guarded by mutex_
};

// What a test of the real program's tray needs: a private bus, the stand-in
// watcher on it, and a connection of the test's own to call the tray with.
struct TrayBus {
    explicit TrayBus(const std::string& daemon) : bus(daemon), watcher(bus.address()), client(bus.address()) {}

    TrayBus(const TrayBus&) = delete;
    TrayBus& operator=(const TrayBus&) = delete;

    // Whether all three came up; if not, which did not.
    ::testing::AssertionResult ready() const {
        if (bus.address().empty()) return ::testing::AssertionFailure() << "the session bus did not start";
        if (!watcher.ok()) return ::testing::AssertionFailure() << "the stand-in watcher did not start";
        if (!client.connected()) return ::testing::AssertionFailure() << client.error();
        return ::testing::AssertionSuccess();
    }

    SessionBus bus;
    StandInWatcher watcher;
    BusClient client;
};

// Clicks the top-level menu item with this label in the tray item's menu,
// as a host finds and clicks it, with the X server time of the click.
inline std::expected<void, std::string> choose_menu_item(BusClient& client, const std::string& item,
                                                         std::string_view label, std::uint32_t timestamp = 0) {
    auto [layout, error] = client.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                       "(u(ia{sv}av))");
    if (!layout) return std::unexpected(error);
    VariantPtr root{g_variant_get_child_value(layout.get(), 1)};
    GVariantIter* children = nullptr;
    g_variant_get(root.get(), "(ia{sv}av)", nullptr, nullptr, &children);
    std::optional<gint32> id;
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        gint32 child_id = 0;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &child_id, &properties, nullptr);
        const char* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text) && std::string_view(text) == label) id = child_id;
        g_variant_unref(properties);
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    if (!id) return std::unexpected("no menu item " + std::string(label));
    (void)client.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), timestamp));
    return {};
}

}  // namespace prismdeck::testing
