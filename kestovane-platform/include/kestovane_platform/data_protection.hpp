// Per-user protection of small secrets (the cloud API key in the settings file): what is
// sealed here can be opened again only by the same user on the same machine.
//
// The Linux back end seals with libsodium's secretbox under a random key kept in a file that
// only the user can read, next to the file that holds the sealed value. Error texts never
// contain the secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovane_platform::data_protection {

using Bytes = std::vector<std::uint8_t>;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) = 0;
  // Fails for a value sealed by another user or machine, or damaged.
  virtual std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

// Linux back end. The key file (32 random bytes, mode 0600, owned by the user) is created by
// the first `protect`; `unprotect` never creates it. A key file owned by another user is
// refused.
class SodiumKeyFileProtection final : public DataProtection {
 public:
  explicit SodiumKeyFileProtection(std::filesystem::path key_file);

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> secret) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> sealed) override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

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
