// Sealing under a 32-byte key and the per-user key file, shared by the key-file and the
// Secret Service back ends.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "kestovane_platform/data_protection.hpp"

namespace kestovane_platform::data_protection::detail {

inline constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

// Wipes the key when it goes out of scope.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
  bool operator==(const Key& other) const {
    return sodium_memcmp(bytes.data(), other.bytes.data(), kKeySize) == 0;
  }
};

std::expected<void, std::string> ensure_sodium();

// Reads an existing key file; `missing` tells a file that is not there from other failures.
std::expected<void, std::string> read_key(const std::filesystem::path& path, Key& key,
                                          bool& missing);
// Creates the key file with a fresh key (or takes the one another process just made).
std::expected<void, std::string> create_key(const std::filesystem::path& path, Key& key);

// The sealed form: a version byte, the nonce, then secretbox's MAC and cipher text.
std::expected<Bytes, std::string> seal(const Key& key, std::span<const std::uint8_t> secret);
bool sealed_form_ok(std::span<const std::uint8_t> sealed);
// Fails when the value was not sealed under this key.
std::expected<Bytes, std::string> open(const Key& key, std::span<const std::uint8_t> sealed);

inline constexpr const char* kDamagedText = "sealed value is damaged";
inline constexpr const char* kNotOursText = "sealed value was not made with this user's key";

}  // namespace kestovane_platform::data_protection::detail
