#include "kestovane_base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace process = kestovane_base::process;

namespace {

// The child's standard output, read to its end, and its exit code.
struct Outcome {
  std::string out;
  int code = -1;
};

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args,
            process::SpawnOptions options = {}) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  options.out = fds[1];
  auto pid = process::spawn(program, args, options);
  ::close(fds[1]);
  Outcome outcome;
  if (!pid) {
    ADD_FAILURE() << pid.error().message();
    ::close(fds[0]);
    return outcome;
  }
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) outcome.out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Outcome run_sh(const std::string& script, process::SpawnOptions options = {}) {
  return run("/bin/sh", {"-c", script}, std::move(options));
}

TEST(Spawn, ArgumentsReachTheChildUnquotedAndItsExitCodeComesBack) {
  auto r = run_sh("printf '%s|' \"$0\" \"$1\"; exit 3", {});
  EXPECT_EQ(r.code, 3);
  // $0 of `sh -c` is the first argument after the script: none here.
  EXPECT_EQ(r.out, "/bin/sh||");
}

TEST(Spawn, StreamsNotGivenAreDevNull) {
  auto r = run_sh("cat; echo done; ls -l /proc/$$/fd/0 /proc/$$/fd/2 | sed 's/.*-> //'");
  EXPECT_EQ(r.out, "done\n/dev/null\n/dev/null\n");
}

TEST(Spawn, OnlyTheStandardDescriptorsAreInherited) {
  // Opened without close-on-exec, as a careless library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto r = run_sh("ls /proc/$$/fd/" + std::to_string(stray) + " 2>/dev/null || echo closed");
  ::close(stray);
  EXPECT_EQ(r.out, "closed\n");
}

TEST(Spawn, EnvironmentIsOursOrTheOneGiven) {
  ::setenv("KESTOVANE_PROCESS_TEST", "ours", 1);
  EXPECT_EQ(run_sh("echo \"$KESTOVANE_PROCESS_TEST\"").out, "ours\n");
  auto env = process::environment_with({{"KESTOVANE_PROCESS_TEST", "theirs"}, {"EXTRA", "1"}});
  EXPECT_EQ(std::count(env.begin(), env.end(), "KESTOVANE_PROCESS_TEST=theirs"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KESTOVANE_PROCESS_TEST=ours"), 0);
  EXPECT_EQ(run_sh("echo \"$KESTOVANE_PROCESS_TEST $EXTRA\"", {.env = env}).out, "theirs 1\n");
  ::unsetenv("KESTOVANE_PROCESS_TEST");
}

// Process group and session of the shell, then its own pid.
std::vector<long> ids(const Outcome& r) {
  std::vector<long> out;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t used = 0;
    out.push_back(std::stol(r.out.substr(at), &used));
    at += used;
    while (at < r.out.size() && std::isspace(static_cast<unsigned char>(r.out[at]))) ++at;
  }
  return out;
}

TEST(Spawn, ProcessGroupAndSession) {
  const std::string script = "cut -d' ' -f5,6 /proc/$$/stat; echo $$";
  auto same = ids(run_sh(script));
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0], ::getpgrp());
  EXPECT_EQ(same[1], ::getsid(0));

  auto own = ids(run_sh(script, {.group = process::ProcessGroup::Own}));
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0], own[2]);
  EXPECT_EQ(own[1], ::getsid(0));

  auto session = ids(run_sh(script, {.group = process::ProcessGroup::OwnSession}));
  ASSERT_EQ(session.size(), 3u);
  EXPECT_EQ(session[0], session[2]);
  EXPECT_EQ(session[1], session[2]);
}

// A signal mask line of the child's /proc status ("SigIgn", "SigBlk") as bits. grep reads
// its own: a shell would clear its mask first.
unsigned long long mask_of(const std::string& name, process::SpawnOptions options = {}) {
  auto r = run("/usr/bin/grep", {"^" + name + ":", "/proc/self/status"}, std::move(options));
  return std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
}

constexpr unsigned long long bit(int signal) {
  return 1ull << (signal - 1);
}

TEST(Spawn, SignalsStartFromTheirDefaults) {
  // This thread ignores SIGPIPE (as the client does) and SIGUSR1, and blocks SIGUSR2.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction pipe_before = {};
  struct sigaction usr1_before = {};
  ::sigaction(SIGPIPE, &ignore, &pipe_before);
  ::sigaction(SIGUSR1, &ignore, &usr1_before);
  sigset_t block, mask_before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &mask_before);

  // By default only SIGPIPE goes back to its default.
  const auto ignored = mask_of("SigIgn");
  const auto blocked = mask_of("SigBlk");
  // A program that goes on without us starts from every default, nothing blocked.
  const auto ignored_detached = mask_of("SigIgn", {.reset_all_signals = true});
  const auto blocked_detached = mask_of("SigBlk", {.reset_all_signals = true});

  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGUSR1, &usr1_before, nullptr);
  ::sigaction(SIGPIPE, &pipe_before, nullptr);

  EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
  EXPECT_NE(ignored & bit(SIGUSR1), 0u);
  EXPECT_NE(blocked & bit(SIGUSR2), 0u);
  EXPECT_EQ(ignored_detached & (bit(SIGPIPE) | bit(SIGUSR1)), 0u);
  EXPECT_EQ(blocked_detached & bit(SIGUSR2), 0u);
}

TEST(Spawn, AProgramThatCannotRunIsAnError) {
  auto pid = process::spawn("/nonexistent/kestovane-program", {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
