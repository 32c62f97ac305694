#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/deleter.hpp"

namespace prismdeck::platform {
namespace {

using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<g_variant_unref>>;

constexpr const char* APPLICATION_INTERFACE = "org.freedesktop.Application";
// The answer of an instance that is on its way out.
constexpr const char* QUITTING_ERROR = "io.github.prismdeck.Prismdeck.Error.Quitting";
// Long enough for an instance busy with a frame or a save; a wedged one
// leaves the second launch saying so rather than waiting for ever.
constexpr int ACTIVATE_TIMEOUT_MS = 10'000;

constexpr const char* APPLICATION_XML = R"xml(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)xml";

std::string describe(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

struct Reply {
    VariantPtr value;  // null on failure
    ErrorPtr error;    // why, then
};

// A blocking call; `args` is consumed.
Reply call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
           const char* method, GVariant* args, const GVariantType* reply_type, int timeout_ms = -1) {
    GError* raw = nullptr;
    VariantPtr value{g_dbus_connection_call_sync(bus, destination, path, interface, method, args, reply_type,
                                                 G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw)};
    return {std::move(value), ErrorPtr{raw}};
}

// The bus itself: RequestName, ReleaseName.
Reply call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
    return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
                G_VARIANT_TYPE("(u)"));
}

// Gives the name back, or leaves its queue.
void release_name(GDBusConnection* bus) { call_bus(bus, "ReleaseName", g_variant_new("(s)", APPLICATION_ID)); }

// The launch's own token, as launchers hand it to the program they start.
GVariant* platform_data() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(&builder, "{sv}", "activation-token", g_variant_new_string(token));
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
        g_variant_builder_add(&builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    return g_variant_builder_end(&builder);
}

}  // namespace

std::optional<std::uint32_t> startup_time(std::string_view startup_id) {
    const auto at = startup_id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = startup_id.substr(at + 5);
    std::uint32_t time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return time;
}

// The owner's side: org.freedesktop.Application served on a GLib context and
// thread of its own, so that a second launch is answered whatever the window
// and the tray are doing; and, bus or not, the lock file held open.
struct Instance::Service {
    ~Service() {
        if (loop) {
            // Given back before the process ends, so that a launch waiting
            // for it (see wait_for_name) goes on at once.
            release_name(bus);
            g_main_context_invoke(context, [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop);
            thread.join();
            g_main_loop_unref(loop);
        }
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (node) g_dbus_node_info_unref(node);
        if (context) g_main_context_unref(context);
        if (bus) g_object_unref(bus);
        if (lock_fd >= 0) ::close(lock_fd);
    }

    // False when this instance is quitting.
    bool activate(GVariant* data) {
        std::uint32_t time = 0;
        const char* id = nullptr;
        if (g_variant_lookup(data, "desktop-startup-id", "&s", &id) && id) time = startup_time(id).value_or(0);
        std::lock_guard lock(mutex);
        if (ending) return false;
        if (handler) return handler(time);
        pending = time;
        return true;
    }

    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;  // set once the name is ours
    guint registration = 0;
    std::thread thread;
    int lock_fd = -1;  // the claim that holds with a bus or without

    std::mutex mutex;
    ActivateHandler handler;                // guarded by mutex
    std::optional<std::uint32_t> pending;  // guarded by mutex: a request before there was a handler
    bool ending = false;                   // guarded by mutex
};

Instance::Instance(std::unique_ptr<Service> service) : service_(std::move(service)) {}
Instance::~Instance() = default;
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;

void Instance::on_activate(ActivateHandler handler) {
    std::lock_guard lock(service_->mutex);
    service_->handler = std::move(handler);
    if (service_->handler && service_->pending) service_->handler(*std::exchange(service_->pending, std::nullopt));
}

void Instance::quitting() {
    std::lock_guard lock(service_->mutex);
    service_->ending = true;
    service_->handler = nullptr;
}

namespace {

enum class Lock { Taken, Held, Unusable };

// The lock file, taken into `service` once no other process holds it, or
// once `patience` has passed. A lock that cannot be had for another reason
// keeps nobody out, and says so.
Lock take_lock(Instance::Service& service, const std::filesystem::path& lock_file,
               std::chrono::milliseconds patience = {}) {
    // The data folder may not exist yet (a first start): private, as the
    // base-directory convention has it.
    std::error_code ignored;
    std::filesystem::create_directories(lock_file.parent_path().parent_path(), ignored);
    ::mkdir(lock_file.parent_path().c_str(), 0700);
    if (service.lock_fd < 0) service.lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (service.lock_fd < 0) {
        std::fprintf(stderr, "%s: %s; a second Prismdeck would not be kept out\n", lock_file.c_str(),
                     std::strerror(errno));
        return Lock::Unusable;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (::flock(service.lock_fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            std::fprintf(stderr, "%s: %s; a second Prismdeck would not be kept out\n", lock_file.c_str(),
                         std::strerror(errno));
            return Lock::Unusable;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Lock::Held;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// How long a launch that was handed the name waits for the owner that gave
// it up to let go of the lock file too: it does so just after, unless its
// end has hung.
constexpr auto LOCK_HANDOVER = std::chrono::seconds(5);

std::variant<Instance, AlreadyRunning> claim_with_lock(const std::filesystem::path& lock_file) {
    auto service = std::make_unique<Instance::Service>();
    if (take_lock(*service, lock_file) == Lock::Held) return AlreadyRunning{false, {}};
    return Instance(std::move(service));
}

// RequestName's answers.
constexpr guint32 PRIMARY_OWNER = 1;
constexpr guint32 IN_QUEUE = 2;
constexpr guint32 ALREADY_OWNER = 4;

// The name owned: requests are served from now on, on the service's thread.
Instance serve(std::unique_ptr<Instance::Service> service) {
    service->loop = g_main_loop_new(service->context, FALSE);
    service->thread = std::thread([loop = service->loop, context = service->context] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return Instance(std::move(service));
}

// In the queue for the name of an owner that is quitting: the bus hands it
// over the moment that one gives it back or ends, which is when its last
// save is on disk and its MIDI client closed. Waiting here, rather than
// owning a second name or starting beside it, keeps the two from ever
// writing the same presets or showing two "Prismdeck" clients. True once
// the name is ours; false when another launch, queued first, got it.
std::expected<bool, std::string> wait_for_name(GDBusConnection* bus) {
    const std::unique_ptr<GMainContext, Deleter<g_main_context_unref>> context{g_main_context_new()};
    g_main_context_push_thread_default(context.get());
    struct Watch {
        std::string self;
        bool acquired = false;
        bool taken = false;  // by another
    } watch{g_dbus_connection_get_unique_name(bus)};
    // Before the request, so that the hand-over cannot come in between.
    const guint acquired = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", "/org/freedesktop/DBus",
        APPLICATION_ID, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer w) {
            static_cast<Watch*>(w)->acquired = true;
        },
        &watch, nullptr);
    const guint changed = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        APPLICATION_ID, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer w) {
            const gchar* owner = nullptr;
            g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &owner);
            auto& watch = *static_cast<Watch*>(w);
            if (owner && *owner && watch.self != owner) watch.taken = true;
        },
        &watch, nullptr);
    const Reply reply = call_bus(bus, "RequestName", g_variant_new("(su)", APPLICATION_ID, 0u /* queue */));
    std::expected<bool, std::string> outcome = true;
    guint32 answer = 0;
    if (reply.value) g_variant_get(reply.value.get(), "(u)", &answer);
    if (!reply.value) {
        outcome = std::unexpected(describe(reply.error.get()));
    } else if (answer == IN_QUEUE) {
        bool timed_out = false;
        const std::unique_ptr<GSource, Deleter<g_source_unref>> timeout{g_timeout_source_new(QUITTING_WAIT_MS)};
        g_source_set_callback(
            timeout.get(),
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timeout.get(), context.get());
        while (!watch.acquired && !watch.taken && !timed_out) g_main_context_iteration(context.get(), TRUE);
        g_source_destroy(timeout.get());
        if (!watch.acquired) {
            // Out of the queue again, so that the name never comes to a
            // process that has given up on it.
            release_name(bus);
            if (watch.taken)
                outcome = false;
            else
                outcome =
                    std::unexpected("it was still quitting after " + std::to_string(QUITTING_WAIT_MS / 1000) + " s");
        }
    } else if (answer != PRIMARY_OWNER && answer != ALREADY_OWNER) {
        outcome = std::unexpected("the bus did not give the name (" + std::to_string(answer) + ")");
    }
    g_dbus_connection_signal_unsubscribe(bus, acquired);
    g_dbus_connection_signal_unsubscribe(bus, changed);
    g_main_context_pop_thread_default(context.get());
    return outcome;
}

}  // namespace

std::variant<Instance, AlreadyRunning> claim_instance(const std::filesystem::path& lock_file) {
    // No bus, for whatever reason: the lock file does the job. With one it
    // is taken too, so that an instance started without a bus and one
    // started with it keep each other out.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return claim_with_lock(lock_file);
    // The shared connection would otherwise end the process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    auto service = std::make_unique<Instance::Service>();
    service->bus = bus;
    service->node = g_dbus_node_info_new_for_xml(APPLICATION_XML, nullptr);
    service->context = g_main_context_new();
    static const GDBusInterfaceVTable vtable = {
        .method_call =
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
               GDBusMethodInvocation* invocation, gpointer self) {
                // Prismdeck opens no files and has no actions: Open and
                // ActivateAction too are someone asking for the window.
                (void)method;
                VariantPtr data{g_variant_get_child_value(args, g_variant_n_children(args) - 1)};
                if (static_cast<Instance::Service*>(self)->activate(data.get()))
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                else
                    g_dbus_method_invocation_return_dbus_error(invocation, QUITTING_ERROR, "Prismdeck is quitting");
            },
        .get_property = nullptr,
        .set_property = nullptr,
        .padding = {},
    };
    // The object is there before the name is: whoever sees the name can call it.
    GError* raw = nullptr;
    g_main_context_push_thread_default(service->context);
    service->registration = g_dbus_connection_register_object(bus, APPLICATION_PATH, service->node->interfaces[0],
                                                              &vtable, service.get(), nullptr, &raw);
    g_main_context_pop_thread_default(service->context);
    const ErrorPtr error{raw};
    if (service->registration == 0) {
        std::fprintf(stderr, "%s: %s\n", APPLICATION_PATH, describe(error.get()).c_str());
        return claim_with_lock(lock_file);
    }

    // A few times at most: an owner that was ending as we asked it leaves
    // the name free for the next try, and a launch queued before this one
    // may take it from one that quit.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const Reply reply =
            call_bus(bus, "RequestName", g_variant_new("(su)", APPLICATION_ID, 4u /* do not queue */));
        if (!reply.value) {
            std::fprintf(stderr, "%s: %s\n", APPLICATION_ID, describe(reply.error.get()).c_str());
            return claim_with_lock(lock_file);
        }
        guint32 outcome = 0;
        g_variant_get(reply.value.get(), "(u)", &outcome);
        if (outcome == PRIMARY_OWNER || outcome == ALREADY_OWNER) {
            // Nobody on the bus: one started without a bus may still run.
            if (take_lock(*service, lock_file) == Lock::Held) {
                release_name(bus);
                return AlreadyRunning{false, {}};
            }
            return serve(std::move(service));
        }

        // Taken: the other one shows its window, as a user's action asks.
        const Reply answer = call(bus, APPLICATION_ID, APPLICATION_PATH, APPLICATION_INTERFACE, "Activate",
                                  g_variant_new("(@a{sv})", platform_data()), nullptr, ACTIVATE_TIMEOUT_MS);
        if (answer.value) return AlreadyRunning{true, {}};
        GError* error = answer.error.get();
        if (g_dbus_error_is_remote_error(error)) {
            std::unique_ptr<gchar, Deleter<g_free>> name{g_dbus_error_get_remote_error(error)};
            if (std::string_view(name.get()) == QUITTING_ERROR) {
                const auto waited = wait_for_name(bus);
                if (!waited) return AlreadyRunning{false, waited.error()};
                if (*waited) {
                    if (take_lock(*service, lock_file, LOCK_HANDOVER) == Lock::Held)
                        return AlreadyRunning{false, "the one quitting did not let go of " + lock_file.string()};
                    return serve(std::move(service));
                }
                continue;  // the new owner is asked
            }
        }
        const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        if (!gone) return AlreadyRunning{false, "it did not answer: " + describe(error)};
    }
    return AlreadyRunning{false, "the name kept changing hands"};
}

}  // namespace prismdeck::platform
