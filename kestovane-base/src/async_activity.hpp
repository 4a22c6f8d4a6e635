// What the test clock needs to know before it moves: how much work each live Runtime has
// queued or running, and which deadlines its sleepers wait for. Internal to kestovane_base.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kestovane_base::async::detail {

// Work of one Runtime that was handed to its executor or its blocking pool and has not
// finished yet. Zero means every io thread and pool thread of it is waiting.
class Activity {
 public:
  explicit Activity(std::uint64_t id) noexcept : id_(id) {}
  std::uint64_t id() const noexcept { return id_; }
  void begin() noexcept { busy_.fetch_add(1, std::memory_order_seq_cst); }
  void end() noexcept { busy_.fetch_sub(1, std::memory_order_seq_cst); }
  bool idle() const noexcept { return busy_.load(std::memory_order_seq_cst) == 0; }

 private:
  const std::uint64_t id_;
  std::atomic<std::int64_t> busy_{0};
};

std::shared_ptr<Activity> register_runtime();
void unregister_runtime(const Activity& activity);

// A sleeper's deadline, kept while it waits. Returns a ticket for the calls below (0: none).
std::uint64_t add_deadline(std::int64_t deadline_ns, std::uint64_t runtime_id);
// The wait was cancelled: its sleeper counts as due until it has resumed.
void wake_deadline(std::uint64_t ticket);
void remove_deadline(std::uint64_t ticket);

// The earliest deadline after `now_ns` that a sleeper of a live Runtime waits for.
std::optional<std::int64_t> next_deadline_after(std::int64_t now_ns);
// No sleeper of a live Runtime is due at `now_ns` without having resumed, and no live Runtime
// has work queued or running.
bool all_settled(std::int64_t now_ns);

}  // namespace kestovane_base::async::detail
