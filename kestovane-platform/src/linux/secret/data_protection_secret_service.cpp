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
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "data_protection_sealing.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_platform/data_protection.hpp"
#include "secret_service_session.hpp"

namespace kestovane_platform::data_protection {

namespace fs = std::filesystem;

namespace {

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

using secret_service::GErrorPtr;
using secret_service::HashTablePtr;
using secret_service::seconds_text;
using secret_service::Session;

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
constexpr const char* kCollectionLabel = "Default keyring";

std::string item_path_of(SecretItem* item) {
  const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  return path ? std::string(path) : std::string();
}

// The key a secret holds, when it holds one of ours (32 bytes in Base64).
bool key_from_value(SecretValue* value, detail::Key& key) {
  if (!value) return false;
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  auto decoded = kestovane_base::digest::base64_decode(std::string_view(text, length));
  const bool ok = decoded && decoded->size() == detail::kKeySize;
  if (ok) std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  if (decoded) sodium_memzero(decoded->data(), decoded->size());
  return ok;
}

// The item's loaded secret (a new reference), or null when it stayed locked.
SecretValue* unlocked_secret(SecretItem* item) {
  if (secret_item_get_locked(item)) return nullptr;
  return secret_item_get_secret(item);
}

bool opens(const detail::Key& key, std::span<const std::uint8_t> sealed) {
  auto opened = detail::open(key, sealed);
  if (!opened) return false;
  sodium_memzero(opened->data(), opened->size());
  return true;
}

// Unlocks `path` (an item or a collection); a locked one prompts here. Unlocking what is
// unlocked costs nothing. False: still locked (the prompt dismissed).
std::expected<bool, std::string> unlock(Session& session, SecretService* service,
                                        const std::string& path) {
  const gchar* paths[] = {path.c_str(), nullptr};
  gchar** unlocked = nullptr;
  GErrorPtr error;
  (void)secret_service_unlock_dbus_paths_sync(service, paths, session.cancellable(), &unlocked,
                                              error.out());
  const bool is_unlocked = unlocked && unlocked[0] && path == unlocked[0];
  g_strfreev(unlocked);
  if (error.e) return std::unexpected(session.failure_text(error.e));
  if (!is_unlocked && session.expired()) return std::unexpected(session.timeout_text());
  return is_unlocked;
}

struct OpenResult {
  bool found = false;
  bool locked = false;               // an item that may hold the key stayed locked
  std::string path;                  // the item whose key opened the value
  std::vector<std::string> ignored;  // items with our attributes that do not hold its key
};

// Finds the item whose key opens `sealed`. The item the value names is asked first and, when
// it is there and ours, alone: locked, it is unlocked or the lookup ends as locked. A value
// that names no item (an older build's) or whose item is gone is opened by whichever item with
// exactly our attributes holds its key; an item's key is taken only once it has opened the
// value, so an item someone else made with our attributes is never taken.
std::expected<OpenResult, std::string> open_with_keyring(Session& session,
                                                         const fs::path& settings_file,
                                                         std::span<const std::uint8_t> sealed,
                                                         detail::Key& key) {
  auto service = session.service();
  if (!service) return std::unexpected(service.error());
  const Attributes wanted = exact_attributes(settings_file);
  OpenResult result;
  const std::string named = detail::sealed_item_path(sealed);
  if (!named.empty()) {
    auto props = session.item_properties(named);
    if (!props) return std::unexpected(props.error());
    if (*props && (*props)->second != wanted) {
      result.ignored.push_back(named);
    } else if (*props) {
      bool locked = (*props)->first;
      if (locked) {
        auto unlocked = unlock(session, *service, named);
        if (!unlocked) return std::unexpected(unlocked.error());
        locked = !*unlocked;
      }
      SecretValue* value = nullptr;
      if (!locked) {
        GErrorPtr error;
        value = secret_service_get_secret_for_dbus_path_sync(*service, named.c_str(),
                                                             session.cancellable(), error.out());
        if (!value && session.expired()) return std::unexpected(session.timeout_text());
        if (!value) locked = true;
      }
      if (locked) {
        result.locked = true;
        return result;
      }
      detail::Key candidate;
      const bool ok = key_from_value(value, candidate) && opens(candidate, sealed);
      secret_value_unref(value);
      if (ok) {
        key.bytes = candidate.bytes;
        result.found = true;
        result.path = named;
        return result;
      }
      result.ignored.push_back(named);
    }
  }

  const auto query = query_attributes(settings_file);
  GErrorPtr error;
  GList* items = secret_service_search_sync(
      *service, schema(), query.t,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      session.cancellable(), error.out());
  if (error.e) return std::unexpected(session.failure_text(error.e));
  // Every candidate is looked at, so that each one that does not hold the key is reported.
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    const std::string path = item_path_of(item);
    if (path == named || attributes_of(item) != wanted) continue;
    SecretValue* value = unlocked_secret(item);
    if (!value) {
      result.locked = true;
      continue;
    }
    detail::Key candidate;
    const bool ok = key_from_value(value, candidate) && opens(candidate, sealed);
    secret_value_unref(value);
    if (ok && !result.found) {
      key.bytes = candidate.bytes;
      result.found = true;
      result.path = path;
    } else if (!ok) {
      result.ignored.push_back(path);
    }
  }
  g_list_free_full(items, g_object_unref);
  if (!result.found && session.expired()) return std::unexpected(session.timeout_text());
  return result;
}

struct MakeResult {
  bool no_collection = false;  // the keyring has no default collection and made none
  std::string why;             // ... for this reason
  bool made_collection = false;
  std::string path;                  // the new item
  std::vector<std::string> ignored;  // items with our attributes found in that collection
};

// The default collection, made through the service (which asks the user) when there is none.
// nullopt: there is none and the service made none; `why` says why.
std::expected<std::optional<std::string>, std::string> default_collection(Session& session,
                                                                          SecretService* service,
                                                                          bool& made,
                                                                          std::string& why) {
  GErrorPtr error;
  gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", session.cancellable(),
                                                         error.out());
  if (path) {
    std::string out = path;
    g_free(path);
    return out;
  }
  if (error.e) return std::unexpected(session.failure_text(error.e));
  GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                      g_variant_ref_sink(g_variant_new_string(kCollectionLabel)));
  GErrorPtr create_error;
  gchar* created = secret_service_create_collection_dbus_path_sync(
      service, properties, "default", SECRET_COLLECTION_CREATE_NONE, session.cancellable(),
      create_error.out());
  g_hash_table_unref(properties);
  if (session.expired()) {
    g_free(created);
    return std::unexpected(session.timeout_text());
  }
  if (!created || std::string_view(created) == "/") {
    g_free(created);
    why = create_error.e && create_error.e->message
              ? std::string("the keyring refused to make one: ") + create_error.e->message
              : std::string("making one was declined");
    return std::nullopt;
  }
  std::string out = created;
  g_free(created);
  made = true;
  return out;
}

// A new item holding `key` in the default collection, read back before it counts. Never one
// that replaces: the service would replace any item whose attributes include ours, someone
// else's among them.
std::expected<MakeResult, std::string> make_item(Session& session, const fs::path& settings_file,
                                                 const detail::Key& key) {
  auto service = session.service();
  if (!service) return std::unexpected(service.error());
  MakeResult result;
  auto collection = default_collection(session, *service, result.made_collection, result.why);
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) {
    result.no_collection = true;
    return result;
  }
  auto unlocked = unlock(session, *service, **collection);
  if (!unlocked) return std::unexpected(unlocked.error());
  if (!*unlocked) return std::unexpected(std::string(kLockedText));

  // What someone else left there with our attributes stays, unused, and is reported.
  const Attributes wanted = exact_attributes(settings_file);
  {
    const auto query = query_attributes(settings_file);
    GErrorPtr error;
    GList* items = secret_service_search_sync(*service, schema(), query.t, SECRET_SEARCH_ALL,
                                              session.cancellable(), error.out());
    if (error.e) return std::unexpected(session.failure_text(error.e));
    const std::string prefix = **collection + "/";
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      const std::string path = item_path_of(item);
      if (path.starts_with(prefix) && attributes_of(item) == wanted) result.ignored.push_back(path);
    }
    g_list_free_full(items, g_object_unref);
  }

  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : wanted)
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
      *service, collection->value().c_str(), properties, value, SECRET_ITEM_CREATE_NONE,
      session.cancellable(), create_error.out());
  secret_value_unref(value);
  g_hash_table_unref(properties);
  if (!item) return std::unexpected(session.failure_text(create_error.e));
  result.path = item;
  g_free(item);

  GErrorPtr read_error;
  SecretValue* kept = secret_service_get_secret_for_dbus_path_sync(
      *service, result.path.c_str(), session.cancellable(), read_error.out());
  detail::Key back;
  const bool same = key_from_value(kept, back) && back == key;
  if (kept) secret_value_unref(kept);
  if (!same) {
    if (session.expired()) return std::unexpected(session.timeout_text());
    return std::unexpected(std::string("the keyring (Secret Service) did not keep the key"));
  }
  return result;
}

// Runs `job` on a thread of its own with a session of its own, waited for at most the time
// limit: the cancellation that the limit triggers ends most calls, but a keyring that waits on
// its own prompter keeps libsecret waiting too, and that thread then ends whenever it does.
// `key` goes in (when `in` is set) and comes out through the job's key.
template <class Result>
std::expected<Result, std::string> on_keyring_thread(
    const SecretServiceOptions& options, const detail::Key* in, detail::Key& out,
    std::function<std::expected<Result, std::string>(Session&, detail::Key&)> job) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::expected<Result, std::string> result = std::unexpected(std::string());
    detail::Key key;
  };
  auto shared = std::make_shared<Shared>();
  if (in) shared->key.bytes = in->bytes;
  std::thread([shared, options, job = std::move(job)] {
    std::expected<Result, std::string> result = [&]() -> std::expected<Result, std::string> {
      Session session(options.time_limit);
      auto connected = session.connect(options);
      if (!connected) return std::unexpected(connected.error());
      if (*connected == Session::Connected::NoBus)
        return std::unexpected(
            std::string("the keyring (Secret Service) is out of reach: no session bus"));
      return job(session, shared->key);
    }();
    std::lock_guard lock(shared->m);
    shared->result = std::move(result);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, options.time_limit, [&] { return shared->done; }))
    return std::unexpected("the keyring (Secret Service) did not answer within " +
                           seconds_text(options.time_limit));
  if (shared->result) out.bytes = shared->key.bytes;
  return shared->result;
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
  // Where the key that seals from now on lives; Unknown until a value opened or was sealed.
  enum class Store { Unknown, Keyring, KeyFile };
  Store store = Store::Unknown;
  detail::Key key;
  std::string item_path;  // Keyring: the item that holds `key`
  std::set<std::string> told_ignored;

  void tell(Notice::Level level, std::string text) const {
    if (options.on_notice) options.on_notice(Notice{level, std::move(text)});
  }

  void tell_ignored(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      if (!told_ignored.insert(path).second) continue;
      tell(Notice::Level::Warning,
           "ignored the keyring item " + path + " (\"" + kSecretServiceLabel +
               "\"): it has this client's attributes but is not the item that holds its key; "
               "some other program may have made it");
    }
  }

  std::expected<void, std::string> read_file_key(detail::Key& file_key, bool* missing = nullptr) {
    detail::KeyFileRead info;
    auto read = detail::read_key(key_file, file_key, info);
    if (auto notice = detail::key_file_notice(key_file, info)) tell(notice->level, notice->text);
    if (missing) *missing = info.missing;
    return read;
  }

  // Makes `seed` the key that seals from now on: in a new item of the default collection, or,
  // where the keyring has none and makes none, in the key file (the key file's own key then,
  // unless `seed` came from it).
  std::expected<void, std::string> adopt(const detail::Key& seed, bool seed_is_file_key) {
    detail::Key unused;
    auto made = on_keyring_thread<MakeResult>(
        options, &seed, unused, [settings = settings_file](Session& session, detail::Key& k) {
          return make_item(session, settings, k);
        });
    if (!made) return std::unexpected(made.error());
    tell_ignored(made->ignored);
    if (made->no_collection) {
      if (seed_is_file_key) {
        key.bytes = seed.bytes;
      } else {
        detail::KeyFileRead info;
        auto read = detail::read_key(key_file, key, info);
        if (!read && info.missing) read = detail::create_key(key_file, key, info);
        if (auto notice = detail::key_file_notice(key_file, info))
          tell(notice->level, notice->text);
        if (!read) return std::unexpected(read.error());
      }
      store = Store::KeyFile;
      tell(Notice::Level::Warning,
           "the keyring (Secret Service) has no default collection and did not make one (" +
               made->why + "); the sealing key is kept in " + key_file.string() +
               " instead, as in a session without a keyring");
      return {};
    }
    if (made->made_collection)
      tell(Notice::Level::Info, std::string("the keyring (Secret Service) had no default "
                                            "collection; made one (\"") +
                                    kCollectionLabel + "\") for the sealing key");
    key.bytes = seed.bytes;
    item_path = made->path;
    store = Store::Keyring;
    return {};
  }

  void remove_key_file_if_held() {
    if (store != Store::Keyring) return;
    detail::Key file_key;
    if (read_file_key(file_key) && file_key == key) {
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
  if (d.store == Impl::Store::Unknown) {
    // No value opened yet, so no item is known to be ours: a new one. A key file of an earlier
    // run becomes its key, so that what the file sealed still opens; the file goes once a
    // sealed value has opened with the keyring's copy.
    detail::Key seed;
    const bool from_file = d.read_file_key(seed).has_value();
    if (!from_file) randombytes_buf(seed.bytes.data(), seed.bytes.size());
    if (auto adopted = d.adopt(seed, from_file); !adopted) return std::unexpected(adopted.error());
  }
  if (d.store == Impl::Store::Keyring) return detail::seal(d.key, d.item_path, secret);
  return detail::seal(d.key, secret);
}

std::expected<Bytes, std::string> SecretServiceProtection::unprotect(
    std::span<const std::uint8_t> sealed) {
  if (auto ok = detail::ensure_sodium(); !ok) return std::unexpected(ok.error());
  if (!detail::sealed_form_ok(sealed)) return std::unexpected(std::string(detail::kDamagedText));
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  if (d.store != Impl::Store::Unknown) {
    if (auto opened = detail::open(d.key, sealed)) {
      d.remove_key_file_if_held();
      return opened;
    }
  }

  detail::Key found_key;
  auto looked = on_keyring_thread<OpenResult>(
      d.options, nullptr, found_key,
      [settings = d.settings_file, value = Bytes(sealed.begin(), sealed.end())](Session& session,
                                                                                detail::Key& k) {
        return open_with_keyring(session, settings, value, k);
      });
  if (!looked) return std::unexpected(looked.error());
  d.tell_ignored(looked->ignored);
  if (looked->found) {
    d.key.bytes = found_key.bytes;
    d.item_path = looked->path;
    d.store = Impl::Store::Keyring;
    auto opened = detail::open(d.key, sealed);
    if (opened) d.remove_key_file_if_held();
    return opened;
  }

  detail::Key file_key;
  bool missing = false;
  if (auto read = d.read_file_key(file_key, &missing); !read) {
    if (looked->locked) return std::unexpected(std::string(kLockedText));
    if (missing || d.store == Impl::Store::Keyring)
      return std::unexpected(std::string(detail::kNotOursText));
    return std::unexpected(read.error());
  }
  auto opened = detail::open(file_key, sealed);
  if (!opened) {
    if (looked->locked) return std::unexpected(std::string(kLockedText));
    return opened;
  }
  // Sealed while no keyring was there: the next save seals it under the chosen key.
  if (d.store != Impl::Store::Unknown) return opened;

  // The key file of an earlier run: into the keyring (read back there before the file goes),
  // or kept where the keyring cannot take it.
  if (auto adopted = d.adopt(file_key, true); !adopted) return std::unexpected(adopted.error());
  d.remove_key_file_if_held();
  return opened;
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
    backend_ = std::make_unique<SodiumKeyFileProtection>(key_file, options_.on_notice);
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
