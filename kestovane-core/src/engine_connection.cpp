// Connection control: at most one link task, started and stopped under the connection lock,
// and the pause that frees the mouse for firmware work.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <exception>

#include "kestovane_core/engine.hpp"
#include "run_to_its_end.hpp"

namespace kestovane_core::engine {

namespace {

using kestovane_transport::TransportEvent;

constexpr auto kUserDisconnectHide = std::chrono::milliseconds(2400);

// Everything the link sends is tagged with its epoch on the link's own thread, in the order
// sent, straight into the engine's queue: no task between, so an audio packet costs no
// wake-up of its own on the way. The engine's queue lets go of this sender once the link has
// let go of every copy.
async::Sender<TransportEvent> tagged(std::uint64_t epoch, async::Sender<LinkEvent> out) {
  return async::forwarding_sender<TransportEvent>(
      std::move(out), [epoch](TransportEvent event) { return LinkEvent{epoch, std::move(event)}; });
}

boost::asio::awaitable<void> link_task(LinkRunner run, std::optional<std::string> address,
                                       std::uint64_t epoch, async::Sender<LinkEvent> out,
                                       async::WatchReceiver stop) {
  auto body = run(std::move(address), tagged(epoch, std::move(out)), std::move(stop));
  co_await std::move(body);
}

bool has_visible_char(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return true;
  }
  return false;
}

struct StartLink {
  std::optional<std::string> address;
  std::uint64_t epoch = 0;
};

struct StoppedLink {
  std::optional<async::WatchSender> stop;
  std::optional<async::JoinHandle<void>> task;
};

boost::asio::awaitable<void> connect_locked_task(KestovaneEngine self) {
  auto prepare = [](EngineInner& state) -> std::optional<StartLink> {
    if (state.ota_running) {
      state.push_log("warn", "BLE OTA 升级进行中，已暂停自动连接音频通道");
      return std::nullopt;
    }
    if (state.transport_task) return std::nullopt;
    state.connection_status = ConnectionStatus::Connecting;
    state.last_error.reset();
    state.needs_pairing = false;
    state.connect_attempts += 1;
    state.push_log("info", "正在连接 Kestovane Mouse…");
    return StartLink{state.config.ble_address, ++state.link_epoch};
  };
  std::optional<StartLink> start = co_await self.write(std::move(prepare));
  if (!start) co_return;

  auto [stop_tx, stop_rx] = async::watch_flag(false);
  auto task = async::spawn(
      self.executor(), link_task(self.services().run_link, std::move(start->address), start->epoch,
                                 self.transport_sender(), std::move(stop_rx)));
  auto store = [stop = std::move(stop_tx), task = std::move(task)](EngineInner& state) mutable {
    state.transport_stop = std::move(stop);
    state.transport_task = std::move(task);
  };
  co_await self.write(std::move(store));
  co_await self.emit_snapshot();
}

boost::asio::awaitable<void> disconnect_locked_task(KestovaneEngine self) {
  auto take = [](EngineInner& state) {
    StoppedLink link{std::exchange(state.transport_stop, std::nullopt),
                     std::exchange(state.transport_task, std::nullopt)};
    // Whatever the stopped task still has in the queue must not undo this disconnect.
    if (link.task) state.link_epoch += 1;
    return link;
  };
  StoppedLink link = co_await self.write(std::move(take));
  if (link.stop) {
    link.stop->set(true);
    link.stop.reset();
  }
  if (link.task) {
    auto joining = link.task->join();
    auto ended = co_await async::with_timeout(kLinkStopLimit, std::move(joining));
    if (!ended) {
      link.task->abort();
      auto aborted = link.task->join();
      (void)co_await std::move(aborted);
    }
  }

  auto cut = [self](EngineInner& state) {
    auto cut_recording = state.abort_recorder(std::string("用户主动断开"));
    state.device.reset();
    state.touchpad_tx.reset();
    state.connection_status = ConnectionStatus::Disconnected;
    state.needs_pairing = false;  // nothing will connect on its own now
    state.disconnect_count += 1;
    state.push_log("info", "已断开无线音频接收");
    if (cut_recording) {
      (void)self.send_stream_cmd(StreamCmd{StreamCmd::Cancel{cut_recording->session}});
    }
    return cut_recording;
  };
  std::optional<InterruptedRecording> cut_recording = co_await self.write(std::move(cut));
  if (cut_recording)
    (void)self.schedule_hud_hide(cut_recording->hud_generation, kUserDisconnectHide);
  co_await self.emit_snapshot();
}

boost::asio::awaitable<PauseOutcome> pause_task(KestovaneEngine self, bool firmware_upload) {
  // Subscribed before the first look, so the end of a recording cannot slip between the
  // look and the wait.
  auto events = self.subscribe();
  std::optional<PauseOutcome> outcome;
  for (;;) {
    auto try_pause = [firmware_upload](EngineInner& state) -> std::optional<PauseOutcome> {
      if (state.recorder) return std::nullopt;
      state.audio_paused = true;
      state.ota_running = firmware_upload;
      PauseOutcome out;
      if (state.config.ble_address && has_visible_char(*state.config.ble_address)) {
        out.address = state.config.ble_address;
      } else if (state.device) {
        out.address = state.device->address;
      }
      out.link_was_running = state.transport_task.has_value();
      return out;
    };
    outcome = co_await self.write(std::move(try_pause));
    if (outcome) break;
    // Any event may be the recording's end; a lag notice counts as one.
    (void)co_await events.recv();
  }
  // From here the engine is paused. A pause that does not return is never resumed by its
  // caller, so every early way out (the task cancelled while the link stops, above all)
  // resumes here, while the caller still holds the connection lock.
  std::exception_ptr failure;
  try {
    if (outcome->link_was_running) co_await self.disconnect_locked();
    auto mark = [firmware_upload](EngineInner& state) {
      state.connection_status =
          firmware_upload ? ConnectionStatus::Ota : ConnectionStatus::Checking;
    };
    co_await self.write(std::move(mark));
    co_await self.emit_snapshot();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::move(*outcome);
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await self.resume_audio(outcome->link_was_running);
  std::rethrow_exception(failure);
}

boost::asio::awaitable<void> resume_task(KestovaneEngine self, bool reconnect) {
  auto clear = [](EngineInner& state) {
    state.ota_running = false;
    state.audio_paused = false;
    state.connection_status = ConnectionStatus::Disconnected;
  };
  co_await self.write(std::move(clear));
  if (reconnect) {
    co_await self.connect_locked();
  } else {
    co_await self.emit_snapshot();
  }
}

boost::asio::awaitable<void> connect_task(KestovaneEngine self) {
  auto guard = co_await self.lock_connection();
  co_await self.connect_locked();
}

boost::asio::awaitable<void> disconnect_task(KestovaneEngine self) {
  auto guard = co_await self.lock_connection();
  co_await self.disconnect_locked();
}

}  // namespace

boost::asio::awaitable<void> KestovaneEngine::connect() const {
  return connect_task(*this);
}

boost::asio::awaitable<void> KestovaneEngine::connect_locked() const {
  return connect_locked_task(*this);
}

boost::asio::awaitable<void> KestovaneEngine::disconnect() const {
  return disconnect_task(*this);
}

boost::asio::awaitable<void> KestovaneEngine::disconnect_locked() const {
  return run_to_its_end(executor_, disconnect_locked_task(*this));
}

boost::asio::awaitable<PauseOutcome> KestovaneEngine::pause_audio(bool firmware_upload) const {
  return pause_task(*this, firmware_upload);
}

boost::asio::awaitable<void> KestovaneEngine::resume_audio(bool reconnect) const {
  return resume_task(*this, reconnect);
}

}  // namespace kestovane_core::engine
