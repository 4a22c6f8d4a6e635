/*
 * Carries what the clipboards have in common: snapshot and restore built on get_text and set_text,
 * limits on what a snapshot may take, an in-memory clipboard for tests, and the choice of the one
 * in use. That choice is made anew on each call of current(): an override first, then the
 * clipboard of the current input route, then one X11 clipboard kept for the process.
 */
#include "kestovane_platform/clipboard.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovane_platform/input_route.hpp"

namespace kestovane_platform::clipboard {

namespace {

std::mutex g_mutex;
std::shared_ptr<Clipboard> g_override;

std::shared_ptr<Clipboard> system_clipboard() {
  if (auto route = input_route::current()) return route->clipboard;
  // Never destroyed: the serving thread keeps serving until the process ends, and is not
  // joined in the middle of the exit sequence.
  static const auto* clipboard = new std::shared_ptr<Clipboard>(std::make_shared<X11Clipboard>());
  return *clipboard;
}

}  // namespace

// An empty clipboard gives a snapshot with no items, while an empty text still gives one item.
std::expected<Snapshot, std::string> Clipboard::snapshot() {
  auto text = get_text();
  if (!text) return std::unexpected(text.error());
  Snapshot out;
  if (*text) out.items.emplace_back("text/plain;charset=utf-8", std::move(**text));
  return out;
}

// Puts back the first text item alone. A snapshot without text leaves the clipboard as it is and
// still succeeds.
std::expected<void, std::string> Clipboard::restore(const Snapshot& snapshot) {
  for (const auto& [type, bytes] : snapshot.items) {
    if (type.starts_with("text/plain") || type == "UTF8_STRING") return set_text(bytes);
  }
  return {};
}

void Clipboard::expect_paste() {}

// No value means that it cannot be known, which false would not say.
std::optional<bool> Clipboard::wait_taken(std::chrono::milliseconds) {
  return std::nullopt;
}

bool Clipboard::holds_ours() {
  return false;
}

std::expected<bool, std::string> Clipboard::restore_if_ours(const Snapshot& snapshot) {
  if (!holds_ours()) return false;
  auto restored = restore(snapshot);
  if (!restored) return std::unexpected(restored.error());
  return true;
}

void Clipboard::set_snapshot_limits(const SnapshotLimits& limits) {
  std::lock_guard lock(limits_mutex_);
  limits_ = limits;
}

SnapshotLimits Clipboard::snapshot_limits() const {
  std::lock_guard lock(limits_mutex_);
  return limits_;
}

namespace {

bool is_text_type(std::string_view type) {
  return type.starts_with("text/plain") || type == "UTF8_STRING" || type == "STRING" ||
         type == "TEXT" || type == "COMPOUND_TEXT";
}

}  // namespace

// The order within each group stays: image/png, STRING, text/plain becomes STRING, text/plain,
// image/png.
std::vector<std::string> text_types_first(std::vector<std::string> types) {
  std::stable_partition(types.begin(), types.end(), is_text_type);
  return types;
}

// A type missing from `offered` ranks behind the ones in it, and equal ranks keep their order.
void in_offered_order(Snapshot& snapshot, const std::vector<std::string>& offered) {
  auto rank = [&](const std::string& type) {
    return std::find(offered.begin(), offered.end(), type) - offered.begin();
  };
  std::stable_sort(snapshot.items.begin(), snapshot.items.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
}

SnapshotBudget::SnapshotBudget(const SnapshotLimits& limits, std::size_t offered_types,
                               Clock::time_point started)
    : limits_(limits), offered_types_(offered_types), deadline_(started + limits.time) {}

std::optional<std::string> SnapshotBudget::too_many_types() const {
  if (offered_types_ <= limits_.types) return std::nullopt;
  return fmt::format("the clipboard offers {} types, more than {}", offered_types_, limits_.types);
}

// With 100 bytes in total, 60 a type and 70 already taken, 30 are left. The comparison keeps the
// unsigned subtraction from wrapping.
std::size_t SnapshotBudget::bytes_left() const {
  const std::size_t whole = limits_.total_bytes > total_ ? limits_.total_bytes - total_ : 0;
  return std::min(limits_.type_bytes, whole);
}

// A refused type is not charged, so the remaining budget stays the same for the next one.
std::optional<std::string> SnapshotBudget::add(std::string_view type, std::size_t bytes) {
  if (bytes > bytes_left()) return too_large(type);
  total_ += bytes;
  return std::nullopt;
}

std::string SnapshotBudget::too_large(std::string_view type) const {
  // Names the limit that was the tighter one: with 30 of 100 bytes left and 60 a type, that is the
  // total.
  if (bytes_left() < limits_.type_bytes)
    return fmt::format("the clipboard holds more than {} bytes", limits_.total_bytes);
  return fmt::format("the clipboard's {} is larger than {} bytes", type, limits_.type_bytes);
}

std::string SnapshotBudget::too_slow() const {
  return fmt::format("the clipboard's owner took longer than {} ms to hand its contents over",
                     limits_.time.count());
}

// The call counts even when it fails, and a failure leaves the earlier text in place.
std::expected<void, std::string> FakeClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  ++set_calls_;
  if (failure_) return std::unexpected(*failure_);
  text_ = std::string(text);
  return {};
}

std::expected<std::optional<std::string>, std::string> FakeClipboard::get_text() {
  std::lock_guard lock(mutex_);
  ++get_calls_;
  if (failure_) return std::unexpected(*failure_);
  return text_;
}

void FakeClipboard::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// Works despite fail_with and leaves the call counts alone, so a test can play another program's
// copy.
void FakeClipboard::put(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::size_t FakeClipboard::set_calls() const {
  std::lock_guard lock(mutex_);
  return set_calls_;
}

std::size_t FakeClipboard::get_calls() const {
  std::lock_guard lock(mutex_);
  return get_calls_;
}

std::shared_ptr<Clipboard> current() {
  std::lock_guard lock(g_mutex);
  if (g_override) return g_override;
  return system_clipboard();
}

ScopedOverride::ScopedOverride(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(clipboard);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::clipboard
