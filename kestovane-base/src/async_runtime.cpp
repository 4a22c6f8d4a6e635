/*
 * Runs handlers on a set of io threads and blocking calls on a separate pool, and shuts both down
 * in a fixed order. Executors handed out by a Runtime wrap those of its io_context, so that its
 * Activity counts each function from handover to completion. Tasks enter themselves in a registry
 * kept by their execution context, from which shutdown takes the ones to abort. The io threads
 * still running and the blocking calls in progress are counted under m_, and shutdown waits on cv_
 * for them to reach zero.
 */
#include "kestovane_base/async_runtime.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "async_activity.hpp"

namespace kestovane_base::async {

namespace {

// Set by io threads for as long as they serve, and by CurrentRuntimeScope on other threads; null
// means no Runtime is current.
thread_local Runtime* t_current = nullptr;

asio::thread_pool& fallback_pool() {
  // For spawn_blocking outside any Runtime (e.g. a test on a bare io_context).
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Wraps an executor of the runtime's io_context: each function is counted from the moment it
// is handed over until it has run, whether it runs inline or is queued. Every property is
// the inner executor's.
template <class Inner>
class CountingExecutor {
 public:
  CountingExecutor(Inner inner, detail::Activity* activity) noexcept
      : inner_(std::move(inner)), activity_(activity) {}

  template <class Property>
  requires asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
  requires asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& p) const {
    using Required = std::decay_t<decltype(asio::require(inner_, p))>;
    // Wrapped again, so that work given to the derived executor is counted by the same Activity.
    return CountingExecutor<Required>(asio::require(inner_, p), activity_);
  }

  template <class F>
  void execute(F&& f) const {
    // Counted before the handover: the function may already have run and called end() by the time
    // execute() returns, and queued work must not look idle.
    activity_->begin();
    inner_.execute(Counted<std::decay_t<F>>{std::forward<F>(f), activity_});
  }

  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.activity_ == b.activity_;
  }

 private:
  template <class F>
  struct Counted {
    F f;
    detail::Activity* activity;
    void operator()() {
      // A destructor does the counting down, so a function that throws is still taken off the
      // count before the exception reaches the io thread's loop.
      struct Done {
        detail::Activity* a;
        ~Done() { a->end(); }
      } done{activity};
      std::move(f)();
    }
  };

  Inner inner_;
  detail::Activity* activity_;
};

}  // namespace

namespace detail {

// Blocking calls have two counts. The Activity raised here is what the test clock looks at;
// blocking_running_, raised in blocking_entered(), is what shutdown_within() waits for.
void blocking_started(Runtime* rt) noexcept {
  if (rt) rt->activity_->begin();
}

void blocking_entered(Runtime* rt) noexcept {
  if (!rt) return;
  std::lock_guard lk(rt->m_);
  ++rt->blocking_running_;
}

void blocking_finished(Runtime* rt) noexcept {
  if (!rt) return;
  rt->activity_->end();
  std::lock_guard lk(rt->m_);
  if (--rt->blocking_running_ == 0) rt->cv_.notify_all();
}

Activity* activity_of(Runtime* rt) noexcept {
  return rt ? rt->activity_.get() : nullptr;
}

// Tasks alive on one execution context, so a Runtime can abort them all at shutdown.
class TaskRegistry : public asio::detail::execution_context_service_base<TaskRegistry> {
 public:
  explicit TaskRegistry(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<TaskRegistry>(ctx) {}
  void shutdown() override {}

  void add(const std::shared_ptr<TaskCore>& t) {
    std::lock_guard lk(m_);
    // Held weakly, so the registry does not keep a task alive; the raw address serves only as the
    // key for remove().
    tasks_[t.get()] = t;
  }
  void remove(TaskCore* t) {
    std::lock_guard lk(m_);
    tasks_.erase(t);
  }
  // Takes strong references under the lock, so the caller can abort the tasks without holding it.
  // A task whose last owner is gone is left out.
  std::vector<std::shared_ptr<TaskCore>> snapshot() {
    std::vector<std::shared_ptr<TaskCore>> out;
    std::lock_guard lk(m_);
    for (auto& [p, w] : tasks_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

 private:
  std::mutex m_;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> tasks_;
};

namespace {
TaskRegistry& registry_of(const Executor& ex) {
  // The service is created on first use, one per context, so tasks on a bare io_context get a
  // registry too.
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}
}  // namespace

// Needs a shared_ptr that already owns the task, so it cannot be called from the constructor.
void TaskCore::register_task() {
  registry_of(strand_.get_inner_executor()).add(shared_from_this());
  registered_ = true;
}

void TaskCore::on_finished() {
  // Runs on the strand, like every emit, so the slot is never cleared under an emit.
  signal_.slot().clear();
  if (registered_) registry_of(strand_.get_inner_executor()).remove(this);
}

void TaskCore::abort() {
  // The request is on record before the emit is posted. The emit goes through the strand because a
  // cancellation signal must not be used from two threads at once, and the task may have finished
  // by then, hence the second check there.
  abort_requested_.store(true, std::memory_order_release);
  if (is_finished()) return;
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

JoinError make_join_error(std::exception_ptr e) {
  // Judged by the exception alone: an operation_aborted that escapes the task counts as cancelled
  // even if nobody called abort().
  if (is_operation_aborted(e)) return JoinError{JoinError::Kind::Cancelled, e};
  return JoinError{JoinError::Kind::Failed, e};
}

asio::thread_pool::executor_type blocking_executor() {
  if (t_current) return t_current->blocking_pool().get_executor();
  return fallback_pool().get_executor();
}

CurrentRuntimeScope::CurrentRuntimeScope(Runtime* rt) noexcept : previous_(t_current) {
  t_current = rt;
}

CurrentRuntimeScope::~CurrentRuntimeScope() {
  // Puts back the earlier value rather than null, so scopes can be nested.
  t_current = previous_;
}

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

std::string JoinError::message() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  try {
    if (exception) std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
  }
  return "task failed: unknown exception";
}

void AbortHandle::abort() const {
  if (core_) core_->abort();
}

bool AbortHandle::is_finished() const {
  // An empty handle gives false, so waiting on one for true would not end.
  return core_ && core_->is_finished();
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : activity_(detail::register_runtime()) {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // Zero asks for the default: 16 hardware threads give 16 workers and 32 blocking threads, while
  // an unknown count (0, taken as 1) gives 2 and 8.
  const std::size_t workers =
      options.worker_threads ? options.worker_threads : std::max<std::size_t>(2, hw);
  const std::size_t blocking =
      options.blocking_threads ? options.blocking_threads : std::max<std::size_t>(8, 2 * hw);
  pool_ = std::make_unique<asio::thread_pool>(blocking);
  // Keeps run() from returning while there is nothing to do; shutdown drops it.
  guard_.emplace(ctx_.get_executor());
  // Set before the first thread starts, since each thread takes itself off this count when it
  // ends.
  running_ = workers;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      t_current = this;
      for (;;) {
        try {
          ctx_.run();
          // A normal return means the context is out of work or stopped. After an exception the
          // loop enters run() again, which asio allows without a restart.
          break;
        } catch (const std::exception& e) {
          // A handler must not throw; keep the thread serving the others.
          std::fprintf(stderr, "kestovane_base::async: handler threw: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "kestovane_base::async: handler threw\n");
        }
      }
      t_current = nullptr;
      std::lock_guard lk(m_);
      if (--running_ == 0) cv_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

Executor Runtime::executor() noexcept {
  // The wrapper holds a plain pointer to the Activity, so no copy of this executor may be used
  // after the Runtime is destroyed.
  return CountingExecutor<asio::io_context::executor_type>(ctx_.get_executor(), activity_.get());
}

Runtime* Runtime::current() noexcept {
  return t_current;
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  (void)shutdown_within(grace, std::chrono::milliseconds::max());
}

bool Runtime::shutdown_within(std::chrono::milliseconds grace,
                              std::chrono::milliseconds blocking_limit) {
  // t_current alone is not enough, as a CurrentRuntimeScope can set it on a thread outside
  // threads_. Only a listed thread would end up joining itself.
  if (t_current == this && std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
                             return t.get_id() == std::this_thread::get_id();
                           }) != threads_.end())
    throw std::logic_error("Runtime::shutdown called from its own io thread");
  {
    std::lock_guard lk(m_);
    // Later calls return at once, so the destructor does nothing more after an explicit shutdown.
    if (shut_down_) return true;
    shut_down_ = true;
  }
  // A runtime on its way out is not waited for by a test clock any more.
  detail::unregister_runtime(*activity_);
  // Aborts are posted while the io threads still serve, so that tasks can unwind within the grace
  // period; only then is the guard dropped, which lets run() return when the work is gone.
  for (auto& t : asio::use_service<detail::TaskRegistry>(ctx_).snapshot()) t->abort();
  guard_.reset();
  {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, grace, [this] { return running_ == 0; });
  }
  // Whatever has not finished within the grace period is left unrun.
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Calls still queued in the pool are dropped, but one already running cannot be interrupted.
  pool_->stop();
  bool drained = true;
  // The maximum stands for no limit: the timed wait is skipped and join() below waits as long as
  // it takes.
  if (blocking_limit != std::chrono::milliseconds::max()) {
    std::unique_lock lk(m_);
    drained = cv_.wait_for(lk, blocking_limit, [this] { return blocking_running_ == 0; });
  }
  if (!drained) {
    // Kept reachable and never destroyed: its destructor would join the stuck call.
    static auto* abandoned = new std::vector<std::unique_ptr<asio::thread_pool>>();
    std::lock_guard lk(m_);
    abandoned->push_back(std::move(pool_));
    return false;
  }
  pool_->join();
  return true;
}

}  // namespace kestovane_base::async
