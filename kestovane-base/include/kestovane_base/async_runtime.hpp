// The runtime: one io_context run by several threads, a separate pool for blocking calls,
// tasks with join handles and abort, and spawn_blocking.
//
//   Runtime rt;                                   // hardware concurrency threads (>= 2)
//   JoinHandle<int> h = rt.spawn(compute());      // or spawn(executor, compute())
//   h.abort();                                    // the task's current wait throws
//                                                 // operation_aborted; its guards unwind
//   std::expected<int, JoinError> r = co_await h.join();
//
//   auto bytes = co_await spawn_blocking([&] { return read_whole_file(path); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kestovane_base/async_detail.hpp"

namespace kestovane_base::async {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// Why a task produced no value.
struct JoinError {
  enum class Kind {
    Cancelled,  // aborted (or ended by operation_aborted)
    Failed,     // ended by another exception, kept in `exception`
  };
  Kind kind = Kind::Cancelled;
  std::exception_ptr exception;

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  // "task was cancelled", or "task failed: " followed by the exception's what().
  std::string message() const;
};

namespace detail {
class TaskCore;
template <class T>
class TaskState;
class Activity;
}  // namespace detail

class Runtime;

namespace detail {
// Work handed to `rt`'s blocking pool, counted so a test clock waits for it (no-op for null).
void blocking_started(Runtime* rt) noexcept;
// The pool has begun running it (a bounded shutdown waits for these only).
void blocking_entered(Runtime* rt) noexcept;
void blocking_finished(Runtime* rt) noexcept;
// The book-keeping of `rt` (null for null).
Activity* activity_of(Runtime* rt) noexcept;
}  // namespace detail

// Aborts a task from anywhere; copyable, cheap, safe after the task ended (then a no-op).
class AbortHandle {
 public:
  AbortHandle() = default;
  void abort() const;
  bool is_finished() const;

 private:
  template <class>
  friend class JoinHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::TaskCore> core_;
};

// Owner's handle of a spawned task. Move-only. Dropping it detaches the task (it runs on);
// use abort() to stop it. join() may be awaited once.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Thread-safe. The task's current (or next) wait ends with operation_aborted, so the
  // coroutine unwinds and its RAII guards run. No-op once finished.
  void abort() const;
  bool is_finished() const;
  AbortHandle abort_handle() const { return AbortHandle(core_); }

  // Waits for the end: the value, or JoinError (Cancelled / Failed with the exception).
  // Cancelling the joiner does not affect the task.
  asio::awaitable<std::expected<T, JoinError>> join();
  // Blocking form for main() and tests; never call it on an io thread.
  std::expected<T, JoinError> join_blocking();

  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const Executor&, asio::awaitable<U>);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s);
  std::shared_ptr<detail::TaskState<T>> state_;
  std::shared_ptr<detail::TaskCore> core_;
};

// Starts `task` on its own strand of `ex`. Use this (or Runtime::spawn) rather than co_spawn.
template <class T>
JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> task);

// Same, for a callable returning an awaitable (e.g. a coroutine lambda). The callable is kept
// alive for the whole task, so lambda captures stay valid — prefer this for lambdas.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(const Executor& ex, F f);

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;    // 0: hardware concurrency, at least 2
    std::size_t blocking_threads = 0;  // 0: max(8, 2 x hardware concurrency)
  };

  Runtime();
  explicit Runtime(Options options);
  // shutdown()
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Handlers run through this executor are counted while queued or running, so a TestClock
  // can tell when the runtime has nothing left to do but wait.
  Executor executor() noexcept;
  asio::io_context& context() noexcept { return ctx_; }
  std::size_t worker_threads() const noexcept { return threads_.size(); }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return async::spawn(executor(), std::move(task));
  }
  template <class F>
  requires std::is_invocable_v<F&>
  auto spawn(F f) { return async::spawn(executor(), std::move(f)); }

  // Aborts every task on this runtime, lets them unwind (up to `grace` of real time), then
  // stops the io threads and the blocking pool (a blocking call already running is waited
  // for). Idempotent. Must not be called from one of its own io threads (throws
  // std::logic_error). Tasks spawned afterwards never run.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // `shutdown`, waiting at most `blocking_limit` of real time for blocking calls still
  // running. False when one still ran then: the pool's threads are left to the process's
  // end, which has to follow at once and without destructors (std::_Exit), since nothing
  // will join them. For a process on its way out that must not hang on a stuck call.
  bool shutdown_within(std::chrono::milliseconds grace, std::chrono::milliseconds blocking_limit);

  // The runtime whose io thread (or blocking call run by spawn_blocking) calls this, or
  // nullptr.
  static Runtime* current() noexcept;

  asio::thread_pool& blocking_pool() noexcept { return *pool_; }

 private:
  friend detail::Activity* detail::activity_of(Runtime* rt) noexcept;
  friend void detail::blocking_started(Runtime* rt) noexcept;
  friend void detail::blocking_entered(Runtime* rt) noexcept;
  friend void detail::blocking_finished(Runtime* rt) noexcept;

  std::shared_ptr<detail::Activity> activity_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::size_t blocking_running_ = 0;  // running on the pool; guarded by m_
  bool shut_down_ = false;
};

// Runs `f()` on the blocking pool (the current Runtime's, or a process-wide one when called
// outside any Runtime) and resumes on the caller's executor with its result. An exception
// thrown by `f` is rethrown in the awaiting coroutine. If the awaiting task is aborted, it
// resumes at once with operation_aborted; `f` itself cannot be interrupted and its result is
// then dropped — so `f` must own (copy) whatever it touches.
template <class F>
requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f);

// ---------------------------------------------------------------------------------------
// Implementation

namespace detail {

JoinError make_join_error(std::exception_ptr e);

// Part of a task that does not depend on its result type: cancellation, registration, the
// end and its error, and joining.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(asio::strand<Executor> strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore() = default;

  void abort();
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  asio::strand<Executor>& strand() noexcept { return strand_; }
  asio::cancellation_signal& signal() noexcept { return signal_; }
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }

  // Registers the task with its execution context so Runtime::shutdown can abort it.
  void register_task();
  // Called on the strand when the coroutine has ended.
  void on_finished();

  // Records how the coroutine ended, then wakes every joiner (outside the lock).
  void finish(std::exception_ptr e) {
    {
      std::lock_guard lk(m_);
      if (e) error_ = make_join_error(e);
      finished_.store(true, std::memory_order_release);
    }
    on_finished();
    std::deque<WaiterPtr> ws;
    {
      std::lock_guard lk(m_);
      ws = joiners_.take_all();
    }
    cv_.notify_all();
    complete_all(std::move(ws));
  }
  asio::awaitable<void> wait() {
    co_await park(m_, joiners_, [this] { return is_finished(); });
  }
  void wait_blocking() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return is_finished(); });
  }

 protected:
  std::mutex m_;
  WaitList joiners_;
  std::condition_variable cv_;
  std::atomic<bool> finished_{false};
  std::optional<JoinError> error_;

 private:
  asio::strand<Executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  bool registered_ = false;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  void set_value(T v) { value_.emplace(std::move(v)); }

  std::expected<T, JoinError> take() {
    std::lock_guard lk(m_);
    if (error_) return std::unexpected(*error_);
    if (!value_)
      return std::unexpected(
          JoinError{JoinError::Kind::Failed,
                    std::make_exception_ptr(std::logic_error("task result already taken"))});
    std::expected<T, JoinError> r(std::move(*value_));
    value_.reset();
    return r;
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  std::expected<void, JoinError> take() {
    std::lock_guard lk(m_);
    if (error_) return std::unexpected(*error_);
    return {};
  }
};

template <class T>
asio::awaitable<void> task_body(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
  // An abort that arrived before the first resumption must still stop the task.
  if (st->abort_requested()) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    st->set_value(co_await std::move(task));
  }
}

// The executor of the blocking pool that spawn_blocking uses from this thread.
asio::thread_pool::executor_type blocking_executor();

// Makes Runtime::current() answer `rt` on this thread while alive (used on pool threads).
class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(Runtime* rt) noexcept;
  ~CurrentRuntimeScope();
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  Runtime* previous_;
};

}  // namespace detail

template <class T>
JoinHandle<T>::JoinHandle(std::shared_ptr<detail::TaskState<T>> s)
    : state_(s), core_(std::move(s)) {}

template <class T>
void JoinHandle<T>::abort() const {
  if (core_) core_->abort();
}

template <class T>
bool JoinHandle<T>::is_finished() const {
  return core_ && core_->is_finished();
}

template <class T>
asio::awaitable<std::expected<T, JoinError>> JoinHandle<T>::join() {
  auto st = state_;
  co_await st->wait();
  co_return st->take();
}

template <class T>
std::expected<T, JoinError> JoinHandle<T>::join_blocking() {
  state_->wait_blocking();
  return state_->take();
}

template <class T>
JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> task) {
  // Spawning from inside a task passes that task's strand; the new task gets a strand of its
  // own on the same context, or parent and child would needlessly take turns.
  const auto* parent = ex.target<asio::strand<Executor>>();
  auto st = std::make_shared<detail::TaskState<T>>(
      asio::make_strand(parent ? parent->get_inner_executor() : ex));
  st->register_task();
  auto strand = st->strand();
  asio::co_spawn(strand, detail::task_body<T>(st, std::move(task)),
                 asio::bind_cancellation_slot(
                     st->signal().slot(),
                     asio::bind_executor(strand, [st](std::exception_ptr e) { st->finish(e); })));
  return JoinHandle<T>(std::move(st));
}

template <class F>
requires std::is_invocable_v<F&>
auto spawn(const Executor& ex, F f) {
  using A = std::invoke_result_t<F&>;
  using T = typename A::value_type;
  auto holder = [](F fn) -> asio::awaitable<T> { co_return co_await fn(); };
  return spawn<T>(ex, holder(std::move(f)));
}

namespace detail {

template <class R>
struct BlockingResult {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};

}  // namespace detail

template <class F>
requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto pool = detail::blocking_executor();
  Runtime* rt = Runtime::current();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code)>(
      [&](auto handler) {
        detail::make_waiter(std::move(handler), nullptr, nullptr, [&](detail::WaiterPtr w) {
          detail::blocking_started(rt);
          asio::post(pool, [w, result, rt, fn = std::move(f)]() mutable {
            detail::CurrentRuntimeScope scope(rt);
            detail::blocking_entered(rt);
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                result->value = true;
              } else {
                result->value.emplace(fn());
              }
            } catch (...) {
              result->error = std::current_exception();
            }
            // The resumption is counted by the caller's executor before this call is not.
            if (w->claim()) w->complete({});
            detail::blocking_finished(rt);
          });
        });
      },
      asio::use_awaitable);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

}  // namespace kestovane_base::async
