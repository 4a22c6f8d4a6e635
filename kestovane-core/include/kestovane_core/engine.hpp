// The engine handle: one cheap-to-copy value through which every part of the client reaches
// the engine state, its event broadcast, its queues, the recognizer runner and its locks.
//
// How a test builds one (no task is spawned; the queue ends come back to the caller):
//
//   kestovane_base::async::Runtime rt;
//   kestovane_base::async::TestClock clock;         // HUD hides and ages on test time
//   EngineOptions options{.executor = rt.executor(), .config = cfg,
//                         .model_status = ModelStatus{}, .permissions = PermissionStatus{}};
//   options.services.wall_clock = [] { return fixed_time; };
//   auto [engine, queues] = KestovaneEngine::create(std::move(options));
//   auto events = engine.subscribe();
//   block_on(rt, engine.write([](EngineInner& s) { s.push_log("info", "x"); }));
//
// Rules the handle enforces by its shape:
// - The state is reached only through `read` / `write` with a plain (non-coroutine) function:
//   a write section cannot await anything. Events may be sent inside it (a broadcast send
//   never waits); a HUD event always is, so HUD events leave in the order of the changes.
//   Snapshots, hides and other awaits come after it.
// - `config_lock` and `connection_lock` are awaited; the firmware and model locks can only be
//   tried, so a second start is refused at once instead of queueing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_asr/model_download.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_core/engine_recordings.hpp"
#include "kestovane_core/engine_state.hpp"
#include "kestovane_core/update_records.hpp"
#include "kestovane_core/wechat.hpp"
#include "kestovane_input/hid_monitor.hpp"
#include "kestovane_input/ime.hpp"
#include "kestovane_input/lib.hpp"
#include "kestovane_transport/lib.hpp"

namespace kestovane_core::engine {

namespace async = kestovane_base::async;

inline constexpr std::size_t kEventCapacity = 256;
// The HUD shows a re-transcription's result this long.
inline constexpr std::chrono::milliseconds kHideAfterRetranscription{2400};

// ---- events -------------------------------------------------------------------------------

struct CoreEvent {
  // Boxed: a snapshot is large and every subscriber gets the same immutable copy.
  struct Snapshot {
    std::shared_ptr<const AppSnapshot> snapshot;
  };
  struct Hud {
    HudState hud;
  };
  struct MouseInput {
    kestovane_input::MouseInputEvent event;
  };
  struct RecordingsChanged {};
  struct OtaProgress {
    kestovane_transport::OtaProgress progress;
  };
  struct ModelProgress {
    std::uint8_t percent = 0;
    std::string detail;
  };
  struct FirmwareUpdate {
    update::FirmwareUpdateStatus status;
  };

  std::variant<Snapshot, Hud, MouseInput, RecordingsChanged, OtaProgress, ModelProgress,
               FirmwareUpdate>
      kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// A link event with the link task that sent it. Every start of a link task begins a new
// epoch, and stopping one ends it, so what a stopped task still had in the queue is dropped
// instead of undoing the stop.
struct LinkEvent {
  std::uint64_t epoch = 0;
  kestovane_transport::TransportEvent event;
};

// Where firmware work finds the mouse after the pause, and whether the link has to come back.
struct PauseOutcome {
  std::optional<std::string> address;
  bool link_was_running = false;
};

// Timings of connection control and the watchdog.
inline constexpr auto kLinkStopLimit = std::chrono::seconds(3);
inline constexpr auto kWatchdogPeriod = std::chrono::milliseconds(500);
inline constexpr auto kStallAfter = std::chrono::milliseconds(1500);
inline constexpr std::uint32_t kStallKeepFrames = 25;
inline constexpr std::uint32_t kIdleCheckEvery = 20;

// ---- what the engine takes from outside ---------------------------------------------------

// The link task's body: preferred address, the link-event sender, the stop flag.
using LinkRunner = std::function<boost::asio::awaitable<void>(
    std::optional<std::string>, async::Sender<kestovane_transport::TransportEvent>,
    async::WatchReceiver)>;

// The platform services the engine calls. Each has the running client's behaviour as its
// default; tests put doubles in.
// Whether the settings dictate through the local recognizer: the start then checks its model
// (a quiet warm-up).
bool wants_model_check(const config::AppConfig& cfg);

struct EngineServices {
  // The input-method bridge's status, asked for every snapshot.
  std::function<kestovane_input::ImeStatus()> ime_status;
  // The permission probe (blocking; run it on the blocking pool).
  std::function<kestovane_input::PermissionStatus()> check_permissions;
  // Asks the user for the input route's consent again (blocking while the desktop's dialog is
  // open; run it on the blocking pool).
  std::function<std::expected<void, std::string>()> request_input_access;
  // Local wall-clock time of log lines and recording names.
  WallClock wall_clock;
  // The reconnecting link loop; the running client uses the Bluetooth link module's.
  LinkRunner run_link;
  // Where delivered text and macro steps go (keyboard, clipboard, launcher, pauses).
  std::function<kestovane_input::Desktop()> desktop;
  // Opens the WeChat route for one dictation (blocking; run on the blocking pool).
  std::function<std::expected<wechat::WechatSession, std::string>()> start_wechat;
  // The model provisioning's installers; the running client's fetch from the built-in
  // sources.
  std::function<boost::asio::awaitable<std::expected<void, kestovane_asr::AsrError>>(
      std::filesystem::path model_dir, kestovane_asr::ModelProgress progress)>
      download_model;
  std::function<
      boost::asio::awaitable<std::expected<std::filesystem::path, kestovane_asr::AsrError>>()>
      install_runtime;
};

struct EngineOptions {
  // The runtime the engine's tasks run on.
  async::Executor executor;
  config::AppConfig config;
  // Absent: inspected (model files) or probed (permissions) during create.
  std::optional<kestovane_asr::ModelStatus> model_status;
  std::optional<kestovane_input::PermissionStatus> permissions;
  // Absent: a new runner on `executor`.
  std::shared_ptr<kestovane_asr::AsrRunner> asr;
  // Shown by the diagnostics. Absent: the settings file's path, this process's id and
  // executable.
  std::optional<RuntimeFacts> facts;
  EngineServices services;
};

// The receiving ends of the engine's four queues, for the tasks that read them.
struct EngineQueues {
  async::Receiver<AsrJob> asr_jobs;
  async::Receiver<StreamCmd> stream;
  async::Receiver<LinkEvent> transport;
  async::Receiver<kestovane_input::MouseInputEvent> mouse_input;
};

// The running mouse-input monitor: whatever keeps it alive. Dropping the handle stops it, so
// the engine takes it out under the lock and lets it go on the blocking pool.
struct HidMonitorSlot {
  async::AsyncMutex lock;
  std::shared_ptr<void> handle;
};

// ---- the handle ------------------------------------------------------------------------------

class KestovaneEngine {
 public:
  // Builds the state with its initial values and first log entry, then the broadcast, the
  // four queues, the runner and the locks. Spawns nothing.
  static std::pair<KestovaneEngine, EngineQueues> create(EngineOptions options);

  // ---- state
  // Runs `f(const EngineInner&)` under the read lock and returns its result.
  template <class F>
  requires std::is_invocable_v<F&, const EngineInner&>
      boost::asio::awaitable<std::invoke_result_t<F&, const EngineInner&>> read(F f)
  const { return read_section(shared_, std::move(f)); }
  // Runs `f(EngineInner&)` under the write lock and returns its result. `f` must be a plain
  // function: a write section never awaits.
  template <class F>
  requires std::is_invocable_v<F&, EngineInner&>
      boost::asio::awaitable<std::invoke_result_t<F&, EngineInner&>> write(F f)
  const { return write_section(shared_, std::move(f)); }

  // ---- events
  // A new reader; it sees only events sent after this call.
  async::BroadcastReceiver<CoreEvent> subscribe() const;
  // Sends without waiting; an event nobody reads is dropped without notice.
  void send_event(CoreEvent event) const;
  // A sender of its own, for a task that must not keep the rest of the engine alive.
  async::BroadcastSender<CoreEvent> event_sender() const { return events_; }
  // A fresh snapshot (the input-method status is asked outside the lock).
  boost::asio::awaitable<AppSnapshot> snapshot() const;
  // Builds a snapshot and broadcasts it; snapshots leave in the order of the states they show.
  boost::asio::awaitable<void> emit_snapshot() const;
  // Hides the HUD after `delay` when it still shows generation `generation` in phase "done"
  // or "error". Returns at once; the hide is a task of its own (dropping the handle detaches
  // it).
  async::JoinHandle<void> schedule_hud_hide(std::uint64_t generation,
                                            std::chrono::milliseconds delay) const;
  // Broadcasts one firmware progress report; takes no engine lock.
  void firmware_status(std::string_view product, std::string_view phase, std::uint8_t percent,
                       std::string detail, std::optional<update::FirmwareUpdateInfo> info) const;

  // ---- recordings
  // The recordings folder, newest first; never fails (an unreadable folder lists nothing).
  boost::asio::awaitable<std::vector<RecordingItem>> list_recordings() const;

  // ---- queues (a send on a closed queue drops the value)
  bool send_stream_cmd(StreamCmd cmd) const;
  bool send_asr_job(AsrJob job) const;
  // Events sent here belong to the epoch given; the consumer drops them once it has ended.
  async::Sender<LinkEvent> transport_sender() const;
  async::Sender<kestovane_input::MouseInputEvent> mouse_input_sender() const;

  // ---- locks, in lock order: config, (state), hid monitor slot, connection
  boost::asio::awaitable<async::AsyncMutex::Guard> lock_config() const;
  boost::asio::awaitable<async::AsyncMutex::Guard> lock_connection() const;
  std::optional<async::AsyncMutex::Guard> try_lock_ota() const;
  std::optional<async::AsyncMutex::Guard> try_lock_firmware_update() const;
  std::optional<async::AsyncMutex::Guard> try_lock_model_download() const;

  // ---- parts
  const std::shared_ptr<kestovane_asr::AsrRunner>& asr() const { return asr_; }
  HidMonitorSlot& hid_monitor() const { return *hid_monitor_; }
  kestovane_input::ImeStatus ime_status() const;
  const EngineServices& services() const { return *services_; }
  const RuntimeFacts& facts() const { return *facts_; }
  async::Executor executor() const { return executor_; }

  // ---- re-transcription (engine_retranscribe.cpp)
  // Spawns the task that recognizes queued recordings again, one job at a time; it ends
  // when the queue closes.
  static async::JoinHandle<void> spawn_asr_worker(KestovaneEngine engine,
                                                  async::Receiver<AsrJob> jobs);
  // Marks a finished recording "queued" and hands it to that task. Errors are texts for the
  // user: a name that is no finished recording, or no such file.
  boost::asio::awaitable<std::expected<void, std::string>> retranscribe(std::string name,
                                                                        bool auto_paste) const;

  // ---- link events (engine_link.cpp)
  // The one task that applies link events in arrival order; it ends when the queue closes.
  // While it waits, a sender's send_in_place (the link's reader thread) may take its step for
  // an audio packet (handle_link_event_in_place), in the same order.
  async::JoinHandle<void> spawn_transport_consumer(async::Receiver<LinkEvent> events) const;
  // Applies one event completely, its snapshot included; an event of an ended epoch is
  // dropped untouched.
  boost::asio::awaitable<void> handle_link_event(LinkEvent event) const;
  // One audio notification through the recorder, with the effects carried out.
  boost::asio::awaitable<void> handle_audio_packet(std::vector<std::uint8_t> bytes) const;
  // The consumer's step for one event, on the thread that read it (the link's reader thread),
  // where that needs no wait: an audio event goes through the recorder now when the engine's
  // state is free, its effects that wait (a snapshot) spawned. Anything else, or an audio event
  // while the state is busy, comes back for the consumer. Never blocks.
  std::optional<LinkEvent> handle_link_event_in_place(LinkEvent event) const;

  // ---- connection control (engine_connection.cpp); none of them fails
  boost::asio::awaitable<void> connect() const;
  boost::asio::awaitable<void> connect_locked() const;  // the caller holds lock_connection()
  boost::asio::awaitable<void> disconnect() const;
  boost::asio::awaitable<void> disconnect_locked() const;
  // Frees the mouse for firmware work: waits until no recording is open, then stops the link.
  // The caller holds lock_connection() from before the pause to after the resume.
  boost::asio::awaitable<PauseOutcome> pause_audio(bool firmware_upload) const;
  boost::asio::awaitable<void> resume_audio(bool reconnect) const;

  // ---- watchdog (engine_watchdog.cpp)
  // Ends stalled recordings, ticking every 500 ms while one is open, and stops an idle
  // recognizer every 20th tick; with no recording open only the idle check's ticks wake it.
  async::JoinHandle<void> spawn_watchdog() const;

  // ---- probes and the local model check (engine_probes.cpp)
  // Re-reads the model status and the permissions on the blocking pool; broadcasts nothing.
  boost::asio::awaitable<void> refresh_system_probes() const;
  // Warms the local recognizer up in the background, then refreshes the probes and announces
  // a snapshot; does nothing for another provider.
  void verify_local_model(kestovane_asr::AsrConfig asr) const;
  // The start's model check, for the settings as they are now: verify_local_model when they
  // dictate through the local recognizer (not the WeChat route); otherwise nothing.
  void check_local_model() const;

  // ---- settings (engine_config.cpp); errors are texts for the user
  // Merges a JSON object into the settings and commits it, under the settings lock.
  boost::asio::awaitable<std::expected<AppSnapshot, std::string>> patch_config(
      kestovane_base::json::Json patch) const;
  // Saves a whole record and applies what changed; the caller holds lock_config().
  boost::asio::awaitable<std::expected<AppSnapshot, std::string>> commit_config(
      config::AppConfig next) const;

  // ---- voice macros from the pages (engine_macros.cpp); errors are texts for the user
  // Performs the stored steps of the macro with exactly this id, enabled or not, without
  // template substitution; the reply is the confirmation for the user.
  boost::asio::awaitable<std::expected<std::string, std::string>> execute_macro_by_id(
      std::string macro_id) const;
  // Matches a typed sentence as if spoken with the macro key held and, when asked, performs
  // the match. A failed run is an error, not a result.
  boost::asio::awaitable<std::expected<macros::MacroTestResult, std::string>> test_macro_utterance(
      std::string utterance, bool execute) const;
  // Replaces the whole macro list by the built-ins, switches macros on and marks the current
  // preset, through patch_config.
  boost::asio::awaitable<std::expected<AppSnapshot, std::string>> reset_default_macros() const;

  // ---- the utterance road
  // Spawns the task that turns each utterance's StreamCmd into a recognized, written and
  // delivered result. It ends when the queue closes or the task is aborted.
  static async::JoinHandle<void> spawn_stream_worker(KestovaneEngine engine,
                                                     async::Receiver<StreamCmd> commands);
  // Shows a failure of the WeChat route: `last_error`, the engine log and, while that
  // session is still recording, the HUD. Schedules no hide.
  boost::asio::awaitable<void> wechat_error(std::string message, std::uint16_t session) const;

  // ---- local model provisioning (engine_provision.cpp)
  // Model files, the managed runtime when the recognizer cannot start without it, and a
  // warm-up, reported as model-progress events. One run at a time; the error is a text for
  // the user.
  boost::asio::awaitable<std::expected<void, std::string>> download_local_model() const;

  // ---- life cycle (engine_lifecycle.cpp)
  // When the start's model check (the local recognizer's warm-up) runs: with the start's
  // other tasks, or only when the caller asks for it with check_local_model() (the client
  // does once its page has loaded: the recognizer's start would take the CPU the page needs).
  enum class ModelCheck { AtStart, OnRequest };
  // Builds the engine from the stored settings and spawns every background task, connecting
  // at once when the settings ask for it. Call it on a thread of the runtime behind
  // `executor`; it waits for nothing.
  static KestovaneEngine start(async::Executor executor, EngineServices services = {},
                               ModelCheck model_check = ModelCheck::AtStart);
  // Stops the macros in progress, then the stream worker, the mouse-input monitor, the link
  // and the recognizer process, in that order. Waits for the locks those steps need, without
  // a limit of its own.
  boost::asio::awaitable<void> shutdown() const;
  // `shutdown` within `limit`: when the limit comes first, the recognizer process is killed
  // anyway and reaped if the remaining moment allows, so the client leaves no child behind.
  boost::asio::awaitable<void> shutdown_within(std::chrono::milliseconds limit) const;

  // Requested by shutdown: a macro in progress ends before its next step (a pause wakes at
  // once) and none starts afterwards, so nothing acts on the desktop after the user quit.
  std::stop_token macro_stop() const { return macro_stop_->get_token(); }
  void stop_macros() const { macro_stop_->request_stop(); }

  // The stream worker's task: stored once at start, taken by shutdown.
  void store_stream_worker(async::JoinHandle<void> worker) const;
  std::optional<async::JoinHandle<void>> take_stream_worker() const;

 private:
  struct Shared {
    async::AsyncRwLock lock;
    EngineInner state;
    explicit Shared(EngineInner s) : state(std::move(s)) {}
  };
  struct StreamWorkerSlot {
    std::mutex m;
    std::optional<async::JoinHandle<void>> handle;
  };
  struct Locks {
    async::AsyncMutex config_lock;
    async::AsyncMutex connection_lock;
    async::AsyncMutex ota_lock;
    async::AsyncMutex firmware_update_lock;
    async::AsyncMutex model_download_lock;
  };

  KestovaneEngine() = default;

  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F&, const EngineInner&>> read_section(
      std::shared_ptr<Shared> shared, F f) {
    using R = std::invoke_result_t<F&, const EngineInner&>;
    auto guard = co_await shared->lock.read();
    if constexpr (std::is_void_v<R>) {
      f(std::as_const(shared->state));
    } else {
      co_return f(std::as_const(shared->state));
    }
  }
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F&, EngineInner&>> write_section(
      std::shared_ptr<Shared> shared, F f) {
    using R = std::invoke_result_t<F&, EngineInner&>;
    static_assert(!is_awaitable<R>::value, "a write section of the engine state must not await");
    auto guard = co_await shared->lock.write();
    if constexpr (std::is_void_v<R>) {
      f(shared->state);
    } else {
      co_return f(shared->state);
    }
  }
  template <class R>
  struct is_awaitable : std::false_type {};
  template <class T, class E>
  struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

  static boost::asio::awaitable<AppSnapshot> snapshot_task(KestovaneEngine self);
  static boost::asio::awaitable<void> emit_snapshot_task(KestovaneEngine self);
  static boost::asio::awaitable<void> hud_hide_task(KestovaneEngine self, std::uint64_t generation,
                                                    std::chrono::milliseconds delay);
  static boost::asio::awaitable<std::vector<RecordingItem>> list_recordings_task(
      KestovaneEngine self);

  // The senders are thread-safe; sending does not change the handle.
  std::shared_ptr<Shared> shared_;                    // inner
  mutable async::BroadcastSender<CoreEvent> events_;  // events
  mutable async::Sender<AsrJob> asr_jobs_;            // asr_jobs
  mutable async::Sender<StreamCmd> stream_tx_;        // stream_tx
  std::shared_ptr<StreamWorkerSlot> stream_worker_;
  std::shared_ptr<std::stop_source> macro_stop_;
  std::shared_ptr<kestovane_asr::AsrRunner> asr_;  // asr
  async::Sender<kestovane_input::MouseInputEvent> mouse_input_tx_;
  std::shared_ptr<HidMonitorSlot> hid_monitor_;
  async::Sender<LinkEvent> transport_tx_;
  std::shared_ptr<Locks> locks_;
  std::shared_ptr<const EngineServices> services_;  // ime and the other platform services
  std::shared_ptr<const RuntimeFacts> facts_;
  async::Executor executor_;
};

}  // namespace kestovane_core::engine
