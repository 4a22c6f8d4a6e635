#include "kestovane_platform/clipboard.hpp"

namespace kestovane_platform::clipboard {

namespace {

std::mutex g_mutex;
std::shared_ptr<Clipboard> g_override;

std::shared_ptr<Clipboard> system_clipboard() {
  // Never destroyed: the serving thread keeps serving until the process ends, and is not
  // joined in the middle of the exit sequence.
  static const auto* clipboard = new std::shared_ptr<Clipboard>(std::make_shared<X11Clipboard>());
  return *clipboard;
}

}  // namespace

std::expected<Snapshot, std::string> Clipboard::snapshot() {
  auto text = get_text();
  if (!text) return std::unexpected(text.error());
  Snapshot out;
  if (*text) out.items.emplace_back("text/plain;charset=utf-8", std::move(**text));
  return out;
}

std::expected<void, std::string> Clipboard::restore(const Snapshot& snapshot) {
  for (const auto& [type, bytes] : snapshot.items) {
    if (type.starts_with("text/plain") || type == "UTF8_STRING") return set_text(bytes);
  }
  return {};
}

std::optional<bool> Clipboard::wait_taken(std::chrono::milliseconds) {
  return std::nullopt;
}

bool Clipboard::holds_ours() {
  return false;
}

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
