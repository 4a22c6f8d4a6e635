// The local worker process: start, reuse, one request at a time, stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

// Boost.Process v2 of Boost 1.81 needs boost::optional declared when it runs on
// std::filesystem (BOOST_PROCESS_USE_STD_FS, set for this library).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>

#include "kestovane_asr/runtime.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "runner_impl.hpp"

namespace kestovane_asr {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace async = kestovane_base::async;
namespace log = kestovane_base::log;
using async::Clock;

namespace {

constexpr std::string_view kTarget = "kestovane_asr";

constexpr std::string_view kMissingModel =
    "缺少语音模型，请在「语音识别方式」中点击「准备离线语音」";
constexpr std::string_view kMissingRuntime =
    "缺少推理环境，请在「语音识别方式」中点击「准备离线语音」";
constexpr std::string_view kSpawnFailed = "启动离线推理进程失败: ";
constexpr std::string_view kReadyTimeout = "离线推理进程启动超时 (25s)";
constexpr std::string_view kStartFailed =
    "离线推理进程启动失败（请确认该 Python 环境已安装 sherpa-onnx 与 numpy）";
constexpr std::string_view kReplyTimeout = "离线推理响应超时 (20s)，已自动重启推理进程";
constexpr std::string_view kWorkerExited = "离线推理进程意外退出";
constexpr std::string_view kBadReply = "解析推理返回失败: ";
constexpr std::string_view kUnknownError = "未知推理错误";
constexpr std::string_view kRuntimeVerified = "离线推理环境已验证";
constexpr std::string_view kRuntimePending = "等待本地模型加载验证";
constexpr std::string_view kRuntimeMissing = "请安装离线语音环境";

// A reply is a short JSON line; anything longer means the worker has gone wrong.
constexpr std::size_t kMaxReplyLine = 4u << 20;
// Error output is forwarded in lines; a longer run without a line break is cut.
constexpr std::size_t kMaxStderrLine = 64u << 10;

std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

[[noreturn]] void rethrow_abort(const boost::system::error_code& ec) {
  throw boost::system::system_error(ec);
}

// Owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec from the start, so no other child started meanwhile inherits either end.
std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Starts `program args...` with the given descriptors as its stdin, stdout and stderr. The
// worker gets SIGKILL when the thread that started it ends (an io thread lives as long as the
// client), so a client that is killed leaves no recognizer behind.
//
// The child runs only system calls between fork and exec: another thread may hold the
// allocator's or the io_context's locks at the fork, and nothing in the child may take one.
// Everything it needs (argv, the environment, the descriptors) is prepared before the fork.
// A failed exec sends its errno through a close-on-exec pipe, so it is reported here, and
// that child has been reaped already.
std::expected<pid_t, std::error_code> spawn_process(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, int in,
                                                    int out, int err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // Kept clear of 0..2 (a client started without them gets those numbers back), so the
  // child's dup2 calls cannot overwrite it.
  if (status[1] <= STDERR_FILENO) {
    const int moved = ::fcntl(status[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    ::close(status[1]);
    if (moved < 0) {
      ::close(status[0]);
      return std::unexpected(std::error_code(saved, std::system_category()));
    }
    status[1] = moved;
  }
  const int status_w = status[1];
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    int failed = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed = errno;
    // The client died before the signal was armed: nobody would stop this worker.
    if (failed == 0 && ::getppid() != parent) ::_exit(127);
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {in, out, err};
    for (int i = 0; i < 3 && failed == 0; ++i) {
      // dup2 onto itself keeps close-on-exec; the descriptor must survive the exec.
      const int r = sources[i] == targets[i] ? ::fcntl(targets[i], F_SETFD, 0)
                                             : ::dup2(sources[i], targets[i]);
      if (r < 0) failed = errno;
    }
    if (failed == 0) {
      // Descriptors some other part of the process opened without close-on-exec do not
      // belong to the worker.
      if (status_w > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, status_w - 1, 0);
      ::close_range(status_w + 1, ~0U, 0);
      // Our process ignores SIGPIPE; the worker starts with the default.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      ::execve(program.c_str(), argv.data(), environ);
      failed = errno;
    }
    while (::write(status_w, &failed, sizeof failed) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(status_w);
  if (pid < 0) {
    ::close(status[0]);
    return std::unexpected(std::error_code(fork_errno, std::system_category()));
  }
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(status[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (got == 0) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof child_errno) || child_errno == 0) child_errno = ECHILD;
  return std::unexpected(std::error_code(child_errno, std::system_category()));
}

void forward_stderr_line(std::string_view line) {
  auto trimmed = kestovane_base::text::trim_white_space(line);
  if (trimmed.empty()) return;
  log::warn(kTarget, "sensevoice worker stderr: {}", kestovane_base::text::lossy_utf8(trimmed));
}

// Drains the worker's error output until it ends; a worker whose stderr is not read would
// block once the pipe is full.
asio::awaitable<void> forward_stderr(asio::readable_pipe pipe) {
  std::array<char, 8192> chunk;
  std::string pending;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      forward_stderr_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (pending.size() >= kMaxStderrLine) {
      forward_stderr_line(pending);
      pending.clear();
    }
    if (ec) {
      forward_stderr_line(pending);
      co_return;
    }
  }
}

// One line without its "\n"; nullopt at the end of the output. A cancelled read throws, so
// that a time-out around it is seen as one.
asio::awaitable<std::expected<std::optional<std::string>, boost::system::error_code>> read_line(
    asio::readable_pipe& pipe, std::string& buffer) {
  auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buffer, kMaxReplyLine),
                                                 '\n', asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) rethrow_abort(ec);
  if (!ec) {
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return line;
  }
  if (ec == asio::error::eof) {
    if (buffer.empty()) co_return std::optional<std::string>{};
    // A last line without its line break still counts as a line.
    std::string line = std::move(buffer);
    buffer.clear();
    co_return line;
  }
  co_return std::unexpected(ec);
}

asio::awaitable<boost::system::error_code> write_all(asio::writable_pipe& pipe,
                                                     std::string_view data) {
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) rethrow_abort(ec);
  co_return ec;
}

std::string request_line(const nlohmann::json& request) {
  // Keys come out in ascending order (std::map); invalid UTF-8 is replaced rather than lost.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Reaps a process that has been sent SIGKILL. Its end can take a while (a process stuck in the
// kernel dies only when it leaves it), so an io thread hands the wait to the blocking pool.
void reap_killed(pid_t pid) {
  auto reap = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  if (auto* runtime = async::Runtime::current()) {
    asio::post(runtime->blocking_pool(), reap);
  } else {
    reap();
  }
}

}  // namespace

namespace detail {

KillSwitch::~KillSwitch() {
  if (pidfd >= 0) ::close(pidfd);
}

void KillSwitch::kill() const {
  // An ended or reaped process answers ESRCH; nothing else can be hit.
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

struct WorkerProc {
  bp::process child;
  asio::writable_pipe stdin_pipe;
  asio::readable_pipe stdout_pipe;
  std::string stdout_buffer;
  std::filesystem::path model_dir;
  std::filesystem::path python;
  Clock::time_point last_used;
  std::size_t threads = 0;
  bool reaped = false;
  std::shared_ptr<KillSwitch> kill_switch;  // lives as long as the worker
  std::uint64_t generation = 0;             // which start of a worker this one is

  // A worker dropped without kill_and_wait (an abandoned exchange, a failed start, the runner's
  // end) is killed here; the process handle itself would wait for it on this thread.
  ~WorkerProc() {
    const pid_t pid = child.id();
    if (reaped || pid <= 0) return;
    child.detach();
    ::kill(pid, SIGKILL);
    reap_killed(pid);
  }

  // True once the process is known to have ended (reaping it if so).
  bool has_exited() {
    if (reaped) return true;
    bp::error_code ec;
    bool alive = child.running(ec);
    if (ec || alive) return false;  // a failed query counts as still running
    mark_reaped();
    return true;
  }
  void mark_reaped() {
    reaped = true;
    // The pid is free for reuse now; the handle must never signal it again.
    child.detach();
  }
};

}  // namespace detail

namespace {

using detail::WorkerProc;

// Terminate, then wait (asynchronously) until the process has ended.
asio::awaitable<void> kill_and_wait(WorkerProc& w) {
  if (w.reaped) co_return;
  bp::error_code ec;
  bool alive = w.child.running(ec);
  if (!ec && alive) {
    w.child.terminate(ec);
    if (!ec) (void)co_await w.child.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  w.mark_reaped();
}

asio::awaitable<void> discard_worker(AsrRunner::Impl& impl) {
  auto w = std::move(impl.worker);
  if (w) co_await kill_and_wait(*w);
}

// If an exchange is abandoned half-way (the caller was cancelled), the worker still owes a
// reply, which the next request would read as its own: the worker goes.
struct ExchangeGuard {
  AsrRunner::Impl& impl;
  bool settled = false;
  ~ExchangeGuard() {
    if (!settled) impl.worker.reset();  // killed, and reaped off this thread
  }
};

std::expected<std::unique_ptr<WorkerProc>, AsrError> spawn_worker(
    AsrRunner::Impl& impl, const AsrConfig& cfg, const std::filesystem::path& python) {
  auto spawn_error = [](std::error_code ec) {
    return std::unexpected(AsrError::Message(std::string(kSpawnFailed) + ec.message()));
  };
  auto in = make_pipe();
  if (!in) return spawn_error(in.error());
  auto out = make_pipe();
  if (!out) return spawn_error(out.error());
  auto err = make_pipe();
  if (!err) return spawn_error(err.error());

  std::vector<std::string> args{"-c", std::string(WORKER_SCRIPT), cfg.model_dir.string(),
                                std::to_string(cfg.threads)};
  auto pid = spawn_process(python, args, in->read.get(), out->write.get(), err->write.get());
  // The child's ends belong to the child now.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!pid) return spawn_error(pid.error());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    auto ec = std::error_code(errno, std::system_category());
    // Without a handle nobody would stop or reap it.
    ::kill(*pid, SIGKILL);
    reap_killed(*pid);
    return spawn_error(ec);
  }
  bp::process child(impl.executor, *pid, pidfd);

  // Built in place: a worker is never moved, its destructor kills the process.
  auto w = std::make_unique<WorkerProc>(
      std::move(child), asio::writable_pipe(impl.executor), asio::readable_pipe(impl.executor),
      std::string(), cfg.model_dir, python, Clock::now(), cfg.threads, false, nullptr, 0);
  if (int dup = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0); dup >= 0) {
    w->kill_switch = std::make_shared<detail::KillSwitch>(dup);
    std::lock_guard lock(impl.kill_mutex);
    impl.kill_switch = w->kill_switch;
  }
  asio::readable_pipe stderr_pipe(impl.executor);
  boost::system::error_code aec;
  w->stdin_pipe.assign(in->write.release(), aec);
  if (!aec) w->stdout_pipe.assign(out->read.release(), aec);
  if (!aec) stderr_pipe.assign(err->read.release(), aec);
  if (aec) return spawn_error(to_std(aec));  // the dropped worker is killed

  async::spawn(impl.executor, forward_stderr(std::move(stderr_pipe)));
  return w;
}

bool is_ready_line(std::string_view line) {
  auto value = kestovane_base::json::parse(line);
  if (!value || !value->is_object()) return false;
  auto it = value->find("ready");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

asio::awaitable<std::expected<std::unique_ptr<WorkerProc>, AsrError>> start_worker(
    AsrRunner::Impl& impl, const AsrConfig& cfg, const std::filesystem::path& python) {
  auto spawned = spawn_worker(impl, cfg, python);
  if (!spawned) co_return std::unexpected(spawned.error());
  auto w = std::move(*spawned);

  auto got = co_await async::with_timeout(impl.options.ready_timeout,
                                          read_line(w->stdout_pipe, w->stdout_buffer));
  if (!got) {
    co_await kill_and_wait(*w);
    co_return std::unexpected(AsrError::Message(std::string(kReadyTimeout)));
  }
  if (!*got) {
    co_await kill_and_wait(*w);
    co_return std::unexpected(AsrError::Io(to_std(got->error())));
  }
  if (!**got || !is_ready_line(***got)) {
    co_await kill_and_wait(*w);
    co_return std::unexpected(AsrError::Message(std::string(kStartFailed)));
  }
  w->last_used = Clock::now();
  co_return std::move(w);
}

asio::awaitable<std::expected<void, AsrError>> ensure_started(
    AsrRunner::Impl& impl, const AsrConfig& cfg,
    const std::optional<std::filesystem::path>& python) {
  if (!is_sensevoice_installed(cfg.model_dir))
    co_return std::unexpected(AsrError::Message(std::string(kMissingModel)));
  if (!python) co_return std::unexpected(AsrError::Message(std::string(kMissingRuntime)));
  if (impl.worker) {
    auto& w = *impl.worker;
    if (!w.has_exited() && w.model_dir == cfg.model_dir && w.python == *python &&
        w.threads == cfg.threads)
      co_return std::expected<void, AsrError>{};
    co_await discard_worker(impl);
  }
  auto started = co_await start_worker(impl, cfg, *python);
  if (!started) co_return std::unexpected(started.error());
  impl.worker = std::move(*started);
  impl.worker->generation = ++impl.starts;
  co_return std::expected<void, AsrError>{};
}

// With the worker lock held: start or reuse the worker, and record the outcome.
asio::awaitable<std::expected<void, AsrError>> ensure_worker_locked(AsrRunner::Impl& impl,
                                                                    const AsrConfig& cfg) {
  auto python = detect_worker_python(cfg.worker_python);
  auto outcome = co_await ensure_started(impl, cfg, python);
  detail::WorkerProbe probe{cfg.model_dir, python, std::nullopt, cfg.threads};
  if (!outcome) probe.error = outcome.error().to_string();
  {
    std::lock_guard lock(impl.probe_mutex);
    impl.probe = std::move(probe);
  }
  co_return outcome;
}

ModelStatus inspect_with(const AsrConfig& cfg, const std::optional<std::filesystem::path>& python) {
  ModelStatus status;
  status.installed = is_sensevoice_installed(cfg.model_dir);
  status.model_dir = kestovane_base::text::lossy_utf8(cfg.model_dir.string());
  status.runtime_available = false;
  status.runtime_hint = python ? kRuntimePending : kRuntimeMissing;
  return status;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  // A write to a worker that has just died must fail with EPIPE, not end the client.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<std::filesystem::path> detect_worker_python(
    const std::optional<std::filesystem::path>& configured) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto is_file = [&](const fs::path& p) { return fs::is_regular_file(p, ec); };
  if (configured && is_file(*configured)) return *configured;
  if (auto managed = runtime::installed_python()) return managed;

  // Development checkouts keep an interpreter beside the firmware sources.
  for (const char* candidate :
       {"../firmware/mouse/.venv-audio/bin/python", "firmware/mouse/.venv-audio/bin/python",
        "../firmware/mouse/.venv-audio/Scripts/python.exe"})
    if (is_file(candidate)) return fs::path(candidate);
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (fs::path p = exe;; p = p.parent_path()) {
    for (const char* tail : {"firmware/mouse/.venv-audio/bin/python",
                             "firmware/mouse/.venv-audio/Scripts/python.exe"}) {
      auto candidate = p / tail;
      if (is_file(candidate)) return candidate;
    }
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  return std::nullopt;
}

ModelStatus inspect_model_status(const AsrConfig& cfg) {
  return inspect_with(cfg, detect_worker_python(cfg.worker_python));
}

AsrRunner::Impl::Impl(boost::asio::any_io_executor ex, AsrRunnerOptions opts)
    : executor(std::move(ex)),
      options(opts),
      client(kestovane_base::http::ClientOptions{
          .connect_timeout = opts.cloud_connect_timeout,
          .total_timeout = opts.cloud_total_timeout,
          .user_agent = {},
          .follow_redirects = true,
          .max_body_bytes = opts.cloud_max_reply_bytes,
      }) {
  ignore_sigpipe_once();
}

AsrRunner::Impl::~Impl() = default;

AsrRunner::AsrRunner(boost::asio::any_io_executor executor, AsrRunnerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {}

AsrRunner::~AsrRunner() = default;

asio::awaitable<std::expected<void, AsrError>> AsrRunner::warmup(AsrConfig cfg) {
  if (cfg.provider != AsrProvider::LocalSenseVoice) co_return std::expected<void, AsrError>{};
  auto impl = impl_;
  auto guard = co_await impl->worker_lock.lock();
  co_return co_await ensure_worker_locked(*impl, cfg);
}

asio::awaitable<std::expected<WorkerResp, AsrError>> AsrRunner::send_worker_req(
    AsrConfig cfg, nlohmann::json request) {
  auto reply = co_await send_worker_req_with_generation(std::move(cfg), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::move(reply->resp);
}

asio::awaitable<std::expected<AsrRunner::WorkerReply, AsrError>>
AsrRunner::send_worker_req_with_generation(AsrConfig cfg, nlohmann::json request) {
  auto impl = impl_;
  auto guard = co_await impl->worker_lock.lock();
  auto ensured = co_await ensure_worker_locked(*impl, cfg);
  if (!ensured) co_return std::unexpected(ensured.error());

  ExchangeGuard exchange{*impl};
  const std::string line = request_line(request);
  const auto timeout = impl->options.reply_timeout;

  // A worker that stops reading its input would block the write for ever; it gets the same
  // limit as a reply.
  auto wrote = co_await async::with_timeout(timeout, write_all(impl->worker->stdin_pipe, line));
  if (!wrote || *wrote) {
    exchange.settled = true;
    co_await discard_worker(*impl);
    if (!wrote) co_return std::unexpected(AsrError::Message(std::string(kReplyTimeout)));
    co_return std::unexpected(AsrError::Io(to_std(*wrote)));
  }

  auto& w = *impl->worker;
  auto got = co_await async::with_timeout(timeout, read_line(w.stdout_pipe, w.stdout_buffer));
  exchange.settled = true;
  if (!got) {
    co_await discard_worker(*impl);
    co_return std::unexpected(AsrError::Message(std::string(kReplyTimeout)));
  }
  if (!*got) {
    auto ec = got->error();
    co_await discard_worker(*impl);
    co_return std::unexpected(AsrError::Io(to_std(ec)));
  }
  if (!**got) {
    co_await discard_worker(*impl);
    co_return std::unexpected(AsrError::Message(std::string(kWorkerExited)));
  }
  w.last_used = Clock::now();

  auto resp = WorkerResp::from_json_str(***got);
  if (!resp) {
    // An unreadable line means requests and replies are out of step: a fresh worker is the
    // only way to be sure no later request gets an earlier request's text.
    co_await discard_worker(*impl);
    co_return std::unexpected(AsrError::Message(std::string(kBadReply) + resp.error()));
  }
  if (!resp->ok)
    co_return std::unexpected(AsrError::Message(resp->error.value_or(std::string(kUnknownError))));
  co_return WorkerReply{std::move(*resp), w.generation};
}

ModelStatus AsrRunner::model_status(const AsrConfig& cfg) const {
  auto python = detect_worker_python(cfg.worker_python);
  ModelStatus status = inspect_with(cfg, python);
  std::lock_guard lock(impl_->probe_mutex);
  const auto& probe = impl_->probe;
  if (probe && status.installed && probe->model_dir == cfg.model_dir &&
      probe->threads == cfg.threads && probe->python == python) {
    status.runtime_available = !probe->error;
    status.runtime_hint = probe->error.value_or(std::string(kRuntimeVerified));
  }
  return status;
}

asio::awaitable<bool> AsrRunner::unload_if_idle(std::uint64_t idle_secs) {
  if (idle_secs == 0) co_return false;
  auto impl = impl_;
  auto guard = co_await impl->worker_lock.lock();
  if (!impl->worker) co_return false;
  auto idle =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - impl->worker->last_used);
  if (idle.count() < 0 || static_cast<std::uint64_t>(idle.count()) < idle_secs) co_return false;
  co_await discard_worker(*impl);
  co_return true;
}

asio::awaitable<void> AsrRunner::stream_cancel(std::uint64_t session) {
  auto impl = impl_;
  auto guard = co_await impl->worker_lock.lock();
  if (!impl->worker) co_return;

  ExchangeGuard exchange{*impl};
  const auto timeout = impl->options.cancel_timeout;
  nlohmann::json request = {{"cmd", "stream_cancel"}, {"session", session}};
  auto wrote = co_await async::with_timeout(
      timeout, write_all(impl->worker->stdin_pipe, request_line(request)));
  if (!wrote) {
    exchange.settled = true;
    co_await discard_worker(*impl);
    co_return;
  }
  if (*wrote) {
    exchange.settled = true;  // best effort: the worker stays
    co_return;
  }
  auto& w = *impl->worker;
  auto got = co_await async::with_timeout(timeout, read_line(w.stdout_pipe, w.stdout_buffer));
  exchange.settled = true;
  if (!got) co_await discard_worker(*impl);
}

void AsrRunner::kill_worker_now() {
  std::shared_ptr<detail::KillSwitch> target;
  {
    std::lock_guard lock(impl_->kill_mutex);
    target = impl_->kill_switch.lock();
  }
  if (target) target->kill();
}

asio::awaitable<void> AsrRunner::shutdown() {
  auto impl = impl_;
  auto guard = co_await impl->worker_lock.lock();
  co_await discard_worker(*impl);
}

}  // namespace kestovane_asr
