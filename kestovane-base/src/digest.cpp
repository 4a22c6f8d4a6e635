/*
 * Computes SHA-2 digests with OpenSSL, in one call or piece by piece, and converts bytes to and
 * from hex and Base64. The one-call functions go through one_shot(), while file_hex() feeds a
 * Hasher block by block, so a large file is not held in memory. Both decoders are strict and
 * return no value for malformed text, but an empty text decodes to an empty result. Random bytes
 * come from OpenSSL's generator.
 */
#include "kestovane_base/digest.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestovane_base::digest {

namespace {

const EVP_MD* md_of(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha384: return EVP_sha384();
    case Algorithm::sha512: return EVP_sha512();
  }
  // Reached only by a value outside the enumeration, which is treated as SHA-256.
  return EVP_sha256();
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> one_shot(Algorithm algorithm, std::span<const std::uint8_t> bytes) {
  // Sized for the longest digest and cut to the length OpenSSL reports.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md_of(algorithm), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");  // only on allocation failure
  out.resize(len);
  return out;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the answer for '=', which the decoder handles before it asks.
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0xAF gives 10 and 15, hence "af".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "3c" the halves are 3 and 12, and 3 << 4 | 12 is 60.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string hex(Algorithm algorithm, std::span<const std::uint8_t> bytes) {
  return to_hex(one_shot(algorithm, bytes));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(Algorithm::sha256, bytes); }
std::string sha256_hex(std::string_view bytes) { return hex(Algorithm::sha256, as_bytes(bytes)); }
std::string sha384_hex(std::span<const std::uint8_t> bytes) { return hex(Algorithm::sha384, bytes); }
std::string sha384_hex(std::string_view bytes) { return hex(Algorithm::sha384, as_bytes(bytes)); }
std::string sha512_hex(std::span<const std::uint8_t> bytes) { return hex(Algorithm::sha512, bytes); }
std::string sha512_hex(std::string_view bytes) { return hex(Algorithm::sha512, as_bytes(bytes)); }

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes) {
  return one_shot(Algorithm::sha256, bytes);
}

// ---------------------------------------------------------------------------------------------
// Hasher

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Also runs when the Hasher constructor throws, possibly with ctx still null, which
  // EVP_MD_CTX_free accepts.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()), algorithm_(algorithm) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md_of(algorithm_), nullptr) != 1)
    throw std::runtime_error("EVP_DigestInit_ex failed");
}

// Defaulted here and not in the class, because the unique_ptr needs the complete Impl. A
// moved-from Hasher has none and must be assigned to before it is used again.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Hasher::update(std::string_view bytes) { update(as_bytes(bytes)); }

std::vector<std::uint8_t> Hasher::finish() {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  out.resize(len);
  // Starts a new digest with the same algorithm, so the Hasher can be used again and keeps nothing
  // of the earlier input.
  EVP_DigestInit_ex(impl_->ctx, md_of(algorithm_), nullptr);
  return out;
}

std::string Hasher::finish_hex() { return to_hex(finish()); }

std::expected<std::string, std::string> file_hex(Algorithm algorithm,
                                                 const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before another call can change it.
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  Hasher hasher(algorithm);
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The final read usually comes up short and sets the fail bit, yet its bytes count. A file of
    // 100000 bytes arrives as 65536 and then 34464, and the loop ends only after both are hashed.
    auto got = in.gcount();
    if (got > 0) hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error.
  if (in.bad()) return std::unexpected(std::string("read error"));
  return hasher.finish_hex();
}

// ---------------------------------------------------------------------------------------------
// Base64

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups and
  // 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a terminating zero that n does not include; it lands on the
  // string's own terminator.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // OpenSSL's decoder is lenient (white space, missing padding), so the strict checks are ours.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only at the very end, only in the last two places, and nothing after it.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        // A zero keeps the shifts below valid; pad decides how many bytes are really taken.
        v[k] = 0;
      } else {
        // Once padding has begun nothing else may follow, so "AB=C" is refused.
        if (pad > 0) return std::nullopt;
        v[k] = base64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four values of 6 bits make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and a padded 0,
    // which is 0x4D6100; with one pad only 0x4D and 0x61 are kept, the text "Ma".
    const std::uint32_t triple = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(triple));
    // Unused bits must be zero, else the text is not the canonical form of any bytes.
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    // With two pads the second character supplies only its upper two bits. "TQ==" passes, as Q is
    // 16 and its low four bits are zero; "TR==" is refused, as R is 17.
    if (pad == 2 && (v[1] & 0xF) != 0) return std::nullopt;
  }
  return out;
}

std::optional<std::string> base64_decode_to_string(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  // The caller gets either a fully filled buffer or an exception; a count of 0 gives an empty
  // vector without using the generator.
  std::vector<std::uint8_t> out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace kestovane_base::digest
