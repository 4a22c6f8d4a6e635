// The check that a firmware file is the image a slot of the mouse reports. The first byte
// picks the hash length (32, 48 or 64 bytes), the next bytes are the reported hash, the rest
// is the file.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_protocol/smp.hpp"

namespace digest = kestovane_base::digest;
namespace smp = kestovane_protocol::smp;
using kestovane_fuzz::check;

namespace {

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The hash MCUboot keeps for the file, worked out from the header the slow way: the digest
// of header, image and protected TLV area; nullopt when the file is no image.
std::optional<std::vector<std::uint8_t>> reference_hash(std::span<const std::uint8_t> file,
                                                        digest::Algorithm algorithm) {
  if (file.size() < 32 || le(file, 0, 4) != smp::kMcubootMagic) return std::nullopt;
  const std::uint64_t header = le(file, 8, 2);
  const std::uint64_t protected_tlvs = le(file, 10, 2);
  const std::uint64_t body = le(file, 12, 4);
  if (header < 32 || body == 0 || header + body + protected_tlvs > file.size()) return std::nullopt;
  digest::Hasher hasher(algorithm);
  hasher.update(file.first(static_cast<std::size_t>(header + body + protected_tlvs)));
  return hasher.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kLengths[] = {32, 48, 64};
  constexpr digest::Algorithm kAlgorithms[] = {digest::Algorithm::sha256, digest::Algorithm::sha384,
                                               digest::Algorithm::sha512};
  const std::size_t pick = data[0] % 3;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const auto hash = input.first(std::min(kLengths[pick], input.size()));
  const auto file = input.subspan(hash.size());

  const bool matched = smp::matches_mcuboot_image(file, hash);
  const auto expected = reference_hash(file, kAlgorithms[pick]);
  if (hash.size() < kLengths[pick]) {
    check(!matched, "a short hash matches");
    return 0;
  }
  const bool same =
      expected && std::equal(expected->begin(), expected->end(), hash.begin(), hash.end());
  check(matched == same, "reported hash judged unlike the image's own digest");
  if (!expected) return 0;

  // The file's own hash matches, whatever follows the covered bytes; one flipped bit does not.
  check(smp::matches_mcuboot_image(file, *expected), "image does not match its own hash");
  std::vector<std::uint8_t> longer(file.begin(), file.end());
  longer.push_back(0xA5);
  check(smp::matches_mcuboot_image(longer, *expected), "trailing bytes change the match");
  auto flipped = *expected;
  flipped[flipped.size() / 2] ^= 0x10;
  check(!smp::matches_mcuboot_image(file, flipped), "a flipped hash bit still matches");
  // A hash of another length is never taken for this one.
  const std::span<const std::uint8_t> cut(expected->data(), expected->size() - 1);
  check(!smp::matches_mcuboot_image(file, cut), "a cut hash matches");
  return 0;
}
