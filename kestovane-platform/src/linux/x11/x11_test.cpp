/*
 * Runs helper programs against an X display for tests: a private Xvfb server, a long-lived window
 * program whose output file is read back, and one-shot tools whose output is captured. Each is
 * started by spawn(), which sets up the child's descriptors and its DISPLAY. The server comes
 * first, since the display name it reports is what the other two are given. The server and window
 * objects own their child process: moving one hands the process on, and destroying it ends and
 * reaps the process. run_with_display() instead waits for its program within the call and kills it
 * after a time limit.
 */
#include "kestovane_platform/x11/x11_test.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

extern char** environ;

namespace kestovane_platform::x11_test {

namespace {

using Clock = std::chrono::steady_clock;

// Owns nothing: there is no destructor, so whoever receives it must close `in` and `out` and reap
// `pid`, or hand the pid to an object that does.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // our end of the child's stdin, or -1
  int out = -1;  // our end of the child's stdout, or -1
};

std::vector<std::string> environment_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // An inherited DISPLAY is dropped even when `display` is empty, so the child then has none at
    // all. The 8 characters compared include the `=`, so a variable such as DISPLAY_X=1 is kept.
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// `extra_fd`: a descriptor the child gets as 3.
std::expected<Spawned, std::string> spawn(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& display, bool pipe_in, bool pipe_out,
                                          int extra_fd) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs started meanwhile. The copies that dup2
  // makes in the child do not carry the flag.
  if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env = environment_with_display(display);
  std::vector<char*> envp;
  // These pointers lead into `env`, which must stay alive and unchanged until posix_spawn has
  // returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipe_out)
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  // File actions run in the order they were added, so this must stay last: the dup2 actions above
  // still need their source descriptors. The child keeps 0 to 2, or 0 to 3 with an extra
  // descriptor.
  posix_spawn_file_actions_addclosefrom_np(&actions, extra_fd >= 0 ? 4 : 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_in) ::close(in_pipe[0]);
  // While the parent held this write end, reading the child's output could not reach end of file.
  if (pipe_out) ::close(out_pipe[1]);
  // posix_spawn returns the error number itself, which is why `rc` and not errno goes to strerror.
  if (rc != 0) {
    if (pipe_in) ::close(in_pipe[1]);
    if (pipe_out) ::close(out_pipe[0]);
    return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  return Spawned{pid, pipe_in ? in_pipe[1] : -1, pipe_out ? out_pipe[0] : -1};
}

}  // namespace

std::expected<XvfbServer, std::string> XvfbServer::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  auto child =
      spawn("/usr/bin/Xvfb",
            {"-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"}, "",
            false, false, fds[1]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::unexpected(child.error());
  }
  std::string number;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so reading goes on until the newline. From `99\n` the display
  // name becomes `:99`.
  while (number.find('\n') == std::string::npos) {
    // Recomputed each round, so that several partial reads share the one 20 s limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // End of file comes as soon as the server exits, because the parent has closed its own write
    // end; a failed start thus does not cost the full 20 s.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    ::kill(child->pid, SIGTERM);
    ::waitpid(child->pid, nullptr, 0);
    return std::unexpected(std::string("Xvfb did not report a display"));
  }
  return XvfbServer(child->pid, ":" + number);
}

// The source is left with pid -1, so its destructor returns early and the server is ended once, by
// the new owner.
XvfbServer::XvfbServer(XvfbServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::expected<RecordingWindow, std::string> RecordingWindow::start(const std::string& display,
                                                                   const std::string& program,
                                                                   std::filesystem::path output,
                                                                   Options options) {
  std::vector<std::string> args{output.string()};
  if (options.read_late.count() > 0)
    args.push_back(fmt::format("--read-late={}", options.read_late.count()));
  if (!options.answers_ping) args.push_back("--no-ping");
  if (options.pastes) args.push_back("--paste");
  auto child = spawn(program, args, display, false, true, -1);
  if (!child) return std::unexpected(child.error());
  // Takes over the pid before the wait, so that the early return below stops and reaps the program
  // through the destructor.
  RecordingWindow window(child->pid, std::move(output));
  const std::string line = test_process::read_first_line(child->out, std::chrono::seconds(10));
  ::close(child->out);
  if (line != "ready\n") return std::unexpected(program + " did not get ready");
  return window;
}

RecordingWindow::RecordingWindow(RecordingWindow&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

RecordingWindow::~RecordingWindow() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string RecordingWindow::received() const {
  // Opened anew on each call to see what was written since. A file that cannot be opened yields an
  // empty string.
  std::ifstream in(output_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RecordingWindow::wait_for(std::string_view expected,
                                      std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::string now = received();
    // Compares lengths, not contents: the caller must still compare the text, which may differ, or
    // be too short after the limit. With a limit of zero the file is still read once.
    if (now.size() >= expected.size() || Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<std::string, std::string> run_with_display(const std::string& display,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& input) {
  auto child = spawn(program, args, display, true, true, -1);
  if (!child) return std::unexpected(child.error());
  // Small inputs only: written whole before the output is read.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(child->in, input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(child->in);
  // Read until the program itself ends: a clipboard tool that forks a server of its own
  // leaves that server holding our pipe open.
  ::fcntl(child->out, F_SETFL, O_NONBLOCK);
  std::string output;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  bool timed_out = false;
  int status = 0;
  auto drain = [&] {
    char buffer[4096];
    ssize_t n;
    // The descriptor is non-blocking, so the loop ends both at end of file (0) and when nothing is
    // waiting (-1).
    while ((n = ::read(child->out, buffer, sizeof buffer)) > 0)
      output.append(buffer, static_cast<std::size_t>(n));
  };
  for (;;) {
    drain();
    if (::waitpid(child->pid, &status, WNOHANG) == child->pid) {
      // Picks up what the program wrote between the drain above and its exit.
      drain();
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      ::kill(child->pid, SIGKILL);
      ::waitpid(child->pid, &status, 0);
      break;
    }
    // Wakes early for output. The 10 ms cap matters when a forked server keeps the pipe open,
    // since the program's exit then does not wake poll.
    pollfd p{child->out, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  ::close(child->out);
  if (timed_out) return std::unexpected(program + " did not finish within 10 s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("{} failed (status {})", program, status));
  return output;
}

}  // namespace kestovane_platform::x11_test
