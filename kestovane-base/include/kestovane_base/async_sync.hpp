// Locks that suspend instead of blocking a thread, for state shared by tasks across co_await.
//
//   AsyncMutex m;
//   { auto guard = co_await m.lock(); ... co_await something(); ... }  // released on scope exit
//
//   AsyncRwLock rw;
//   { auto r = co_await rw.read(); ... }
//   { auto w = co_await rw.write(); ... }
//
// Both are FIFO: a lock is handed straight to the longest waiter, so nobody barges in and
// nobody starves. A waiter that is cancelled (its task aborted, a time-out) leaves the queue
// cleanly and never ends up owning the lock. The lock objects are neither copyable nor
// movable and must outlive their guards and waiters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "kestovane_base/async_detail.hpp"

namespace kestovane_base::async {

class AsyncMutex {
 public:
  // Owns the lock until destroyed, moved from or unlock()ed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() noexcept;
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits (FIFO, cancellable) for the lock.
  boost::asio::awaitable<Guard> lock();
  // The lock if it is free and nobody is queued, else nullopt.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Coroutines waiting in lock() (for diagnostics and tests).
  std::size_t queued() const;

 private:
  void release() noexcept;
  mutable std::mutex m_;
  detail::WaitList waiters_;
  bool locked_ = false;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) noexcept : l_(l) {}
    AsyncRwLock* l_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) noexcept : l_(l) {}
    AsyncRwLock* l_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access; waits while a writer holds the lock or is queued (writers do not starve).
  boost::asio::awaitable<ReadGuard> read();
  // Exclusive access.
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  void release_read() noexcept;
  void release_write() noexcept;
  // Hands the lock to the queue's front (one writer or a run of readers); under m_.
  std::deque<detail::WaiterPtr> grant_locked();
  mutable std::mutex m_;
  detail::WaitList waiters_;  // tag: 0 reader, 1 writer
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace kestovane_base::async
