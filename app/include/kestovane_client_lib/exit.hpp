// The exit handler: on the loop's exit event the engine gets a bounded time to shut down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "kestovane_base/async.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

inline constexpr std::chrono::seconds kShutdownLimit{5};
inline constexpr std::string_view kShutdownTimeoutWarning = "客户端退出清理超时，继续退出";
// After the loop: how long the runtime's tasks get to unwind, and how long blocking calls
// still running may hold the process's end.
inline constexpr std::chrono::milliseconds kRuntimeGrace{2000};
inline constexpr std::chrono::milliseconds kBlockingCallsLimit{1000};
inline constexpr std::string_view kBlockingCallsWarning =
    "a blocking call did not end at exit; the process ends without it";

// Blocks the calling (main) thread on `runtime` until `shutdown` finished or `kShutdownLimit`
// passed; in the second case writes the warning once and calls `on_timeout`. Returns whether
// the shutdown finished in time.
bool shutdown_within_limit(kestovane_base::async::Runtime& runtime,
                           std::function<boost::asio::awaitable<void>()> shutdown,
                           std::function<void()> on_timeout = {});

// The run-event handler: acts on the exit event only, shutting the engine of AppState down.
void handle_run_event(kestovane_desktop::App& app, const kestovane_desktop::RunEvent& event,
                      kestovane_base::async::Runtime& runtime);

}  // namespace kestovane_client_lib
