/*
 * Winds the engine down when the application's run loop reports its exit: the calling thread waits
 * while the engine's shutdown coroutine runs, and if the time limit passes first, a fallback kills
 * the recognizer's child process.
 */
#include "kestovane_client_lib/exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "kestovane_base/async_test.hpp"
#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/app_state.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace klog = kestovane_base::log;

namespace {
constexpr std::string_view kTarget = "kestovane_client_lib";
}

bool shutdown_within_limit(async::Runtime& runtime,
                           std::function<boost::asio::awaitable<void>()> shutdown,
                           std::function<void()> on_timeout) {
  // The coroutine reads `shutdown` from its closure, a temporary that lives until block_on
  // returns, so the wait must stay within this one expression.
  const bool finished =
      async::block_on(runtime, [shutdown = std::move(shutdown)]() -> boost::asio::awaitable<bool> {
        auto r = co_await async::with_timeout(kShutdownLimit, shutdown());
        co_return r.has_value();
      });
  if (!finished) {
    klog::warn(kTarget, "{}", kShutdownTimeoutWarning);
    // Runs on the calling thread once the wait is over; an empty function is allowed and skipped.
    if (on_timeout) on_timeout();
  }
  return finished;
}

void handle_run_event(kestovane_desktop::App& app, const kestovane_desktop::RunEvent& event,
                      async::Runtime& runtime) {
  if (!std::holds_alternative<kestovane_desktop::RunEvent::Exit>(event.kind)) return;
  auto state = app.state<AppState>();
  if (!state) {
    std::fputs("fatal: the application state was never stored\n", stderr);
    std::abort();
  }
  auto engine = state->engine;
  // The result is dropped because the exit goes on either way.
  shutdown_within_limit(
      runtime, [engine] { return engine.shutdown(); },
      // The engine's tasks are left to end with the process; only the recognizer's child
      // process is not left behind.
      [engine] { engine.asr()->kill_worker_now(); });
}

}  // namespace kestovane_client_lib
