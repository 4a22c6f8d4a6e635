#include "async_activity.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>

namespace kestovane_base::async::detail {

namespace {

struct Deadline {
  std::int64_t at_ns;
  std::uint64_t runtime_id;
};

// One lock for both tables, so a settle check sees deadlines and work counts of one moment.
struct Book {
  std::mutex m;
  std::uint64_t next_runtime_id = 1;
  std::uint64_t next_ticket = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Activity>> runtimes;
  std::unordered_map<std::uint64_t, Deadline> deadlines;
};

Book& book() {
  static Book b;
  return b;
}

constexpr std::int64_t kWoken = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::shared_ptr<Activity> register_runtime() {
  auto& b = book();
  std::lock_guard lk(b.m);
  auto a = std::make_shared<Activity>(b.next_runtime_id++);
  b.runtimes.emplace(a->id(), a);
  return a;
}

void unregister_runtime(const Activity& activity) {
  auto& b = book();
  std::lock_guard lk(b.m);
  b.runtimes.erase(activity.id());
}

std::uint64_t add_deadline(std::int64_t deadline_ns, std::uint64_t runtime_id) {
  auto& b = book();
  std::lock_guard lk(b.m);
  const auto ticket = b.next_ticket++;
  b.deadlines.emplace(ticket, Deadline{deadline_ns, runtime_id});
  return ticket;
}

void wake_deadline(std::uint64_t ticket) {
  if (ticket == 0) return;
  auto& b = book();
  std::lock_guard lk(b.m);
  if (auto it = b.deadlines.find(ticket); it != b.deadlines.end()) it->second.at_ns = kWoken;
}

void remove_deadline(std::uint64_t ticket) {
  if (ticket == 0) return;
  auto& b = book();
  std::lock_guard lk(b.m);
  b.deadlines.erase(ticket);
}

std::optional<std::int64_t> next_deadline_after(std::int64_t now_ns) {
  auto& b = book();
  std::lock_guard lk(b.m);
  std::optional<std::int64_t> next;
  for (const auto& [ticket, d] : b.deadlines) {
    if (d.at_ns <= now_ns || !b.runtimes.contains(d.runtime_id)) continue;
    if (!next || d.at_ns < *next) next = d.at_ns;
  }
  return next;
}

bool all_settled(std::int64_t now_ns) {
  auto& b = book();
  std::lock_guard lk(b.m);
  // Deadlines first: a sleeper leaves the table only from inside a handler its runtime
  // counts, so once it is gone the work counts below still show what it went on to do.
  for (const auto& [ticket, d] : b.deadlines)
    if (d.at_ns <= now_ns && b.runtimes.contains(d.runtime_id)) return false;
  for (const auto& [id, a] : b.runtimes)
    if (!a->idle()) return false;
  return true;
}

}  // namespace kestovane_base::async::detail
