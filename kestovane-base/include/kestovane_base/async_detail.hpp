// Internal machinery shared by the async primitives: a parked coroutine ("waiter") that is
// completed exactly once, either by a notifier or by cancellation. Not part of the public API.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestovane_base::async::detail {

using error_code = boost::system::error_code;

// Whether `e` holds system_error(operation_aborted), i.e. the end of a cancelled operation.
bool is_operation_aborted(const std::exception_ptr& e);

// One suspended operation. `claim()` decides the single winner between "notified" and
// "cancelled"; only the winner calls `complete()`, which resumes the coroutine on its own
// executor (never inline, so notifiers may call it right after dropping their lock).
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  virtual void complete(error_code ec) = 0;
  // Same, for a notifier whose own handler is about to end: on an io thread of the waiter's
  // context the waiter runs next on that thread, instead of waking another one.
  virtual void complete_as_continuation(error_code ec) = 0;

  int tag = 0;  // free for the owning primitive (e.g. reader/writer)

 private:
  std::atomic<bool> claimed_{false};
};

using WaiterPtr = std::shared_ptr<Waiter>;

// FIFO of waiters; guarded by the owning primitive's mutex.
class WaitList {
 public:
  void push(WaiterPtr w) { q_.push_back(std::move(w)); }
  bool empty() const noexcept { return q_.empty(); }
  std::size_t size() const noexcept { return q_.size(); }
  // Front waiter without claiming it (nullptr when empty).
  Waiter* front() const noexcept { return q_.empty() ? nullptr : q_.front().get(); }
  // Pops waiters until one can be claimed; that one is returned (or nullptr).
  WaiterPtr pop_claimed() {
    while (!q_.empty()) {
      WaiterPtr w = std::move(q_.front());
      q_.pop_front();
      if (w->claim()) return w;
    }
    return nullptr;
  }
  // Claims every waiter; the caller completes them after dropping its lock.
  std::deque<WaiterPtr> take_all() {
    std::deque<WaiterPtr> out;
    for (auto& w : q_)
      if (w->claim()) out.push_back(std::move(w));
    q_.clear();
    return out;
  }
  void remove(const Waiter* w) {
    auto it = std::find_if(q_.begin(), q_.end(), [w](const WaiterPtr& p) { return p.get() == w; });
    if (it != q_.end()) q_.erase(it);
  }

 private:
  std::deque<WaiterPtr> q_;
};

inline void complete_all(std::deque<WaiterPtr>&& ws, error_code ec = {}) {
  for (auto& w : ws) w->complete(ec);
}

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec) override {
    auto self = std::static_pointer_cast<WaiterImpl>(shared_from_this());
    if (off_io_thread()) {
      work_->execute([self, ec]() mutable { self->finish(ec); });
      return;
    }
    boost::asio::post(*work_, [self, ec]() mutable { self->finish(ec); });
  }
  void complete_as_continuation(error_code ec) override {
    auto self = std::static_pointer_cast<WaiterImpl>(shared_from_this());
    if (off_io_thread()) {
      work_->execute([self, ec]() mutable { self->finish(ec); });
      return;
    }
    boost::asio::defer(*work_, [self, ec]() mutable { self->finish(ec); });
  }

 private:
  void finish(error_code ec) {
    // The cancellation handler must be gone before the coroutine resumes.
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(handler_);
    work_.reset();  // the handler's own executor keeps the work from here
    std::move(h)(ec);
  }

  // A thread that runs no io_context (a back end's reader thread, the GLib thread) can be
  // inside no strand or io_context either, so a plain execute queues the resumption just as
  // post would, and is never inline; it skips the blocking.never and relationship variants of
  // the executor, each a new type-erased copy (an allocation per wake-up for a strand).
  static bool off_io_thread() noexcept {
    return boost::asio::detail::thread_context::top_of_thread_call_stack() == nullptr;
  }

  Handler handler_;
  std::optional<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>
      work_;
};

// Cancellation-slot handler: if it wins the claim, it unlinks the waiter and completes it
// with operation_aborted. `m`/`list` may be null for waiters that live in no list.
struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  std::mutex* m;
  WaitList* list;
  void operator()(boost::asio::cancellation_type_t) const {
    auto w = waiter.lock();
    if (!w) return;
    if (m) {
      std::unique_lock lk(*m);
      if (!w->claim()) return;
      list->remove(w.get());
    } else if (!w->claim()) {
      return;
    }
    w->complete(boost::asio::error::operation_aborted);
  }
};

// Creates the waiter for `handler`, hooks up cancellation and hands it to `setup`, which
// must park it (or complete it) — all while the caller holds `m` if a list is involved.
template <class Handler, class Setup>
void make_waiter(Handler&& handler, std::mutex* m, WaitList* list, Setup&& setup) {
  using H = std::decay_t<Handler>;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto w = std::make_shared<WaiterImpl<H>>(std::forward<Handler>(handler));
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{w, m, list});
  setup(WaiterPtr(w));
}

// Parks the calling coroutine on `list` unless `ready()` (evaluated under `m`) holds.
// Resumes when a notifier completes the waiter (the caller then re-checks its state);
// throws system_error(operation_aborted) when cancelled.
// `tag` is stored on the waiter for the owner's hand-off logic.
template <class Ready>
boost::asio::awaitable<void> park(std::mutex& m, WaitList& list, Ready ready, int tag = 0) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      [&m, &list, &ready, tag](auto handler) {
        std::unique_lock lk(m);
        if (ready()) {
          lk.unlock();
          make_waiter(std::move(handler), nullptr, nullptr, [](WaiterPtr w) {
            w->claim();
            w->complete({});
          });
          return;
        }
        make_waiter(std::move(handler), &m, &list, [&list, tag](WaiterPtr w) {
          w->tag = tag;
          list.push(std::move(w));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace kestovane_base::async::detail
