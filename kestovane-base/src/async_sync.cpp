/*
 * Gives coroutines a mutex and a reader-writer lock that suspend the caller instead of blocking
 * its thread. A short std::mutex guards the state and a queue of waiters; a release changes the
 * state on behalf of the next waiters while it holds that mutex and completes them after letting
 * go. A resumed coroutine therefore owns the lock already and only builds its guard. Newcomers may
 * not pass a queue that is not empty.
 */
#include "kestovane_base/async_sync.hpp"

namespace kestovane_base::async {

// ---- AsyncMutex ----

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Lets go of the lock held so far before taking over the other one.
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  // Clearing the pointer first makes a second unlock() do nothing.
  if (auto* m = std::exchange(m_, nullptr)) m->release();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // Ownership is handed over by release(), or taken here if it became free meanwhile.
  co_await detail::park(m_, waiters_, [this] {
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  // Refused while others queue even if the lock is free, so a stream of quick callers cannot
  // starve the waiters.
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

std::size_t AsyncMutex::queued() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

void AsyncMutex::release() noexcept {
  detail::WaiterPtr next;
  {
    std::lock_guard lk(m_);
    next = waiters_.pop_claimed();
    if (!next) locked_ = false;  // else it stays locked, now on behalf of `next`
  }
  // Completed outside m_, so that whatever resumes may use this mutex at once.
  if (next) next->complete({});
}

// ---- AsyncRwLock ----

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
}  // namespace

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() noexcept {
  if (auto* l = std::exchange(l_, nullptr)) l->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto* l = std::exchange(l_, nullptr)) l->release_write();
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(m_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(m_);
  if (writer_ || readers_ || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  co_await detail::park(
      m_, waiters_,
      [this] {
        if (writer_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
      },
      kReader);
  // This reader is in readers_ by now, counted either by the predicate above or by grant_locked().
  co_return ReadGuard(this);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  co_await detail::park(
      m_, waiters_,
      [this] {
        if (writer_ || readers_ || !waiters_.empty()) return false;
        writer_ = true;
        return true;
      },
      kWriter);
  co_return WriteGuard(this);
}

// Must be called with m_ held; the caller completes the returned waiters after releasing it.
std::deque<detail::WaiterPtr> AsyncRwLock::grant_locked() {
  std::deque<detail::WaiterPtr> out;
  if (writer_) return out;
  // A writer in front holds back the readers behind it until the active readers have left.
  if (auto* front = waiters_.front(); front && front->tag == kWriter) {
    if (readers_ == 0) {
      writer_ = true;
      out.push_back(waiters_.pop_claimed());
    }
    return out;
  }
  // Admits the readers up to the next writer. With the queue reader, reader, writer, reader, the
  // first two enter together and readers_ becomes 2; the writer follows when both are done, and
  // the last reader after it.
  while (auto* front = waiters_.front()) {
    if (front->tag != kReader) break;
    ++readers_;
    out.push_back(waiters_.pop_claimed());
  }
  return out;
}

void AsyncRwLock::release_read() noexcept {
  std::deque<detail::WaiterPtr> ws;
  {
    std::lock_guard lk(m_);
    // Only the last reader to leave can make room for a writer.
    if (--readers_ == 0) ws = grant_locked();
  }
  detail::complete_all(std::move(ws));
}

void AsyncRwLock::release_write() noexcept {
  std::deque<detail::WaiterPtr> ws;
  {
    std::lock_guard lk(m_);
    writer_ = false;
    ws = grant_locked();
  }
  detail::complete_all(std::move(ws));
}

}  // namespace kestovane_base::async
