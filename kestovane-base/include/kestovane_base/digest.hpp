// SHA-2 digests and Base64 (OpenSSL 3 EVP underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_base::digest {

enum class Algorithm { sha256, sha384, sha512 };

// Lower-case hexadecimal digests of a byte string.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha384_hex(std::span<const std::uint8_t> bytes);
std::string sha384_hex(std::string_view bytes);
std::string sha512_hex(std::span<const std::uint8_t> bytes);
std::string sha512_hex(std::string_view bytes);
std::string hex(Algorithm algorithm, std::span<const std::uint8_t> bytes);

// Raw digests.
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);

// Lower-case hex of any bytes, and its inverse (accepts either case; nullopt on odd length or
// a non-hex digit).
std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Incremental hashing for streams and files:
//   digest::Hasher h(digest::Algorithm::sha256); h.update(chunk); ... h.finish_hex();
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the digest; the hasher is then reset and can be used again.
  std::vector<std::uint8_t> finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Algorithm algorithm_;
};

// Digest of a whole file, read in chunks; the error is the system's text for the failure.
std::expected<std::string, std::string> file_hex(Algorithm algorithm,
                                                 const std::filesystem::path& path);

// Standard Base64 (alphabet A-Z a-z 0-9 + /, with '=' padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical padded standard Base64 (no white space, no URL alphabet,
// length a multiple of 4, no stray padding, zero unused bits): nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<std::string> base64_decode_to_string(std::string_view text);

// Cryptographically secure random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace kestovane_base::digest
