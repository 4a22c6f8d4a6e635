// The link-event consumer: turns what the link reports into engine state, log entries and
// broadcasts, and feeds audio notifications to the recorder.
#include "kestovane_core/engine.hpp"

namespace kestovane_core::engine {

namespace {

using kestovane_transport::TransportEvent;

constexpr auto kLinkLossHide = std::chrono::milliseconds(2400);

struct Applied {
  bool applied = false;
  std::optional<std::uint64_t> hide_hud;
};

struct AudioDone {
  std::optional<std::uint64_t> hide_hud;
  bool snapshot = false;
  bool recordings_changed = false;
};

boost::asio::awaitable<void> consumer_task(KestovaneEngine self,
                                           async::Receiver<LinkEvent> events) {
  // The link's reader thread takes this task's step for audio while it waits here, so a packet
  // costs one wake-up; the handler holds the engine and goes with the task, however it ends.
  events.handle_in_place(
      [self](LinkEvent&& event) { return self.handle_link_event_in_place(std::move(event)); });
  struct Release {
    async::Receiver<LinkEvent>& events;
    ~Release() { events.handle_in_place({}); }
  } release{events};
  while (auto event = co_await events.recv()) {
    co_await self.handle_link_event(std::move(*event));
  }
}

// Applies a non-audio event inside one write section.
Applied apply_event(const KestovaneEngine& self, EngineInner& state, TransportEvent& event) {
  Applied out;
  out.applied = true;
  if (auto* e = event.as<TransportEvent::Connecting>()) {
    state.connection_status = ConnectionStatus::Connecting;
    state.push_log("info", std::move(e->message));
  } else if (auto* e = event.as<TransportEvent::Connected>()) {
    state.touchpad_tx = std::move(e->touchpad);
    state.device = std::move(e->device);
    state.connection_status = ConnectionStatus::Connected;
    state.last_error.reset();
    state.needs_pairing = false;
  } else if (auto* e = event.as<TransportEvent::Disconnected>()) {
    state.parser.reset();
    auto cut = state.close_interrupted_recording(std::string("无线连接断开"));
    state.device.reset();
    state.touchpad_tx.reset();
    state.connection_status = ConnectionStatus::Disconnected;
    state.disconnect_count += 1;
    state.last_error = e->message;
    state.needs_pairing = e->needs_pairing;
    state.push_log("warn", std::move(e->message));
    if (cut) {
      (void)self.send_stream_cmd(StreamCmd{StreamCmd::Cancel{cut->session}});
      out.hide_hud = cut->hud_generation;
    }
  } else if (auto* e = event.as<TransportEvent::Status>()) {
    state.mouse_status = std::move(e->status);
    state.status_packets_received += 1;
    state.last_status_at = Clock::now();
  } else if (auto* e = event.as<TransportEvent::Log>()) {
    state.push_log(e->level, std::move(e->message));
  }
  return out;
}

// One recorder call, inside the write section; `epoch` absent means the caller vouches for the
// packet.
AudioDone record_audio(const KestovaneEngine& self, EngineInner& state,
                       std::optional<std::uint64_t> epoch, std::span<const std::uint8_t> bytes) {
  if (epoch && *epoch != state.link_epoch) return {};
  PacketEffects effects = state.process_audio_packet(bytes);
  // Sent under the lock, so HUD events leave in packet order.
  if (effects.hud) self.send_event(CoreEvent{CoreEvent::Hud{std::move(*effects.hud)}});
  for (auto& command : effects.commands) (void)self.send_stream_cmd(std::move(command));
  return AudioDone{effects.hide_hud, effects.snapshot, effects.recordings_changed};
}

// What a recorder call leaves to do once the lock is let go.
boost::asio::awaitable<void> after_audio(KestovaneEngine self, AudioDone done) {
  if (done.hide_hud) (void)self.schedule_hud_hide(*done.hide_hud, kRecorderErrorHideDelay);
  if (done.snapshot) co_await self.emit_snapshot();
  if (done.recordings_changed) self.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
}

boost::asio::awaitable<void> audio_task(KestovaneEngine self, std::optional<std::uint64_t> epoch,
                                        std::vector<std::uint8_t> bytes) {
  auto record = [self, epoch, bytes = std::move(bytes)](EngineInner& state) {
    return record_audio(self, state, epoch, bytes);
  };
  AudioDone done = co_await self.write(std::move(record));
  co_await after_audio(self, done);
}

boost::asio::awaitable<void> link_event_task(KestovaneEngine self, LinkEvent event) {
  if (auto* audio = event.event.as<TransportEvent::Audio>()) {
    co_await audio_task(self, event.epoch, std::move(audio->bytes));
    co_return;
  }
  auto apply = [self, event = std::move(event)](EngineInner& state) mutable -> Applied {
    if (event.epoch != state.link_epoch) return {};
    return apply_event(self, state, event.event);
  };
  Applied applied = co_await self.write(std::move(apply));
  if (!applied.applied) co_return;
  if (applied.hide_hud) (void)self.schedule_hud_hide(*applied.hide_hud, kLinkLossHide);
  co_await self.emit_snapshot();
}

}  // namespace

async::JoinHandle<void> KestovaneEngine::spawn_transport_consumer(
    async::Receiver<LinkEvent> events) const {
  return async::spawn(executor_, consumer_task(*this, std::move(events)));
}

boost::asio::awaitable<void> KestovaneEngine::handle_link_event(LinkEvent event) const {
  return link_event_task(*this, std::move(event));
}

std::optional<LinkEvent> KestovaneEngine::handle_link_event_in_place(LinkEvent event) const {
  auto* audio = event.event.as<TransportEvent::Audio>();
  if (!audio) return event;
  auto guard = shared_->lock.try_write();
  if (!guard) return event;  // the consumer waits for the lock instead of this thread
  const AudioDone done = record_audio(*this, shared_->state, event.epoch, audio->bytes);
  guard.reset();
  if (done.hide_hud || done.snapshot || done.recordings_changed)
    (void)async::spawn(executor_, after_audio(*this, done));
  return std::nullopt;
}

boost::asio::awaitable<void> KestovaneEngine::handle_audio_packet(
    std::vector<std::uint8_t> bytes) const {
  return audio_task(*this, std::nullopt, std::move(bytes));
}

}  // namespace kestovane_core::engine
