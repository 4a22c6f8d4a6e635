// Per-user protection of small secrets (the cloud API key in the settings file): what is
// sealed here can be opened again only by the same user on the same machine.
//
// On Linux a value is sealed with libsodium's secretbox under a random 32-byte key. That key
// lives in the user's Secret Service (the login keyring: GNOME Keyring, KWallet, KeePassXC)
// when the session has one, so that a copy of the data folder opens nothing without the
// user's login; without one it lives in a file that only the user can read, next to the file
// that holds the sealed value. A value sealed under the keyring's key also names the keyring
// item that holds the key, so that only that item is asked for it; a key is only ever taken from
// an item once it has opened a sealed value. Error texts never contain the secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovane_platform::data_protection {

using Bytes = std::vector<std::uint8_t>;

// Something the back ends want the user to know once (which key store was chosen, an item that
// was ignored, a key file that others could read). Never holds a secret.
struct Notice {
  enum class Level { Info, Warning };
  Level level = Level::Info;
  std::string text;
};
using NoticeSink = std::function<void(const Notice&)>;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) = 0;
  // Fails for a value sealed by another user or machine, or damaged.
  virtual std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

// Linux back end. The key file (32 random bytes, mode 0600, owned by the user) is created by
// the first `protect`; `unprotect` never creates it. A key file owned by another user is
// refused; one that others could read is made private before it is used, and `on_notice`
// hears that what it protects may have been read.
class SodiumKeyFileProtection final : public DataProtection {
 public:
  explicit SodiumKeyFileProtection(std::filesystem::path key_file, NoticeSink on_notice = {});

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
  NoticeSink on_notice_;
};

// Where and how patiently the Secret Service is asked.
struct SecretServiceOptions {
  // A D-Bus address; empty: this session's bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus). No bus is ever started on our behalf.
  std::string bus_address;
  // Every protect or unprotect gives up on the keyring after this long, an unlock prompt
  // included; the call then fails and nothing is changed.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  // Hears which key store was chosen where the keyring has no default collection, items that
  // were ignored, and a key file that had to be made private.
  NoticeSink on_notice = {};
};

// The item that holds the sealing key: made by this client in the default collection (created
// through the service, which asks the user, when there is none), with this schema and label and
// exactly the attributes `secret_service_item_attributes` gives (the schema name under
// "xdg:schema" included). Attributes say nothing about who made an item: an item is taken as
// ours only when it is the one a sealed value names, or when its key opens the value, and a new
// value is sealed only under the key of such an item or of an item this object made itself.
inline constexpr const char* kSecretServiceSchema = "com.kestovane.KestovaneClient.SealingKey";
inline constexpr const char* kSecretServiceLabel =
    "Kestovane Client: key of the stored cloud API key";
std::vector<std::pair<std::string, std::string>> secret_service_item_attributes(
    const std::filesystem::path& settings_file);

// Whether the bus has a Secret Service: its name has an owner or can be activated. False too
// when there is no bus to reach (no session bus, see SecretServiceOptions); fails when the bus
// does not answer within the time limit or refuses.
std::expected<bool, std::string> secret_service_available(const SecretServiceOptions& options);

// Keeps the sealing key of `settings_file` in the Secret Service. `unprotect` asks only the item
// that the value names (an item at that path that is locked is unlocked or fails the call;
// nothing else is tried past it); a value of an older build, or one whose item is gone, is
// opened by whichever item with our attributes holds its key. A `protect` before any value
// opened makes a new item (from the key file's key when one exists, else a new random key),
// reads it back and seals under it; items it finds with our attributes are ignored and
// reported. A key file whose key the keyring holds is removed once a sealed value opened with
// it; a key file holding another key (made while no keyring was there) is left alone and still
// opens what it sealed. Where the keyring has no default collection and the service will not
// make one (or the user declines), the key file is used instead, as without a Secret Service,
// and `on_notice` hears so once. A locked keyring whose unlock prompt is dismissed, a refusal
// or no answer within the time limit fails the call; nothing falls back to the file then.
// Once read, the key is kept in memory for the life of this object.
class SecretServiceProtection final : public DataProtection {
 public:
  SecretServiceProtection(std::filesystem::path settings_file, std::filesystem::path key_file,
                          SecretServiceOptions options = {});
  ~SecretServiceProtection() override;

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The back end for one settings file: the Secret Service when the session has one, else the
// key file (`key_file_for`). The choice is made at the first call and kept; `on_key_file`
// hears once when it is the key file (for want of a Secret Service), `options.on_notice` what
// the back ends report. When the bus does not answer, the call fails and the choice is made
// again at the next one.
class UserDataProtection final : public DataProtection {
 public:
  enum class Choice { SecretService, KeyFile };

  UserDataProtection(std::filesystem::path settings_file, SecretServiceOptions options = {},
                     std::function<void(const std::filesystem::path& key_file)> on_key_file = {});

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) override;

  // nullopt until the first call has chosen.
  std::optional<Choice> choice() const;

 private:
  std::expected<DataProtection*, std::string> backend();

  std::filesystem::path settings_file_;
  SecretServiceOptions options_;
  std::function<void(const std::filesystem::path&)> on_key_file_;
  mutable std::mutex mutex_;
  std::optional<Choice> choice_;
  std::unique_ptr<DataProtection> backend_;
};

// The key file of a settings file: the same path with the extension "key".
std::filesystem::path key_file_for(const std::filesystem::path& settings_file);

// Test double: seals reversibly (a marker byte, then the bytes reversed), records calls and
// fails on request.
class FakeDataProtection final : public DataProtection {
 public:
  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) override;

  // The next calls fail with this text until cleared with nullopt.
  void fail_protect(std::optional<std::string> message) { protect_failure_ = std::move(message); }
  void fail_unprotect(std::optional<std::string> message) {
    unprotect_failure_ = std::move(message);
  }
  std::size_t protect_calls() const { return protect_calls_; }
  std::size_t unprotect_calls() const { return unprotect_calls_; }

 private:
  std::optional<std::string> protect_failure_;
  std::optional<std::string> unprotect_failure_;
  std::size_t protect_calls_ = 0;
  std::size_t unprotect_calls_ = 0;
};

// A process-wide replacement installed by a test, or null. Users of data protection take it
// in place of their own back end while it is installed.
std::shared_ptr<DataProtection> installed_override();

class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<DataProtection> protection);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<DataProtection> previous_;
};

}  // namespace kestovane_platform::data_protection
