/*
 * Runs a private PulseAudio daemon in a temporary folder and drives it through the command line
 * tools pactl and parec. start() returns once the daemon's socket accepts connections; after that,
 * null sinks can be loaded and sources recorded. A recording gathers parec's output from a pipe on
 * its own thread and shares the bytes with its readers under a mutex. Destroying a recording or
 * the server stops its process, and the server also deletes the folder.
 */
#include "kestovane_platform/pulse/pulse_test_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "test_process.hpp"

namespace kestovane_platform::audio_output {

namespace {

using test_process::Env;
using test_process::spawn;
using test_process::stop_process;
using test_process::wait_exit;

using test_process::errno_text;
using test_process::socket_accepts;

}  // namespace

PulseRecording::PulseRecording(pid_t pid, int fd) : pid_(pid), fd_(fd) {
  reader_ = std::thread([this] {
    std::uint8_t buf[4096];
    for (;;) {
      // Read without the lock, so that samples() never has to wait for a quiet pipe; only the
      // append is guarded.
      const auto n = ::read(fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(m_);
      bytes_.insert(bytes_.end(), buf, buf + n);
    }
  });
}

PulseRecording::~PulseRecording() {
  // Stopping parec has to come first: the reader ends only at the end of the pipe, so joining
  // before that would block. The descriptor is closed last because the reader uses it.
  stop_process(pid_);
  reader_.join();  // parec gone: the pipe reports its end
  ::close(fd_);
}

std::vector<std::int16_t> PulseRecording::samples() const {
  std::lock_guard lock(m_);
  // A read can end inside a sample: 5 bytes give 2 samples, and the fifth waits in bytes_ for its
  // other half.
  std::vector<std::int16_t> out(bytes_.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes_.data(), out.size() * 2);
  return out;
}

std::size_t PulseRecording::sample_count() const {
  std::lock_guard lock(m_);
  return bytes_.size() / 2;
}

std::expected<std::unique_ptr<PulseTestServer>, std::string> PulseTestServer::start() {
  char templ[] = "/tmp/kestovane-pulse-XXXXXX";
  if (!::mkdtemp(templ)) return std::unexpected(errno_text("mkdtemp"));
  const std::filesystem::path dir(templ);
  for (const char* sub : {"home", "run"}) {
    if (::mkdir((dir / sub).c_str(), 0700) != 0) {
      std::filesystem::remove_all(dir);
      return std::unexpected(errno_text("mkdir"));
    }
  }
  const auto socket = dir / "pa.sock";
  // With -n no default script is loaded, which leaves the socket module as the only one asked for,
  // and the idle time of -1 keeps the daemon up without clients.
  auto pid =
      spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
            {{"HOME", (dir / "home").string()},
             {"XDG_RUNTIME_DIR", (dir / "run").string()},
             {"PULSE_SERVER", ""}});
  if (!pid) {
    std::filesystem::remove_all(dir);
    return std::unexpected(pid.error());
  }
  // From here the object owns the process and the folder, so the returns below clean up through
  // its destructor.
  std::unique_ptr<PulseTestServer> server(new PulseTestServer(dir, *pid));
  for (int i = 0; i < 1000; ++i) {
    if (socket_accepts(socket)) return server;
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid) {
      // waitpid has already reaped the child and its pid may be reused, so the destructor must not
      // get it.
      server->pid_ = -1;
      return std::unexpected(std::string("pulseaudio ended before its socket was ready"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string("pulseaudio socket not ready after 10 s"));
}

PulseTestServer::~PulseTestServer() {
  stop_process(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PulseTestServer::address() const {
  return "unix:" + (dir_ / "pa.sock").string();
}

std::expected<void, std::string> PulseTestServer::load_null_sink(const std::string& name,
                                                                 const std::string& description,
                                                                 std::uint32_t rate) {
  // The description sits inside two layers of quotes and must contain neither kind.
  auto pid = spawn({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                    "rate=" + std::to_string(rate),
                    "sink_properties=\"device.description='" + description + "'\""},
                   {{"PULSE_SERVER", address()}, {"HOME", (dir_ / "home").string()}});
  if (!pid) return std::unexpected(pid.error());
  auto code = wait_exit(*pid);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return std::unexpected("pactl load-module exited with " + std::to_string(*code));
  return {};
}

std::expected<std::unique_ptr<PulseRecording>, std::string> PulseTestServer::record(
    const std::string& source, std::uint32_t rate) {
  int fds[2];
  // The write end goes to parec and is closed here right after the spawn; a copy left open in this
  // process would keep the reader from ever seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  auto pid = spawn({"parec", "-d", source, "--rate=" + std::to_string(rate), "--channels=1",
                    "--format=s16le", "--latency-msec=10"},
                   {{"PULSE_SERVER", address()}, {"HOME", (dir_ / "home").string()}},
                   {.stdin_fd = std::nullopt, .stdout_fd = fds[1], .stderr_fd = std::nullopt});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  // The recording takes over both the process and the read end.
  return std::make_unique<PulseRecording>(*pid, fds[0]);
}

}  // namespace kestovane_platform::audio_output
