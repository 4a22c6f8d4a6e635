// The sealing key in the user's Secret Service, through libsecret.
//
// Every keyring operation runs on a thread of its own, with a connection of its own on a
// private main context: nothing of libsecret's process-wide state (the shared service, the
// session bus singleton) is used, so no call meets a main loop that someone else runs, the
// caller waits no longer than the time limit, and a test can point each instance at a bus of
// its own.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "data_protection_sealing.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_platform/data_protection.hpp"

namespace kestovane_platform::data_protection {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kApplication = "com.kestovane.KestovaneClient";
constexpr const char* kPurpose = "settings-sealing-key";

const SecretSchema* schema() {
  static const SecretSchema s = {kSecretServiceSchema,
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"settings", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::string seconds_text(std::chrono::milliseconds limit) {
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
std::optional<std::string> bus_address(const SecretServiceOptions& options) {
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

using Attributes = std::map<std::string, std::string>;

Attributes exact_attributes(const fs::path& settings_file) {
  Attributes a;
  for (auto& [k, v] : secret_service_item_attributes(settings_file)) a.emplace(k, v);
  a.emplace("xdg:schema", kSecretServiceSchema);
  return a;
}

// Our attributes without the schema name, which libsecret adds itself.
HashTablePtr query_attributes(const fs::path& settings_file) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (auto& [k, v] : secret_service_item_attributes(settings_file))
    g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
  return HashTablePtr(t);
}

Attributes attributes_of(SecretItem* item) {
  Attributes a;
  GHashTable* t = secret_item_get_attributes(item);
  if (!t) return a;
  GHashTableIter it;
  gpointer k = nullptr;
  gpointer v = nullptr;
  g_hash_table_iter_init(&it, t);
  while (g_hash_table_iter_next(&it, &k, &v))
    a.emplace(static_cast<const char*>(k), static_cast<const char*>(v));
  g_hash_table_unref(t);
  return a;
}

constexpr const char* kLockedText =
    "the keyring (Secret Service) is locked; unlock it (your login keyring) and try again";

struct Lookup {
  bool found = false;
};

// Finds our item and reads its key. Only an item with exactly our attributes is ours; one
// that is locked (its unlock prompt dismissed or failed) fails the lookup.
std::expected<Lookup, std::string> find_key(Session& session, const fs::path& settings_file,
                                            detail::Key& key) {
  auto service = session.service();
  if (!service) return std::unexpected(service.error());
  const auto query = query_attributes(settings_file);
  const Attributes wanted = exact_attributes(settings_file);
  GErrorPtr error;
  GList* items = secret_service_search_sync(
      *service, schema(), query.t,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      session.cancellable(), error.out());
  if (error.e) return std::unexpected(session.failure_text(error.e));
  // The oldest first, so that two items (two starts racing) always resolve to the same one.
  std::vector<SecretItem*> ours;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (attributes_of(item) == wanted) ours.push_back(item);
  }
  std::stable_sort(ours.begin(), ours.end(), [](SecretItem* a, SecretItem* b) {
    return secret_item_get_created(a) < secret_item_get_created(b);
  });
  std::expected<Lookup, std::string> result = Lookup{};
  bool locked = false;
  bool damaged = false;
  for (SecretItem* item : ours) {
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      locked = true;
      continue;
    }
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    auto decoded = kestovane_base::digest::base64_decode(std::string_view(text, length));
    secret_value_unref(value);
    if (!decoded || decoded->size() != detail::kKeySize) {
      if (decoded) sodium_memzero(decoded->data(), decoded->size());
      damaged = true;
      continue;
    }
    std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
    sodium_memzero(decoded->data(), decoded->size());
    result = Lookup{true};
    break;
  }
  g_list_free_full(items, g_object_unref);
  if (result && !result->found) {
    if (session.expired()) return std::unexpected(session.timeout_text());
    if (locked) return std::unexpected(std::string(kLockedText));
    if (damaged)
      return std::unexpected(std::string("the keyring's item \"") + kSecretServiceLabel +
                             "\" does not hold a key of this client");
  }
  return result;
}

// A new item in the default collection. Never one that replaces: the service would replace any
// item whose attributes include ours, someone else's among them.
std::expected<void, std::string> store_key(Session& session, const fs::path& settings_file,
                                           const detail::Key& key) {
  auto service = session.service();
  if (!service) return std::unexpected(service.error());
  GErrorPtr error;
  gchar* path = secret_service_read_alias_dbus_path_sync(*service, "default", session.cancellable(),
                                                         error.out());
  if (!path) {
    if (error.e) return std::unexpected(session.failure_text(error.e));
    return std::unexpected(std::string("the keyring (Secret Service) has no default collection"));
  }
  const std::string collection = path;
  g_free(path);
  // Unlocking what is unlocked costs nothing; a locked collection prompts here.
  const gchar* paths[] = {collection.c_str(), nullptr};
  gchar** unlocked = nullptr;
  GErrorPtr unlock_error;
  (void)secret_service_unlock_dbus_paths_sync(*service, paths, session.cancellable(), &unlocked,
                                              unlock_error.out());
  const bool is_unlocked = unlocked && unlocked[0] && collection == unlocked[0];
  g_strfreev(unlocked);
  if (unlock_error.e) return std::unexpected(session.failure_text(unlock_error.e));
  if (!is_unlocked) {
    if (session.expired()) return std::unexpected(session.timeout_text());
    return std::unexpected(std::string(kLockedText));
  }

  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : exact_attributes(settings_file))
    g_variant_builder_add(&attributes, "{ss}", k.c_str(), v.c_str());
  GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(kSecretServiceLabel)));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&attributes)));

  std::string text = kestovane_base::digest::base64_encode(std::span(key.bytes));
  SecretValue* value =
      secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
  sodium_memzero(text.data(), text.size());
  GErrorPtr create_error;
  gchar* item = secret_service_create_item_dbus_path_sync(
      *service, collection.c_str(), properties, value, SECRET_ITEM_CREATE_NONE,
      session.cancellable(), create_error.out());
  secret_value_unref(value);
  g_hash_table_unref(properties);
  if (!item) return std::unexpected(session.failure_text(create_error.e));
  g_free(item);
  return {};
}

// Takes the key from the keyring, or puts `seed` there (or a new key) when `create` is set and
// the keyring has none; what the keyring then holds is read back and used.
std::expected<bool, std::string> keyring_key(Session& session, const fs::path& settings_file,
                                             detail::Key& key, bool create,
                                             const detail::Key* seed) {
  auto found = find_key(session, settings_file, key);
  if (!found) return std::unexpected(found.error());
  if (found->found || !create) return found->found;
  detail::Key fresh;
  if (seed) {
    fresh.bytes = seed->bytes;
  } else {
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  }
  if (auto stored = store_key(session, settings_file, fresh); !stored)
    return std::unexpected(stored.error());
  auto again = find_key(session, settings_file, key);
  if (!again) return std::unexpected(again.error());
  if (!again->found)
    return std::unexpected(std::string("the keyring (Secret Service) did not keep the key"));
  return true;
}

// The key file's key, when there is a usable key file.
bool read_file_key(const fs::path& key_file, detail::Key& key) {
  bool missing = false;
  return detail::read_key(key_file, key, missing).has_value();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> secret_service_item_attributes(
    const fs::path& settings_file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(settings_file, ec);
  if (ec) absolute = settings_file;
  return {{"application", kApplication},
          {"purpose", kPurpose},
          {"settings", absolute.lexically_normal().string()}};
}

std::expected<bool, std::string> secret_service_available(const SecretServiceOptions& options) {
  Session session(options.time_limit);
  auto connected = session.connect(options);
  if (!connected) return std::unexpected(connected.error());
  if (*connected == Session::Connected::NoBus) return false;
  return session.service_present();
}

struct SecretServiceProtection::Impl {
  fs::path settings_file;
  fs::path key_file;
  SecretServiceOptions options;
  std::mutex mutex;
  bool cached = false;
  detail::Key key;

  // Reads the keyring's key into `key` (creating the item from `seed`, or a new key, when
  // `create` is set). It runs on a thread of its own and is waited for at most the time limit:
  // the cancellation that the limit triggers ends most calls, but a keyring that waits on its
  // own prompter keeps libsecret waiting too, and that thread then ends whenever it does.
  std::expected<bool, std::string> fetch(bool create, const detail::Key* seed) {
    struct Shared {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::expected<bool, std::string> found = false;
      detail::Key key;
      detail::Key seed;
    };
    auto shared = std::make_shared<Shared>();
    if (seed) shared->seed.bytes = seed->bytes;
    std::thread([shared, options = options, settings = settings_file, create,
                 has_seed = seed != nullptr] {
      std::expected<bool, std::string> found = [&]() -> std::expected<bool, std::string> {
        Session session(options.time_limit);
        auto connected = session.connect(options);
        if (!connected) return std::unexpected(connected.error());
        if (*connected == Session::Connected::NoBus)
          return std::unexpected(
              std::string("the keyring (Secret Service) is out of reach: no session bus"));
        return keyring_key(session, settings, shared->key, create,
                           has_seed ? &shared->seed : nullptr);
      }();
      std::lock_guard lock(shared->m);
      shared->found = std::move(found);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_for(lock, options.time_limit, [&] { return shared->done; }))
      return std::unexpected("the keyring (Secret Service) did not answer within " +
                             seconds_text(options.time_limit));
    if (shared->found && *shared->found) key.bytes = shared->key.bytes;
    return shared->found;
  }

  void remove_key_file_if_held() {
    detail::Key file_key;
    if (read_file_key(key_file, file_key) && file_key == key) {
      std::error_code ec;
      fs::remove(key_file, ec);
    }
  }
};

SecretServiceProtection::SecretServiceProtection(fs::path settings_file, fs::path key_file,
                                                 SecretServiceOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings_file = std::move(settings_file);
  impl_->key_file = std::move(key_file);
  impl_->options = std::move(options);
}

SecretServiceProtection::~SecretServiceProtection() = default;

std::expected<Bytes, std::string> SecretServiceProtection::protect(
    std::span<const std::uint8_t> secret) {
  if (auto ok = detail::ensure_sodium(); !ok) return std::unexpected(ok.error());
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  if (!d.cached) {
    // A key file of an earlier run becomes the keyring's key, so that what it sealed still
    // opens; the file goes once a sealed value has opened with the keyring's copy.
    detail::Key file_key;
    const bool have_file_key = read_file_key(d.key_file, file_key);
    auto got = d.fetch(true, have_file_key ? &file_key : nullptr);
    if (!got) return std::unexpected(got.error());
    d.cached = true;
  }
  return detail::seal(d.key, secret);
}

std::expected<Bytes, std::string> SecretServiceProtection::unprotect(
    std::span<const std::uint8_t> sealed) {
  if (auto ok = detail::ensure_sodium(); !ok) return std::unexpected(ok.error());
  if (!detail::sealed_form_ok(sealed)) return std::unexpected(std::string(detail::kDamagedText));
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  bool in_keyring = d.cached;
  if (!d.cached) {
    auto got = d.fetch(false, nullptr);
    if (!got) return std::unexpected(got.error());
    in_keyring = *got;
    d.cached = in_keyring;
  }
  if (in_keyring) {
    if (auto opened = detail::open(d.key, sealed)) {
      d.remove_key_file_if_held();
      return opened;
    }
  }

  detail::Key file_key;
  bool missing = false;
  if (auto read = detail::read_key(d.key_file, file_key, missing); !read) {
    if (in_keyring || missing) return std::unexpected(std::string(detail::kNotOursText));
    return std::unexpected(read.error());
  }
  auto opened = detail::open(file_key, sealed);
  if (!opened) return opened;
  // Sealed while no keyring was there: the next save seals it under the keyring's key.
  if (in_keyring) return opened;

  // The key file of an earlier run: into the keyring, read back, and the value opened with the
  // keyring's copy before the file goes.
  auto moved = d.fetch(true, &file_key);
  if (!moved) return std::unexpected(moved.error());
  d.cached = true;
  auto again = detail::open(d.key, sealed);
  if (!again) return again;
  d.remove_key_file_if_held();
  return again;
}

UserDataProtection::UserDataProtection(fs::path settings_file, SecretServiceOptions options,
                                       std::function<void(const fs::path&)> on_key_file)
    : settings_file_(std::move(settings_file)),
      options_(std::move(options)),
      on_key_file_(std::move(on_key_file)) {}

std::optional<UserDataProtection::Choice> UserDataProtection::choice() const {
  std::lock_guard lock(mutex_);
  return choice_;
}

std::expected<DataProtection*, std::string> UserDataProtection::backend() {
  std::lock_guard lock(mutex_);
  if (backend_) return backend_.get();
  auto available = secret_service_available(options_);
  if (!available) return std::unexpected(available.error());
  const fs::path key_file = key_file_for(settings_file_);
  if (*available) {
    choice_ = Choice::SecretService;
    backend_ = std::make_unique<SecretServiceProtection>(settings_file_, key_file, options_);
  } else {
    choice_ = Choice::KeyFile;
    backend_ = std::make_unique<SodiumKeyFileProtection>(key_file);
    if (on_key_file_) on_key_file_(key_file);
  }
  return backend_.get();
}

std::expected<Bytes, std::string> UserDataProtection::protect(
    std::span<const std::uint8_t> secret) {
  auto b = backend();
  if (!b) return std::unexpected(b.error());
  return (*b)->protect(secret);
}

std::expected<Bytes, std::string> UserDataProtection::unprotect(
    std::span<const std::uint8_t> sealed) {
  auto b = backend();
  if (!b) return std::unexpected(b.error());
  return (*b)->unprotect(sealed);
}

}  // namespace kestovane_platform::data_protection
