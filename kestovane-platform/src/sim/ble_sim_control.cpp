// The simulated mouse's test control: a UNIX stream socket served on a thread of its own.
//
// Utterances play on a private io_context of that thread, paced on the toolkit's Clock like the
// automatic utterance, so the client's own runtime is never borrowed.

#include "kestovane_platform/ble_sim_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"

namespace kestovane_platform::ble::sim {

namespace asio = boost::asio;

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

constexpr std::uint8_t kEndType = 3;  // the packet type byte of END

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// What follows the first `n` words, as given (a path may hold spaces).
std::string_view rest_after(std::string_view line, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  }
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  std::size_t end = line.size();
  while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
    --end;
  return line.substr(at, end - at);
}

}  // namespace

struct SimControl::State {
  std::shared_ptr<SimMouse> mouse;
  std::filesystem::path path;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  std::mutex m;  // one command at a time, from the socket or a direct caller
  std::uint16_t next_session = 1;

  std::string hold(std::uint8_t trigger, std::string_view wav) {
    if (wav.empty()) return "error hold needs a WAV path";
    UtteranceScript script;
    script.session = next_session++;
    if (next_session == 0) next_session = 1;
    script.trigger = trigger;
    auto packets = utterance_from_wav(std::filesystem::path(std::string(wav)), script);
    if (!packets) return "error " + packets.error();
    // END is notified here rather than by play(), so its moment is taken just before it goes
    // out, on the wall clock a focus window stamps its key events with.
    std::optional<Packet> end;
    if (!packets->empty() && packets->back().size() >= 2 && packets->back()[1] == kEndType) {
      end = std::move(packets->back());
      packets->pop_back();
    }
    asio::io_context ctx;
    std::size_t delivered = 0;
    std::optional<std::chrono::system_clock::time_point> end_at;
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<SimMouse> m, std::vector<Packet> p, std::optional<Packet> end,
           std::size_t& out,
           std::optional<std::chrono::system_clock::time_point>& at) -> asio::awaitable<void> {
          constexpr auto kInterval = std::chrono::milliseconds(10);
          const bool before = !p.empty();
          out = co_await m->play(std::move(p), kInterval);
          if (!end) co_return;
          if (before) co_await kestovane_base::async::sleep_for(kInterval);
          at = std::chrono::system_clock::now();
          if (m->notify(kAudioStream, std::move(*end))) ++out;
        }(mouse, std::move(*packets), std::move(end), delivered, end_at),
        asio::detached);
    ctx.run();
    std::string reply = "ok " + std::to_string(delivered);
    if (end_at) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          end_at->time_since_epoch())
                          .count();
      reply += " end_us=" + std::to_string(us);
    }
    return reply;
  }

  std::string execute(std::string_view line) {
    std::lock_guard lk(m);
    auto w = words(line);
    if (w.empty()) return "error empty command";
    if (w[0] == "state" && w.size() == 1) {
      auto cfg = mouse->config();
      int battery = cfg.battery && !cfg.battery->empty() ? (*cfg.battery)[0] : -1;
      return "ok connected=" + std::to_string(mouse->connected() ? 1 : 0) +
             " subscribed=" + std::to_string(mouse->subscribed(kAudioStream) ? 1 : 0) +
             " battery=" + std::to_string(battery);
    }
    if (w[0] == "hold" && w.size() >= 2) {
      if (w[1] == "sw1") return hold(0, rest_after(line, 2));
      if (w[1] == "sw2") return hold(1, rest_after(line, 2));
      return "error unknown button: " + std::string(w[1]);
    }
    if (w[0] == "battery" && w.size() == 2) {
      unsigned level = 0;
      auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), level);
      if (ec != std::errc{} || end != w[1].data() + w[1].size() || level > 100)
        return "error battery level must be 0 to 100: " + std::string(w[1]);
      auto value = static_cast<std::uint8_t>(level);
      mouse->configure([&](MouseConfig& c) { c.battery = std::vector<std::uint8_t>{value}; });
      mouse->notify(kBatteryLevel, {value});
      return "ok";
    }
    if (w[0] == "drop" && w.size() == 1) {
      mouse->drop_link();
      return "ok";
    }
    return "error unknown command: " + std::string(line.substr(0, 64));
  }

  // One connection: lines in, replies out, until the peer closes or we stop.
  void serve(int fd) {
    std::string buffer;
    char chunk[512];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A runaway peer gets no unbounded buffer.
      if (buffer.size() > 64 * 1024) return;
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string reply = execute(std::string_view(buffer).substr(0, nl)) + "\n";
        buffer.erase(0, nl + 1);
        std::size_t sent = 0;
        while (sent < reply.size()) {
          ssize_t k = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) return;
          sent += static_cast<std::size_t>(k);
        }
      }
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  ~State() {
    if (thread.joinable()) {
      char b = 1;
      [[maybe_unused]] auto w = ::write(stop_pipe[1], &b, 1);
      thread.join();
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }
};

std::expected<std::unique_ptr<SimControl>, std::string> SimControl::listen(
    std::shared_ptr<SimMouse> mouse, const std::filesystem::path& socket_path) {
  auto st = std::make_unique<State>();
  st->mouse = std::move(mouse);
  st->path = socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path)
    return std::unexpected("control socket path is empty or too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::pipe2(st->stop_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  // Only a socket may be replaced: a stale one from an earlier run, never another file.
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) ::unlink(p.c_str());
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Owner only: whoever may connect can press the mouse's buttons. (Tests put the socket in a
  // private folder too; the window before this chmod is no wider than that folder.)
  if (rc == 0) rc = ::chmod(p.c_str(), 0600);
  if (rc != 0 || ::listen(fd, 4) != 0) {
    auto e = errno_text(p.c_str());
    ::close(fd);
    return std::unexpected(e);
  }
  st->listen_fd = fd;
  State* raw = st.get();
  st->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SimControl>(new SimControl(std::move(st)));
}

SimControl::SimControl(std::unique_ptr<State> state) : s_(std::move(state)) {}
SimControl::~SimControl() = default;

std::string SimControl::execute(std::string_view line) {
  return s_->execute(line);
}

}  // namespace kestovane_platform::ble::sim
