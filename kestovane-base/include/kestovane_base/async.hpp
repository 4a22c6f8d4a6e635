// The asynchronous toolkit every module builds on: one multi-threaded runtime, a pool for
// blocking calls, queues, one-shot replies, watched flags, broadcast, async locks and time
// that tests can drive by hand.
//
// Ground rules (see the individual headers for details):
// - Start coroutines with `Runtime::spawn` or the free `spawn`: each task runs on its own
//   strand, which is what makes cancellation (abort, time-outs) safe on the multi-threaded
//   io_context. Plain `asio::co_spawn` on the bare io_context executor is not supported.
// - Never block an io thread: wrap blocking work in `co_await spawn_blocking(f)`.
// - Never hold a std::mutex across co_await; use AsyncMutex / AsyncRwLock.
// - Every wait here is cancellable: aborting the task makes the awaited operation throw
//   `boost::system::system_error` (operation_aborted), so RAII guards in the frame unwind.
//   After an abort every further co_await in that task throws too (Asio's throw_if_cancelled);
//   cleanup that must still await something does
//   `co_await asio::this_coro::reset_cancellation_state();` first.
// - Measure and wait with `Clock` / `Timer` / `sleep_for` / `with_timeout` so that tests can
//   run on `TestClock`.
// - Primitives (channels, locks, ...) must not outlive the Runtime whose tasks wait on them.
#pragma once

#include "kestovane_base/async_channel.hpp"
#include "kestovane_base/async_runtime.hpp"
#include "kestovane_base/async_sync.hpp"
#include "kestovane_base/async_time.hpp"
