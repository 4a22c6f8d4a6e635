#pragma once

// Inside of AsrRunner, shared by the worker manager and the transcription code.

#include <memory>
#include <mutex>
#include <optional>

#include "kestovane_asr/lib.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/http.hpp"

namespace kestovane_asr {

namespace detail {

struct WorkerProc;  // the running worker (process and pipes); see runner.cpp

// A second process descriptor of the running worker, reachable without the worker lock, so a
// shutdown whose time ran out can still kill it. A process descriptor never names another
// process, however late the signal comes.
struct KillSwitch {
  explicit KillSwitch(int fd) : pidfd(fd) {}
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;
  void kill() const;
  int pidfd = -1;
};

// Outcome of the last attempt to bring the worker up.
struct WorkerProbe {
  std::filesystem::path model_dir;
  std::optional<std::filesystem::path> python;
  std::optional<std::string> error;
  std::size_t threads = 0;
};

}  // namespace detail

struct AsrRunner::Impl {
  Impl(boost::asio::any_io_executor executor, AsrRunnerOptions options);
  ~Impl();

  boost::asio::any_io_executor executor;
  AsrRunnerOptions options;
  kestovane_base::http::Client client;

  kestovane_base::async::AsyncMutex worker_lock;
  std::unique_ptr<detail::WorkerProc> worker;  // guarded by worker_lock
  std::uint64_t starts = 0;                    // workers started so far; guarded by worker_lock

  // The running worker's switch; held only to copy it in or out.
  std::mutex kill_mutex;
  std::weak_ptr<detail::KillSwitch> kill_switch;

  mutable std::mutex probe_mutex;  // held only to copy the probe in or out
  std::optional<detail::WorkerProbe> probe;
};

}  // namespace kestovane_asr
