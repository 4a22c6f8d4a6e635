// Child processes of the test peers (sound server, keyring, bus): argv only, never a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestovane_platform::test_process {

// A value of nullopt removes the variable from the child's environment.
using Env = std::map<std::string, std::optional<std::string>>;

struct Streams {
  std::optional<int> stdin_fd;   // else /dev/null
  std::optional<int> stdout_fd;  // else /dev/null
  std::optional<int> stderr_fd;  // else /dev/null
};

// The child gets our environment with `overrides` applied. With `own_group` it leads a new
// process group, which stop_group ends together with whatever it started.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args, const Env& overrides,
                                        Streams streams = {}, bool own_group = false);

// SIGTERM, then SIGKILL when it has not gone within about two seconds; always reaped.
void stop_process(pid_t pid);

// The same for the whole process group that `pid` leads (spawned with `own_group`).
void stop_group(pid_t pid);

// Waits for the child's end: its exit code, or 128 + the signal that ended it.
std::expected<int, std::string> wait_exit(pid_t pid);

// What a child writes to `fd` up to and including its first line break, or as much as came
// within `within` (a tool says "ready" once it is up). Leaves `fd` open.
std::string read_first_line(int fd, std::chrono::milliseconds within);

// "what: " and the text of errno.
std::string errno_text(const char* what);

// Whether a server listens on the Unix socket at `path` (a peer is up once it accepts).
bool socket_accepts(const std::filesystem::path& path);

// A private session bus in `dir`: its socket "bus", its configuration "bus.conf". It activates
// nothing (its service folder is "services", empty unless a test puts files there), so no
// desktop service, prompter or second daemon starts on it. Returns dbus-daemon's process id
// once the socket accepts (at most 10 s); stop it with stop_process.
std::expected<pid_t, std::string> start_session_bus(const std::filesystem::path& dir);
// "unix:path=<dir>/bus".
std::string session_bus_address(const std::filesystem::path& dir);

}  // namespace kestovane_platform::test_process
