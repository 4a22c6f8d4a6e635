/*
 * Builds the engine with its starting state and queues, then supplies what the rest of the program
 * works through: snapshots, event broadcasts, the recordings list, queue senders and locks. Copies
 * of an engine share one state block through pointers, so the methods can be const and still
 * change what everyone sees. State is reached through read and write sections that run a short
 * callback; slow work such as probing, sleeping or scanning a folder is kept outside them. Methods
 * that wait hand a copy of the engine to a coroutine, which keeps the shared parts alive until it
 * ends.
 */
#include "kestovane_core/engine.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "kestovane_asr/runtime.hpp"
#include "kestovane_transport/link.hpp"

namespace kestovane_core::engine {

namespace {

// The link under /proc exists on Linux. The error_code overload reports a failed read without
// throwing, so engine start goes on with "unknown" as the path.
RuntimeFacts this_process_facts() {
  RuntimeFacts facts;
  facts.pid = static_cast<std::uint32_t>(::getpid());
  facts.config_path = config::AppConfig::config_file_path().string();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  facts.exe_path = ec || exe.empty() ? "unknown" : exe.string();
  return facts;
}

// Fills only the empty slots, so a caller can replace some services and keep the defaults for the
// others. It has to run before create calls check_permissions or copies wall_clock, because
// calling an empty std::function throws.
void fill_default_services(EngineServices& services) {
  if (!services.ime_status) services.ime_status = [] { return kestovane_input::ImeStatus{}; };
  if (!services.check_permissions) {
    services.check_permissions = [] { return kestovane_input::check_permissions(); };
  }
  if (!services.request_input_access) {
    services.request_input_access = [] { return kestovane_input::request_input_access(); };
  }
  if (!services.wall_clock) services.wall_clock = [] { return std::chrono::system_clock::now(); };
  if (!services.desktop) services.desktop = [] { return kestovane_input::Desktop::current(); };
  if (!services.start_wechat) {
    services.start_wechat = [] { return wechat::WechatSession::start(wechat::SessionOptions{}); };
  }
  if (!services.download_model) {
    services.download_model = [](std::filesystem::path dir, kestovane_asr::ModelProgress progress) {
      return kestovane_asr::download_sensevoice_model(std::move(dir), std::move(progress));
    };
  }
  if (!services.install_runtime) {
    services.install_runtime = [] { return kestovane_asr::runtime::install_managed_runtime(); };
  }
  if (!services.run_link) {
    services.run_link = [](std::optional<std::string> address,
                           async::Sender<kestovane_transport::TransportEvent> events,
                           async::WatchReceiver stop) {
      return kestovane_transport::run_transport_loop(std::move(address), std::move(events),
                                                     std::move(stop));
    };
  }
}

}  // namespace

std::pair<KestovaneEngine, EngineQueues> KestovaneEngine::create(EngineOptions options) {
  fill_default_services(options.services);
  // A status passed in by the caller wins and the model folder is then not inspected. This reads
  // options.config.asr, so it must stay ahead of the move of options.config below.
  auto model_status = options.model_status
                          ? std::move(*options.model_status)
                          : kestovane_asr::inspect_model_status(options.config.asr);
  auto permissions =
      options.permissions ? std::move(*options.permissions) : options.services.check_permissions();

  // wall_clock is copied, not moved, since the whole services struct is handed to the engine
  // further down.
  EngineInner state(std::move(options.config), std::move(model_status), std::move(permissions),
                    Clock::now(), options.services.wall_clock);
  state.push_log("info", "Kestovane 客户端核心引擎已启动");
  // The stored key stays in the file untouched; the user learns why the recognizer has none.
  if (!state.config.loaded_file.api_key_error.empty()) {
    state.push_log("error", fmt::format("无法读取已保存的云端 API 密钥（本次运行不使用）: {}",
                                        state.config.loaded_file.api_key_error));
  }

  KestovaneEngine engine;
  engine.executor_ = options.executor;
  // The start-up log lines are pushed before this move, while the state still has a single owner
  // and needs no write section.
  engine.shared_ = std::make_shared<Shared>(std::move(state));
  // No receiver is kept: what is sent before anybody subscribes is lost.
  engine.events_ = async::broadcast<CoreEvent>(kEventCapacity);

  // The engine keeps the sending halves and the caller receives the one set of receiving halves,
  // which it has to drain for queued work to happen.
  EngineQueues queues;
  std::tie(engine.asr_jobs_, queues.asr_jobs) = async::unbounded_channel<AsrJob>();
  std::tie(engine.stream_tx_, queues.stream) = async::unbounded_channel<StreamCmd>();
  std::tie(engine.transport_tx_, queues.transport) = async::unbounded_channel<LinkEvent>();
  std::tie(engine.mouse_input_tx_, queues.mouse_input) =
      async::unbounded_channel<kestovane_input::MouseInputEvent>();

  engine.stream_worker_ = std::make_shared<StreamWorkerSlot>();
  engine.macro_stop_ = std::make_shared<std::stop_source>();
  engine.hid_monitor_ = std::make_shared<HidMonitorSlot>();
  engine.asr_ = options.asr ? std::move(options.asr)
                            : std::make_shared<kestovane_asr::AsrRunner>(options.executor);
  engine.locks_ = std::make_shared<Locks>();
  // Const from here on, so engine copies can share the services without a lock. Nothing below may
  // read options.services, which is now moved from.
  engine.services_ = std::make_shared<const EngineServices>(std::move(options.services));
  engine.facts_ = std::make_shared<const RuntimeFacts>(options.facts ? std::move(*options.facts)
                                                                     : this_process_facts());
  return {std::move(engine), std::move(queues)};
}

// ---- events ----------------------------------------------------------------------------------

async::BroadcastReceiver<CoreEvent> KestovaneEngine::subscribe() const {
  return events_.subscribe();
}

void KestovaneEngine::send_event(CoreEvent event) const {
  events_.send(std::move(event));
}

kestovane_input::ImeStatus KestovaneEngine::ime_status() const {
  return services_->ime_status();
}

// The task takes the engine by value: the copy lives in the coroutine frame, so the engine object
// this was called on may be gone before the awaitable finishes.
boost::asio::awaitable<AppSnapshot> KestovaneEngine::snapshot() const {
  return snapshot_task(*this);
}

// The input method status is fetched before the read section, so a slow probe does not hold up
// writers. The clock is read inside it, so the time belongs to the state being copied and not to
// the moment of the request.
boost::asio::awaitable<AppSnapshot> KestovaneEngine::snapshot_task(KestovaneEngine self) {
  // Named before the co_await: GCC 12 destroys a temporary closure with captures twice when
  // it is built inside the awaited expression.
  auto copy = [ime = self.ime_status(), facts = self.facts_](const EngineInner& state) {
    return state.snapshot(ime, *facts, Clock::now());
  };
  AppSnapshot snap = co_await self.read(std::move(copy));
  co_return snap;
}

boost::asio::awaitable<void> KestovaneEngine::emit_snapshot() const {
  return emit_snapshot_task(*this);
}

boost::asio::awaitable<void> KestovaneEngine::emit_snapshot_task(KestovaneEngine self) {
  // Sent before the read lock is let go: a write between two emits waits for the first send,
  // so an older state can never be broadcast after a newer one (a page keeps the last).
  auto send = [self, ime = self.ime_status()](const EngineInner& state) {
    auto snap =
        std::make_shared<const AppSnapshot>(state.snapshot(ime, *self.facts_, Clock::now()));
    self.send_event(CoreEvent{CoreEvent::Snapshot{std::move(snap)}});
  };
  co_await self.read(std::move(send));
}

// The generation ties the hide to one HUD. With generation 7 and a 2400 ms delay, if the state
// holds 8 when the delay ends, the task changes nothing and the newer HUD stays up.
async::JoinHandle<void> KestovaneEngine::schedule_hud_hide(std::uint64_t generation,
                                                           std::chrono::milliseconds delay) const {
  return async::spawn(executor_, hud_hide_task(*this, generation, delay));
}

boost::asio::awaitable<void> KestovaneEngine::hud_hide_task(KestovaneEngine self,
                                                            std::uint64_t generation,
                                                            std::chrono::milliseconds delay) {
  co_await async::sleep_for(delay);
  // Sent inside the write section, like every HUD event: a writer that comes next sends
  // after this one, so a page never ends on an older HUD.
  auto hide = [self, generation](EngineInner& state) {
    const bool finished = state.hud.phase == HudPhase::Done || state.hud.phase == HudPhase::Error;
    // Both conditions are checked after the sleep, inside the write section. Even with a matching
    // generation, a HUD that is not in Done or Error is still in use and stays visible.
    if (state.hud_generation != generation || !finished) return;
    state.hud.visible = false;
    state.hud.phase = HudPhase::Idle;
    self.send_event(CoreEvent{CoreEvent::Hud{state.hud}});
  };
  co_await self.write(std::move(hide));
}

// Only broadcasts; the engine state is not touched. The views are copied into strings because the
// event can outlive the caller's buffers.
void KestovaneEngine::firmware_status(std::string_view product, std::string_view phase,
                                      std::uint8_t percent, std::string detail,
                                      std::optional<update::FirmwareUpdateInfo> info) const {
  send_event(CoreEvent{CoreEvent::FirmwareUpdate{update::FirmwareUpdateStatus{
      .product = std::string(product),
      .phase = std::string(phase),
      .percent = percent,
      .detail = std::move(detail),
      .info = std::move(info),
  }}});
}

// ---- recordings ------------------------------------------------------------------------------

boost::asio::awaitable<std::vector<RecordingItem>> KestovaneEngine::list_recordings() const {
  return list_recordings_task(*this);
}

boost::asio::awaitable<std::vector<RecordingItem>> KestovaneEngine::list_recordings_task(
    KestovaneEngine self) {
  // A private copy of what the scan needs, so the disk work on the pool runs without holding the
  // state and later changes cannot reach it.
  struct Inputs {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> open_recording;
    TranscriptCache cache;
  };
  auto copy_inputs = [](const EngineInner& state) {
    return Inputs{
        .dir = state.config.recordings_dir,
        .open_recording = state.recorder ? std::optional(state.recorder->path) : std::nullopt,
        .cache = state.transcript_cache,
    };
  };
  Inputs inputs = co_await self.read(std::move(copy_inputs));
  auto scan = [inputs = std::move(inputs)] {
    return scan_recordings(inputs.dir, inputs.open_recording, inputs.cache);
  };
  try {
    std::vector<RecordingItem> items = co_await async::spawn_blocking(std::move(scan));
    co_return items;
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on, so a cancelled caller stops instead of taking an empty list for
    // an answer. This handler must come before the std::exception one, which would swallow it.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::vector<RecordingItem>{};
  } catch (const std::exception&) {
    // A scan that failed outright lists nothing, like an unreadable folder.
    co_return std::vector<RecordingItem>{};
  }
}

// ---- queues and locks ------------------------------------------------------------------------

bool KestovaneEngine::send_stream_cmd(StreamCmd cmd) const {
  return stream_tx_.send(std::move(cmd));
}

bool KestovaneEngine::send_asr_job(AsrJob job) const {
  return asr_jobs_.send(std::move(job));
}

// Connecting wraps this sender so that each link event carries the epoch of the link it came from.
async::Sender<LinkEvent> KestovaneEngine::transport_sender() const {
  return transport_tx_;
}

async::Sender<kestovane_input::MouseInputEvent> KestovaneEngine::mouse_input_sender() const {
  return mouse_input_tx_;
}

// Held by a patch from reading the current config until the commit ends, so two patches cannot
// overwrite each other. commit_config does not take it itself. A commit may take the connection
// lock while this one is held, so never wait for this lock while holding that one.
boost::asio::awaitable<async::AsyncMutex::Guard> KestovaneEngine::lock_config() const {
  auto locks = locks_;
  // The pointer is a parameter, not a capture: parameters are kept in the coroutine frame, while
  // captures would die with the temporary lambda at the end of this statement.
  return [](std::shared_ptr<Locks> l) -> boost::asio::awaitable<async::AsyncMutex::Guard> {
    co_return co_await l->config_lock.lock();
  }(std::move(locks));
}

// connect and disconnect take this themselves, so a holder must call the _locked variants or it
// would wait for itself. Pausing and resuming audio also expect the caller to hold it.
boost::asio::awaitable<async::AsyncMutex::Guard> KestovaneEngine::lock_connection() const {
  auto locks = locks_;
  return [](std::shared_ptr<Locks> l) -> boost::asio::awaitable<async::AsyncMutex::Guard> {
    co_return co_await l->connection_lock.lock();
  }(std::move(locks));
}

// Does not wait: an empty result means the work is already under way. The guard has to be kept for
// as long as that work lasts.
std::optional<async::AsyncMutex::Guard> KestovaneEngine::try_lock_ota() const {
  return locks_->ota_lock.try_lock();
}

std::optional<async::AsyncMutex::Guard> KestovaneEngine::try_lock_firmware_update() const {
  return locks_->firmware_update_lock.try_lock();
}

std::optional<async::AsyncMutex::Guard> KestovaneEngine::try_lock_model_download() const {
  return locks_->model_download_lock.try_lock();
}

void KestovaneEngine::store_stream_worker(async::JoinHandle<void> worker) const {
  std::lock_guard lock(stream_worker_->m);
  stream_worker_->handle = std::move(worker);
}

// The exchange leaves the slot empty, so of two callers only one gets the worker to join; a plain
// move would leave the optional engaged with a moved-from handle.
std::optional<async::JoinHandle<void>> KestovaneEngine::take_stream_worker() const {
  std::lock_guard lock(stream_worker_->m);
  return std::exchange(stream_worker_->handle, std::nullopt);
}

}  // namespace kestovane_core::engine
