/*
 * Starts, watches and stops child processes for tests, and brings up a private D-Bus bus with
 * them. Children started by spawn belong to the caller, who must reap each one once, through
 * wait_exit, stop_process or stop_group. Readiness is found by polling: a bus counts as up once
 * its socket accepts a connection.
 */
#include "test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace kestovane_platform::test_process {

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args, const Env& overrides,
                                        Streams streams, bool own_group) {
  // Our environment is copied into a map so that an override replaces a variable instead of adding
  // a second entry of the same name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once `env_strings` is complete, since growing it could move the
  // strings. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = args;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Streams the caller did not name go to /dev/null, so a child neither reads our input nor
  // clutters our output.
  if (devnull >= 0) {
    if (!streams.stdin_fd) posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    if (!streams.stdout_fd) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    if (!streams.stderr_fd) posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  // The copies made on 0, 1 and 2 lose the close-on-exec flag, so a caller can open its pipes with
  // O_CLOEXEC and the child still keeps these ends.
  if (streams.stdin_fd) posix_spawn_file_actions_adddup2(&actions, *streams.stdin_fd, 0);
  if (streams.stdout_fd) posix_spawn_file_actions_adddup2(&actions, *streams.stdout_fd, 1);
  if (streams.stderr_fd) posix_spawn_file_actions_adddup2(&actions, *streams.stderr_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, which stop_group relies on.
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. `args` must hold at least the
  // program's name, which is searched for in PATH if it has no slash.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) return std::unexpected(args[0] + ": " + std::strerror(rc));
  return pid;
}

void stop_process(pid_t pid) {
  // Pids of 0 and below must not reach kill: 0 would signal our own group and -1 every process we
  // may signal. This also lets callers pass -1 for "not running".
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 rounds of 10 ms leave about 2 s for an orderly end before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void stop_group(pid_t pid) {
  // The pid must come from a spawn with `own_group`, as its negative is used below as the group to
  // signal.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 200; ++i) {
    // An unreaped leader still counts as a member of its group, so it must be reaped before the
    // group can be seen to be empty. The flag prevents a second wait for the same pid.
    if (!reaped && ::waitpid(pid, nullptr, WNOHANG) == pid) reaped = true;
    // The group is gone when no member is left to signal.
    if (reaped && ::kill(-pid, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  if (!reaped) ::waitpid(pid, nullptr, 0);
}

std::expected<int, std::string> wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
  // Follows the shell's convention for signals: a child ended by SIGTERM (15) gives 128 + 15 =
  // 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Call it straight after the failing function, before anything else can change errno.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool socket_accepts(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and its last byte is left alone, so the path always ends with a null
  // character.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string session_bus_address(const std::filesystem::path& dir) {
  return "unix:path=" + (dir / "bus").string();
}

std::expected<pid_t, std::string> start_session_bus(const std::filesystem::path& dir) {
  const std::filesystem::path config = dir / "bus.conf";
  std::error_code ec;
  std::filesystem::create_directories(dir / "services", ec);
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:path="
        << (dir / "bus").string() << "</listen>\n  <servicedir>" << (dir / "services").string()
        << "</servicedir>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    if (!out) return std::unexpected(std::string("cannot write the bus configuration"));
  }
  auto pid = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, {});
  if (!pid) return std::unexpected(pid.error());
  // The limit is measured on the steady clock, so changes to the system time do not affect it.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    if (socket_accepts(dir / "bus")) return *pid;
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid)
      return std::unexpected(std::string("dbus-daemon ended before its socket was ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The caller gets no pid on failure, so the daemon must be stopped here.
  stop_process(*pid);
  return std::unexpected(std::string("dbus-daemon socket not ready after 10 s"));
}

// Returns what arrived until a newline, the end of input or the time limit, so the text may be
// partial or empty. Reads take up to 64 bytes at once: if "7\nab" arrives in one piece, all of it
// is returned.
std::string read_first_line(int fd, std::chrono::milliseconds within) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out anew in each round, so input trickling in cannot stretch
    // the total wait beyond `within`.
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

}  // namespace kestovane_platform::test_process
