/*
 * Holds one process-wide DataProtection override behind a mutex, and a fake that seals bytes
 * reversibly without a key. ScopedOverride swaps its object into the slot and puts the earlier one
 * back when destroyed, so nested overrides must end in reverse order of creation.
 */
#include "kestovane_platform/data_protection.hpp"

#include <algorithm>
#include <mutex>

namespace kestovane_platform::data_protection {

namespace {

constexpr std::uint8_t kFakeMarker = 0xFA;

std::mutex g_mutex;
std::shared_ptr<DataProtection> g_override;

}  // namespace

std::expected<Bytes, std::string> FakeDataProtection::protect(
    std::span<const std::uint8_t> secret) {
  ++protect_calls_;
  if (protect_failure_) return std::unexpected(*protect_failure_);
  Bytes out;
  out.reserve(secret.size() + 1);
  out.push_back(kFakeMarker);
  // Stored backwards after the marker: 1 2 3 becomes FA 3 2 1, and an empty secret becomes the
  // marker alone.
  out.insert(out.end(), secret.rbegin(), secret.rend());
  return out;
}

std::expected<Bytes, std::string> FakeDataProtection::unprotect(
    std::span<const std::uint8_t> sealed) {
  ++unprotect_calls_;
  if (unprotect_failure_) return std::unexpected(*unprotect_failure_);
  if (sealed.empty() || sealed.front() != kFakeMarker)
    return std::unexpected(std::string("not sealed by this protection"));
  // Stopping one short of rend() leaves out the marker, so FA 3 2 1 gives back 1 2 3.
  return Bytes(sealed.rbegin(), sealed.rend() - 1);
}

std::shared_ptr<DataProtection> installed_override() {
  std::lock_guard lock(g_mutex);
  return g_override;
}

ScopedOverride::ScopedOverride(std::shared_ptr<DataProtection> protection) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(protection);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::data_protection
