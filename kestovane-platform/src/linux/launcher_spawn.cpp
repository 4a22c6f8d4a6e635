#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kestovane_base/process.hpp"
#include "kestovane_platform/launcher.hpp"

namespace kestovane_platform::launcher {

namespace {

// The child gets /dev/null for its standard streams, the default signal dispositions and a
// session of its own, so that an application it starts is not tied to the client's terminal
// or process group.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) {
  if (!program.is_absolute())
    return std::unexpected(fmt::format("not an absolute program path: {}", program.string()));
  auto pid = kestovane_base::process::spawn(
      program, args,
      {.reset_all_signals = true, .group = kestovane_base::process::ProcessGroup::OwnSession});
  if (!pid)
    return std::unexpected(
        fmt::format("cannot start {}: {}", program.string(), pid.error().message()));
  return *pid;
}

}  // namespace

std::expected<int, std::string> SpawnLauncher::run(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  auto pid = spawn(program, args);
  if (!pid) return std::unexpected(pid.error());
  // The helpers hand the application over and end at once; only a helper that hangs meets
  // the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::unexpected(fmt::format("{} ended by signal {}", program.string(),
                                         WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    if (done < 0 && errno != EINTR)
      return std::unexpected(
          fmt::format("cannot wait for {}: {}", program.string(), std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      return std::unexpected(
          fmt::format("{} did not end within {} ms", program.string(), limit.count()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::expected<void, std::string> SpawnLauncher::start_detached(
    const std::filesystem::path& program) {
  auto pid = spawn(program, {});
  if (!pid) return std::unexpected(pid.error());
  // Reaped by a small thread, so it never lingers as a zombie of ours however long it runs.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Environment SpawnLauncher::environment() const {
  return Environment::from_process();
}

}  // namespace kestovane_platform::launcher
