/*
 * Starts child processes through posix_spawn and prepares environments for them. Spawning gathers
 * the argument arrays, stream redirections, signal settings and process group first, and launches
 * only if every preparation step succeeded. The environment helper returns "NAME=value" strings,
 * the form in which the spawn options are read.
 */
#include "kestovane_base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace kestovane_base::process {

std::expected<pid_t, std::error_code> spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const SpawnOptions& options) {
  // The pointers borrow from program and args, which must stay unchanged until posix_spawn
  // returns. The program path doubles as argv[0].
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An absent env passes on the parent's environment, while a present but empty one gives the
  // child no variables.
  if (options.env) {
    for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  // The destructor releases both objects on every way out of the function.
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
  // Keeps the first error; later steps still run, but their results are dropped.
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  // A stream without a given descriptor is opened on /dev/null, so the child does not inherit the
  // parent's.
  const std::pair<int, const std::optional<int>*> streams[] = {
      {STDIN_FILENO, &options.in}, {STDOUT_FILENO, &options.out}, {STDERR_FILENO, &options.err}};
  for (const auto& [fd, given] : streams) {
    if (*given)
      step(posix_spawn_file_actions_adddup2(&a.actions, **given, fd));
    else
      step(posix_spawn_file_actions_addopen(&a.actions, fd, "/dev/null",
                                            fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
  }
  // Descriptors some other part of the process opened without close-on-exec do not belong
  // to the child.
  step(posix_spawn_file_actions_addclosefrom_np(&a.actions, STDERR_FILENO + 1));

  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  if (options.reset_all_signals) {
    sigfillset(&defaults);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    step(posix_spawnattr_setsigmask(&a.attr, &unblocked));
    flags |= POSIX_SPAWN_SETSIGMASK;
  } else {
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // child.
    sigaddset(&defaults, SIGPIPE);
  }
  step(posix_spawnattr_setsigdefault(&a.attr, &defaults));
  switch (options.group) {
    case ProcessGroup::Same:
      break;
    case ProcessGroup::Own:
      // Zero makes the child's own pid its group id.
      step(posix_spawnattr_setpgroup(&a.attr, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
      break;
    case ProcessGroup::OwnSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  // The mask, defaults and group take effect only through their flags, so this must follow the
  // switch.
  step(posix_spawnattr_setflags(&a.attr, flags));

  pid_t pid = -1;
  if (rc == 0)
    rc = ::posix_spawn(&pid, program.c_str(), &a.actions, &a.attr, argv.data(),
                       options.env ? envp.data() : environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  // An inherited entry is dropped only if '=' directly follows the name: "PATH" replaces
  // "PATH=/bin" but leaves "PATHEXT=x".
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra)
      if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
        replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

}  // namespace kestovane_base::process
