/*
 * Chooses the input method that callers query: the scoped override if one is set, otherwise a
 * shared D-Bus instance. The fake returns a preset answer and counts the queries, with its own
 * mutex so that a test can change the answer while another thread asks.
 */
#include "kestovane_platform/input_method.hpp"

namespace kestovane_platform::input_method {

namespace {

std::mutex g_mutex;
std::shared_ptr<InputMethod> g_override;

}  // namespace

std::optional<Composing> FakeInputMethod::composing() {
  std::lock_guard lock(mutex_);
  ++asked_;
  return answer_;
}

void FakeInputMethod::set(std::optional<Composing> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::size_t FakeInputMethod::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::shared_ptr<InputMethod> current() {
  std::lock_guard lock(g_mutex);
  if (g_override) return g_override;
  // Built on the first call that finds no override, then kept for later calls.
  static const std::shared_ptr<InputMethod> system = std::make_shared<DbusInputMethod>();
  return system;
}

ScopedOverride::ScopedOverride(std::shared_ptr<InputMethod> input_method) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(input_method);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::input_method
