// Running coroutines to completion from ordinary code: tests and main().
//
//   Runtime rt;
//   int n = block_on(rt, count_things());   // rethrows what the coroutine threw;
//                                          // TaskCancelled if it was aborted
//   block_on(rt, [&]() -> asio::awaitable<void> { ... co_return; });
//
// Never call block_on from an io thread of the same runtime (it would wait on itself).
#pragma once

#include <stdexcept>
#include <type_traits>

#include "kestovane_base/async.hpp"

namespace kestovane_base::async {

// The coroutine ended by cancellation (seen by block_on when the task was aborted).
struct TaskCancelled : std::runtime_error {
  TaskCancelled() : std::runtime_error("task was cancelled") {}
};

template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  auto r = rt.spawn(std::move(task)).join_blocking();
  if (!r) {
    if (r.error().is_cancelled()) throw TaskCancelled();
    std::rethrow_exception(r.error().exception);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// For a callable returning an awaitable (keeps lambda captures alive while it runs).
template <class F>
requires std::is_invocable_v<F&>
auto block_on(Runtime& rt, F f) {
  using A = std::invoke_result_t<F&>;
  using T = typename A::value_type;
  auto r = rt.spawn(std::move(f)).join_blocking();
  if (!r) {
    if (r.error().is_cancelled()) throw TaskCancelled();
    std::rethrow_exception(r.error().exception);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace kestovane_base::async
