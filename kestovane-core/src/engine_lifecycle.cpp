// Engine start (every background task, in order) and shutdown (each part that holds
// something outside the process, in order).
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "kestovane_base/files.hpp"
#include "kestovane_core/engine.hpp"

namespace kestovane_core::engine {

namespace {

// Holds only the event sender, so the mouse-input queue closes once the engine is gone.
boost::asio::awaitable<void> forward_mouse_input(
    async::Receiver<kestovane_input::MouseInputEvent> input,
    async::BroadcastSender<CoreEvent> events) {
  while (std::optional<kestovane_input::MouseInputEvent> event = co_await input.recv()) {
    events.send(CoreEvent{CoreEvent::MouseInput{std::move(*event)}});
  }
}

// Runs a blocking job whose outcome does not matter; only our own cancellation goes on.
template <class F>
boost::asio::awaitable<void> on_pool_ignoring_failure(F job) {
  try {
    co_await async::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> probe_permissions(KestovaneEngine engine, bool accessibility_needed) {
  co_await engine.refresh_system_probes();
  auto granted = [](const EngineInner& s) { return s.permissions.accessibility_granted; };
  const bool accessibility = co_await engine.read(std::move(granted));
  if (!accessibility && accessibility_needed) {
    auto prompt = [] { (void)kestovane_input::prompt_accessibility_if_missing_throttled(); };
    co_await on_pool_ignoring_failure(std::move(prompt));
  }
  co_await engine.emit_snapshot();
}

boost::asio::awaitable<void> auto_connect(KestovaneEngine engine) {
  co_await engine.connect();
}

boost::asio::awaitable<void> shutdown_task(KestovaneEngine engine) {
  // First, and without waiting for anything: a macro still running would go on pressing keys
  // in whatever window has the focus after the user quit.
  engine.stop_macros();
  if (std::optional<async::JoinHandle<void>> worker = engine.take_stream_worker()) {
    worker->abort();
    (void)co_await worker->join();
  }

  std::shared_ptr<void> monitor;
  {
    HidMonitorSlot& slot = engine.hid_monitor();
    auto guard = co_await slot.lock.lock();
    monitor = std::exchange(slot.handle, nullptr);
  }
  if (monitor) {
    // Stopping a monitor may wait for its reader thread.
    auto stop = [monitor = std::move(monitor)]() mutable { monitor.reset(); };
    co_await on_pool_ignoring_failure(std::move(stop));
  }

  {
    auto guard = co_await engine.lock_connection();
    co_await engine.disconnect_locked();
  }

  auto runner = engine.asr();
  co_await runner->shutdown();
}

// Part of the caller's limit kept back for killing and reaping the recognizer process.
constexpr std::chrono::milliseconds kReapReserve{500};

boost::asio::awaitable<void> shutdown_within_task(KestovaneEngine engine,
                                                  std::chrono::milliseconds limit) {
  const auto reserve = std::min(kReapReserve, limit / 5);
  auto steps = engine.shutdown();
  auto finished = co_await async::with_timeout(limit - reserve, std::move(steps));
  if (finished) co_return;
  // A step waited for a lock held elsewhere (firmware work, a long recognizer request). The
  // recognizer process goes now: the request holding its lock then fails and reaps it, or,
  // when nothing holds the lock, the runner's own shutdown does.
  auto runner = engine.asr();
  runner->kill_worker_now();
  auto reap = runner->shutdown();
  (void)co_await async::with_timeout(reserve, std::move(reap));
}

}  // namespace

KestovaneEngine KestovaneEngine::start(async::Executor executor, EngineServices services,
                                       ModelCheck model_check_at) {
  config::AppConfig cfg = config::AppConfig::load_or_default();
  // The recorder creates the folder again at every recording; a failure here is no failure.
  (void)kestovane_base::files::create_private_directories(cfg.recordings_dir);

  const bool accessibility_needed =
      cfg.injection_mode != kestovane_input::InjectionMode::ClipboardOnly ||
      cfg.voice_macros_enabled;
  const bool debug_mode = cfg.debug_mode;
  const bool model_check = model_check_at == ModelCheck::AtStart && wants_model_check(cfg);
  const bool connect_now = cfg.auto_connect_on_launch;
  std::optional<kestovane_asr::AsrConfig> check_asr;
  if (model_check) check_asr = cfg.asr;

  EngineOptions options;
  options.executor = executor;
  options.config = std::move(cfg);
  options.services = std::move(services);
  // Model status and permissions are left empty: create inspects and probes them here.
  auto [engine, queues] = create(std::move(options));

  if (debug_mode) {
    // No task exists yet, so the slot is filled without its lock.
    engine.hid_monitor().handle = std::make_shared<kestovane_input::HidMonitorHandle>(
        kestovane_input::HidMonitorHandle::start(engine.mouse_input_sender()));
  }

  (void)async::spawn(executor,
                     forward_mouse_input(std::move(queues.mouse_input), engine.event_sender()));
  (void)engine.spawn_transport_consumer(std::move(queues.transport));
  (void)spawn_asr_worker(engine, std::move(queues.asr_jobs));
  engine.store_stream_worker(spawn_stream_worker(engine, std::move(queues.stream)));
  (void)engine.spawn_watchdog();
  (void)async::spawn(executor, probe_permissions(engine, accessibility_needed));
  if (check_asr) engine.verify_local_model(std::move(*check_asr));
  if (connect_now) (void)async::spawn(executor, auto_connect(engine));
  return engine;
}

boost::asio::awaitable<void> KestovaneEngine::shutdown() const {
  return shutdown_task(*this);
}

boost::asio::awaitable<void> KestovaneEngine::shutdown_within(
    std::chrono::milliseconds limit) const {
  return shutdown_within_task(*this, limit);
}

}  // namespace kestovane_core::engine
