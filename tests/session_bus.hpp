// Test support for the tray: child processes, a private session bus, and a
// stand-in for the desktop's StatusNotifierWatcher.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace prismdeck::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or the time is up; the generous limit only
// matters when something is broken.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

inline std::optional<std::filesystem::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return std::nullopt;
}

// A child process with its standard output and error on pipes. It is killed
// when the handle goes, and with the test process if that dies first.
class Child {
public:
    // `env` changes the inherited environment: a value sets, none removes.
    Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text = *entry;
            if (!env.contains(std::string(text.substr(0, text.find('='))))) environment.emplace_back(text);
        }
        for (const auto& [name, value] : env) {
            if (value) environment.push_back(name + "=" + *value);
        }
        // Everything the child needs is prepared before fork: after it only
        // async-signal-safe calls are allowed in a threaded process.
        std::vector<char*> args, envp;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // One line of standard output without its newline; none at the end of
    // the output or when the time is up.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char c;
            if (read(out_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }

    // The raw wait status once the child has ended; none when the time is up.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
        eventually(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        return status_;
    }

    // All of standard error; call after the child ended.
    std::string error_output() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<int> status_;
};

// A private dbus-daemon, so tests neither need nor disturb the desktop's.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& daemon)
        : daemon_({daemon.string(), "--session", "--nofork", "--print-address=1"}) {
        address_ = daemon_.read_line().value_or("");
    }

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    Child daemon_;
    std::string address_;
};

template <auto F>
struct GDeleter {
    void operator()(auto* p) const noexcept { F(p); }
};
using ErrorPtr = std::unique_ptr<GError, GDeleter<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, GDeleter<g_variant_unref>>;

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
// on a thread of its own, and records who registers. Dropping it closes the
// connection, so its name goes as when the desktop's tray is turned off.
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
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

    bool ok() const { return ok_; }

    std::vector<Registration> registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

private:
    void run(std::promise<bool>& ready) {
        GMainContext* context = g_main_context_new();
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
                    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                    if (property == "ProtocolVersion") return g_variant_new_int32(0);
                    std::vector<const char*> services;
                    std::lock_guard lock(watcher.mutex_);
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
  </interface>
</node>)xml";

    const std::string address_;
    const bool refuse_;
    bool ok_ = false;
    GDBusConnection* connection_ = nullptr;  // set before the loop runs
    GMainLoop* loop_ = nullptr;              // set before the constructor returns
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;  // guarded by mutex_
};

}  // namespace prismdeck::testing
