// Sealing under a 32-byte key and the per-user key file, shared by the key-file and the
// Secret Service back ends.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What reading a key file found besides the key.
struct KeyFileRead {
  bool missing = false;  // not there (as opposed to other failures)
  // Others could read it (its mode then); it has been made private, unless `tighten_error`.
  std::optional<unsigned> loose_mode;
  std::string tighten_error;
};

// Reads an existing key file; a file that others could read is first made private.
std::expected<void, std::string> read_key(const std::filesystem::path& path, Key& key,
                                          KeyFileRead& info);
// Creates the key file with a fresh key (or takes the one another process just made).
std::expected<void, std::string> create_key(const std::filesystem::path& path, Key& key,
                                            KeyFileRead& info);
// The notice for a key file that others could read, or nullopt.
std::optional<Notice> key_file_notice(const std::filesystem::path& path, const KeyFileRead& info);

// The sealed forms: a version byte, then (version 2 only) the length of the keyring item's path
// as two bytes, big-endian, and the path, then the nonce, secretbox's MAC and cipher text.
// Version 1 names no item (the key file's values, and the keyring's of older builds).
std::expected<Bytes, std::string> seal(const Key& key, std::span<const std::uint8_t> secret);
std::expected<Bytes, std::string> seal(const Key& key, std::string_view item_path,
                                       std::span<const std::uint8_t> secret);
bool sealed_form_ok(std::span<const std::uint8_t> sealed);
// The item a value names; empty for version 1 (and for a damaged value).
std::string sealed_item_path(std::span<const std::uint8_t> sealed);
// Fails when the value was not sealed under this key.
std::expected<Bytes, std::string> open(const Key& key, std::span<const std::uint8_t> sealed);

inline constexpr const char* kDamagedText = "sealed value is damaged";
inline constexpr const char* kNotOursText = "sealed value was not made with this user's key";

}  // namespace kestovane_platform::data_protection::detail
