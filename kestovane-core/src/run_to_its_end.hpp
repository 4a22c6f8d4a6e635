// Work that must not be left half done when the task waiting for it is cancelled.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <expected>
#include <type_traits>

#include "kestovane_base/async.hpp"

namespace kestovane_core::engine {

// Runs `work` as a task of its own and waits for its end. When the waiting task is cancelled
// meanwhile, it still waits for that end (the cancellation held back) and is cancelled only
// afterwards, so what `work` changes is either all done or, if it failed, as `work` left it.
// Another exception of `work` is rethrown here.
template <class T>
boost::asio::awaitable<T> run_to_its_end(kestovane_base::async::Executor executor,
                                         boost::asio::awaitable<T> work) {
  auto task = kestovane_base::async::spawn(executor, std::move(work));
  std::exception_ptr cancelled;
  try {
    auto done = co_await task.join();
    if (!done) std::rethrow_exception(done.error().exception);
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(*done);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  (void)co_await task.join();
  std::rethrow_exception(cancelled);
}

}  // namespace kestovane_core::engine
