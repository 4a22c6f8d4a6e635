/*
 * Sends key records through the current keyboard and turns a short count into a failure report.
 * Keyboard::send relies on send_input for the accepted count, which the fake can cut short by
 * script while recording what it was given. The override slot and the fake each have their own
 * mutex.
 */
#include "kestovane_platform/keyboard.hpp"

#include <algorithm>

namespace kestovane_platform::keyboard {

namespace {

std::mutex g_mutex;
std::shared_ptr<Keyboard> g_override;

std::shared_ptr<Keyboard> system_keyboard() {
  static const std::shared_ptr<Keyboard> keyboard = std::make_shared<XTestKeyboard>();
  return keyboard;
}

}  // namespace

SendReport Keyboard::send(std::span<const KeyInput> records) {
  SendReport report;
  report.inserted = send_input(records);
  // An empty span is no failure, since 0 is not less than 0.
  if (report.inserted < records.size()) {
    report.stop = SendReport::Stop::Failed;
    report.failure = route_name() + ": the keys were not all sent";
  }
  return report;
}

std::size_t FakeKeyboard::send_input(std::span<const KeyInput> records) {
  std::lock_guard lock(mutex_);
  batches_.emplace_back(records.begin(), records.end());
  std::size_t accepted = records.size();
  // Each call uses up one scripted count; once they run out, everything is accepted. With a script
  // of 2, sending 5 records inserts the first 2 and send reports Failed, while batches_ still
  // holds all 5.
  if (next_script_ < script_.size()) accepted = std::min(accepted, script_[next_script_++]);
  inserted_.insert(inserted_.end(), records.begin(), records.begin() + accepted);
  return accepted;
}

void FakeKeyboard::script_accepts(std::vector<std::size_t> counts) {
  std::lock_guard lock(mutex_);
  script_ = std::move(counts);
  // A new script starts from its first count, but batches and inserted keys recorded earlier stay.
  next_script_ = 0;
}

std::vector<std::vector<KeyInput>> FakeKeyboard::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<KeyInput> FakeKeyboard::inserted() const {
  std::lock_guard lock(mutex_);
  return inserted_;
}

std::shared_ptr<Keyboard> current() {
  std::lock_guard lock(g_mutex);
  if (g_override) return g_override;
  return system_keyboard();
}

ScopedOverride::ScopedOverride(std::shared_ptr<Keyboard> keyboard) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(keyboard);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::keyboard
