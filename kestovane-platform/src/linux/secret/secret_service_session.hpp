// One keyring operation's connection to the Secret Service (internal to the Secret Service
// back end): a bus connection of its own on a main context of its own, under a time limit,
// and owning wrappers for the GLib objects it hands out.
#pragma once

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kestovane_platform/data_protection.hpp"

namespace kestovane_platform::data_protection::secret_service {

namespace fs = std::filesystem;

constexpr const char* kBusName = "org.freedesktop.secrets";

inline std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Owning wrappers for the GLib objects used here.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* q) : p(q) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

struct GErrorPtr {
  GError* e = nullptr;
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

struct HashTablePtr {
  GHashTable* t = nullptr;
  explicit HashTablePtr(GHashTable* h) : t(h) {}
  HashTablePtr(const HashTablePtr&) = delete;
  HashTablePtr& operator=(const HashTablePtr&) = delete;
  ~HashTablePtr() {
    if (t) g_hash_table_unref(t);
  }
};

// Cancels the operation's calls when the time limit has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, limit_, [this] { return done_; }))
        g_cancellable_cancel(cancellable_.get());
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  GObjectPtr<GCancellable> cancellable_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// The session bus's address, never an autolaunch one: a missing bus is no reason to start one.
inline std::optional<std::string> bus_address(const SecretServiceOptions& options) {
  if (!options.bus_address.empty()) return options.bus_address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env)
    return std::string(env);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const fs::path socket = fs::path(runtime) / "bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// One operation's connection to the bus, on a main context of its own that is the thread's
// default while the operation runs (libsecret's calls and prompts dispatch there).
class Session {
 public:
  explicit Session(std::chrono::milliseconds limit) : deadline_(limit) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
  }
  ~Session() {
    service_.reset();
    if (connection_) {
      // Closing without waiting: a bus that stopped answering must not hold us here.
      g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
      g_object_unref(connection_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  enum class Connected { Yes, NoBus };

  std::expected<Connected, std::string> connect(const SecretServiceOptions& options) {
    const auto address = bus_address(options);
    if (!address) return Connected::NoBus;
    GErrorPtr error;
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable(), error.out());
    if (!connection_) {
      if (deadline_.expired()) return std::unexpected(timeout_text());
      // A bus address that leads nowhere (a stale variable, a session that ended) is no bus.
      return Connected::NoBus;
    }
    return Connected::Yes;
  }

  std::expected<bool, std::string> service_present() {
    auto has_owner = call_bus("NameHasOwner", g_variant_new("(s)", kBusName), "(b)");
    if (!has_owner) return std::unexpected(has_owner.error());
    gboolean owned = FALSE;
    g_variant_get(has_owner->get(), "(b)", &owned);
    if (owned) return true;
    auto activatable = call_bus("ListActivatableNames", nullptr, "(as)");
    if (!activatable) return std::unexpected(activatable.error());
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    bool found = false;
    g_variant_get(activatable->get(), "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (std::string_view(name) == kBusName) found = true;
    }
    g_variant_iter_free(iter);
    return found;
  }

  std::expected<SecretService*, std::string> service() {
    if (service_.get()) return service_.get();
    // The proxy is made on our connection and left uninitialised: libsecret's initialisation
    // insists on the process's shared session bus. It fills in the service's name and path
    // itself, and its calls need no more than those and the connection.
    auto* s = static_cast<SecretService*>(g_object_new(SECRET_TYPE_SERVICE, "g-flags",
                                                       G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START,
                                                       "g-connection", connection_, nullptr));
    if (!s)
      return std::unexpected(std::string("the keyring (Secret Service) proxy could not be made"));
    service_.reset(s);
    return s;
  }

  GCancellable* cancellable() const { return deadline_.cancellable(); }
  bool expired() const { return deadline_.expired(); }

  // The Secret Service item properties at `path`: (locked, attributes), or nullopt when the
  // service has no item there.
  std::expected<std::optional<std::pair<bool, std::map<std::string, std::string>>>, std::string>
  item_properties(const std::string& path) {
    if (!g_variant_is_object_path(path.c_str())) return std::nullopt;
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kBusName, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.freedesktop.Secret.Item"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable(), error.out());
    if (!reply) {
      if (deadline_.expired()) return std::unexpected(timeout_text());
      // An object that is not there (the item deleted, or never made by this service).
      return std::nullopt;
    }
    VariantPtr owned(reply);
    GVariant* props = g_variant_get_child_value(reply, 0);
    VariantPtr owned_props(props);
    gboolean locked = TRUE;
    const bool has_locked = g_variant_lookup(props, "Locked", "b", &locked);
    GVariant* attributes = g_variant_lookup_value(props, "Attributes", G_VARIANT_TYPE("a{ss}"));
    if (!has_locked || !attributes) {
      if (attributes) g_variant_unref(attributes);
      return std::nullopt;
    }
    VariantPtr owned_attributes(attributes);
    std::map<std::string, std::string> out;
    GVariantIter iter;
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    g_variant_iter_init(&iter, attributes);
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out.emplace(k, v);
    return std::make_pair(locked != FALSE, std::move(out));
  }

  std::string timeout_text() const {
    return "the keyring (Secret Service) did not answer within " + seconds_text(deadline_.limit());
  }

  std::string failure_text(const GError* error) const {
    if (deadline_.expired()) return timeout_text();
    return std::string("the keyring (Secret Service) refused: ") +
           (error && error->message ? error->message : "unknown error");
  }

 private:
  struct VariantPtr {
    GVariant* v = nullptr;
    explicit VariantPtr(GVariant* x) : v(x) {}
    VariantPtr(VariantPtr&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
    VariantPtr(const VariantPtr&) = delete;
    ~VariantPtr() {
      if (v) g_variant_unref(v);
    }
    GVariant* get() const { return v; }
  };

  std::expected<VariantPtr, std::string> call_bus(const char* method, GVariant* args,
                                                  const char* reply_type) {
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, cancellable(),
        error.out());
    if (!reply) {
      if (deadline_.expired()) return std::unexpected(timeout_text());
      return std::unexpected(std::string("the session bus refused: ") + error.e->message);
    }
    return VariantPtr(reply);
  }

  struct ServicePtr {
    SecretService* s = nullptr;
    ~ServicePtr() { reset(); }
    void reset(SecretService* n = nullptr) {
      if (s) g_object_unref(s);
      s = n;
    }
    SecretService* get() const { return s; }
  };

  Deadline deadline_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  ServicePtr service_;
};

}  // namespace kestovane_platform::data_protection::secret_service
