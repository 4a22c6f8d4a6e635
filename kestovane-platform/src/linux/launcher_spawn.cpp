#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kestovane_platform/launcher.hpp"

extern char** environ;

namespace kestovane_platform::launcher {

namespace {

// posix_spawn runs nothing of ours between fork and exec, so it is safe from a process with
// other threads. The child gets /dev/null for its standard streams, the default signal
// dispositions and a session of its own, so that an application it starts is not tied to
// the client's terminal or process group.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) {
  if (!program.is_absolute())
    return std::unexpected(fmt::format("not an absolute program path: {}", program.string()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  struct Attributes {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Attributes() {
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attr);
    }
    ~Attributes() {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
  } a;
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    step(posix_spawn_file_actions_addopen(&a.actions, fd, "/dev/null",
                                          fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
  step(posix_spawn_file_actions_addclosefrom_np(&a.actions, STDERR_FILENO + 1));
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  step(posix_spawnattr_setsigdefault(&a.attr, &defaults));
  step(posix_spawnattr_setsigmask(&a.attr, &unblocked));
  step(posix_spawnattr_setflags(
      &a.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID));
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &a.actions, &a.attr, argv.data(), environ);
  if (rc != 0)
    return std::unexpected(fmt::format("cannot start {}: {}", program.string(), std::strerror(rc)));
  return pid;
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
