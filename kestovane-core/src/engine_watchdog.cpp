// The watchdog: ends recordings whose packets stopped, and gives the recognizer's memory back
// when it has been idle long enough.
#include "kestovane_core/engine.hpp"

namespace kestovane_core::engine {

namespace {

struct Stalled {
  std::optional<std::uint64_t> hide_hud;
};

std::optional<Stalled> end_stalled_recording(const KestovaneEngine& self, EngineInner& state) {
  if (!state.recorder || Clock::now() - state.recorder->last_packet_at <= kStallAfter) {
    return std::nullopt;
  }
  state.error_count += 1;
  state.stream_timeouts += 1;
  state.last_error = "音频流超时，未收到 END 结束标记";

  std::optional<StreamCmd> command;
  Stalled out;
  // Packets of this utterance that come after all are its rest, not new errors.
  state.cut_session = state.recorder->session;
  if (state.frames < kStallKeepFrames) {
    state.parser.reset();
    if (auto cut = state.close_interrupted_recording(std::string("1.5 秒无后续数据包"))) {
      command = StreamCmd{StreamCmd::Cancel{cut->session}};
      out.hide_hud = cut->hud_generation;
    }
  } else if (auto done = state.finalize_recorder(state.frames, 0,
                                                 std::string("1.5 秒未收到 END 结束标记"))) {
    command = std::move(done->command);
    out.hide_hud = done->hide_hud;
  }
  // Inside the write section, so no later HUD event can leave before it.
  self.send_event(CoreEvent{CoreEvent::Hud{state.hud}});
  if (command) (void)self.send_stream_cmd(std::move(*command));
  return out;
}

boost::asio::awaitable<void> stall_check(KestovaneEngine self) {
  auto check = [self](EngineInner& state) { return end_stalled_recording(self, state); };
  std::optional<Stalled> stalled = co_await self.write(std::move(check));
  if (!stalled) co_return;
  if (stalled->hide_hud) (void)self.schedule_hud_hide(*stalled->hide_hud, kRecorderErrorHideDelay);
  self.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  co_await self.emit_snapshot();
}

boost::asio::awaitable<void> idle_check(KestovaneEngine self) {
  auto read_limit = [](const EngineInner& state) { return state.config.asr.idle_unload_secs; };
  const std::uint64_t idle_secs = co_await self.read(std::move(read_limit));
  if (idle_secs == 0) co_return;
  auto runner = self.asr();
  const bool stopped = co_await runner->unload_if_idle(idle_secs);
  if (!stopped) co_return;
  auto note = [](EngineInner& state) {
    state.push_log("info", "离线识别进程空闲超时，已自动释放内存");
  };
  co_await self.write(std::move(note));
  co_await self.emit_snapshot();
}

// With no recording open there is nothing for a tick to end: the recorder flag is lowered and
// a receiver of it handed back, which sees the next recorder open. With one open, nothing.
std::optional<async::WatchReceiver> quiet_until_recording(EngineInner& state) {
  if (state.recorder) return std::nullopt;
  state.recorder_opened.set(false);
  return state.recorder_opened.subscribe();
}

boost::asio::awaitable<void> watchdog_task(KestovaneEngine self) {
  // The idle check waits for the recognizer's lock, which one exchange may hold for its whole
  // reply time; it runs beside the ticks so a stalled recording is still ended on time. At
  // most one waits at a time.
  std::optional<async::JoinHandle<void>> idle;
  std::uint32_t ticks = 0;
  // Missed ticks come at once, one after the other. The ticks keep one grid: a tick that
  // could find nothing to do is skipped, never moved.
  auto next_tick = Clock::now();
  for (;;) {
    co_await async::sleep_until(next_tick);
    next_tick += kWatchdogPeriod;
    co_await stall_check(self);
    ticks += 1;
    if (ticks % kIdleCheckEvery == 0 && (!idle || idle->is_finished())) {
      idle = async::spawn(self.executor(), idle_check(self));
    }
    auto quiet = co_await self.write(&quiet_until_recording);
    if (!quiet) continue;
    // Until the next idle check, only a recording that opens can give a tick work.
    const std::uint32_t skippable = kIdleCheckEvery - 1 - ticks % kIdleCheckEvery;
    const auto idle_tick = next_tick + skippable * kWatchdogPeriod;
    auto opened = co_await async::with_deadline(idle_tick, quiet->wait_for(true));
    if (!opened || !*opened) {
      // The idle check is due (or the engine is going): on with it.
      if (opened) co_await async::sleep_until(idle_tick);
      next_tick = idle_tick;
      ticks += skippable;
      continue;
    }
    // A recording opened: the ticks that came before it had nothing to check.
    const auto now = Clock::now();
    for (std::uint32_t i = 0; i < skippable && next_tick < now; ++i) {
      next_tick += kWatchdogPeriod;
      ticks += 1;
    }
  }
}

}  // namespace

async::JoinHandle<void> KestovaneEngine::spawn_watchdog() const {
  return async::spawn(executor_, watchdog_task(*this));
}

}  // namespace kestovane_core::engine
