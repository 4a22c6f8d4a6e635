// The stream worker: one task that takes the recorder's commands in order and turns each
// utterance into a result. The local recognizer gets a streaming session (pushes with partial
// texts, one finish); the cloud recognizer and "disabled" get the whole WAV at Finish; the
// WeChat route plays the audio into the virtual cable instead. Every result is written beside
// its WAV before it is delivered.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_base/time.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_core/engine_delivery.hpp"
#include "kestovane_input/ime.hpp"

namespace kestovane_core::engine {

namespace {

namespace log = kestovane_base::log;
using kestovane_asr::AsrProvider;
using kestovane_asr::TranscriptRecord;

constexpr std::string_view kLogTarget = "kestovane_core::engine";

// The WeChat route of one dictation: its running session, or why it failed.
struct WechatSlot {
  std::uint16_t session = 0;
  std::optional<wechat::WechatSession> running;
  std::optional<std::string> failure;
};

struct WorkerState {
  kestovane_asr::AsrConfig asr;
  std::optional<std::uint16_t> session;
  bool macro_mode = false;
  std::optional<WechatSlot> wechat;
  std::optional<StreamCmd> pending;
  // A stream request of the current session failed, or was answered by another recognizer
  // process than the one the stream began on: that one's stream lacks what was pushed before.
  // The WAV has it all.
  bool stream_lost = false;
  // The recognizer process the current session's stream lives in.
  std::optional<std::uint64_t> stream_generation;
};

// Whether the reply came from the process the session's stream began on; marks the stream
// lost when it did not (the process was replaced between two requests).
bool same_stream(WorkerState& w, std::uint16_t session, std::uint64_t generation) {
  if (w.session != session) return true;  // not the current session's stream
  if (w.stream_generation == generation) return true;
  w.stream_lost = true;
  return false;
}

std::uint16_t session_of(const StreamCmd& cmd) {
  return std::visit([](const auto& c) { return c.session; }, cmd.kind);
}

void append(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Dropping a session releases the shortcut (synthetic key input), so it happens on the pool.
boost::asio::awaitable<void> drop_wechat(std::optional<wechat::WechatSession> session) {
  if (!session) co_return;
  auto job = [s = std::make_shared<std::optional<wechat::WechatSession>>(std::move(session))] {
    s->reset();
  };
  co_await async::spawn_blocking(std::move(job));
}

// The next command to handle, with queued audio of one session merged. Nothing when the
// queue has closed; an empty Audio when nothing is to be handled this round.
boost::asio::awaitable<std::optional<StreamCmd>> next_command(async::Receiver<StreamCmd>& rx,
                                                              WorkerState& w) {
  std::optional<StreamCmd> cmd;
  if (w.pending) {
    cmd = std::exchange(w.pending, std::nullopt);
  } else {
    cmd = co_await rx.recv();
    if (!cmd) co_return std::nullopt;
  }
  auto* audio = std::get_if<StreamCmd::Audio>(&cmd->kind);
  if (!audio) co_return cmd;

  // Behind the recorder: whatever of this session is already queued goes in one request.
  const std::uint16_t session = audio->session;
  std::vector<std::int16_t> gathered = std::move(audio->pcm);
  while (true) {
    auto more = rx.try_recv();
    if (!more) break;
    if (session_of(*more) == session) {
      if (auto* a = std::get_if<StreamCmd::Audio>(&more->kind)) {
        append(gathered, a->pcm);
        continue;
      }
      if (auto* f = std::get_if<StreamCmd::Finish>(&more->kind)) {
        append(gathered, f->pcm);
        f->pcm = std::move(gathered);
        co_return std::move(*more);
      }
      if (std::get_if<StreamCmd::Cancel>(&more->kind)) co_return std::move(*more);
    }
    // A new Start or another session's command: handle it next, the gathered audio is moot.
    w.pending = std::move(*more);
    co_return StreamCmd{StreamCmd::Audio{.pcm = {}, .session = session}};
  }
  co_return StreamCmd{StreamCmd::Audio{.pcm = std::move(gathered), .session = session}};
}

boost::asio::awaitable<void> handle_start(KestovaneEngine engine, WorkerState& w,
                                          StreamCmd::Start start) {
  w.session = start.session;
  w.macro_mode = start.macro_mode;
  w.stream_lost = false;
  w.stream_generation.reset();
  if (w.wechat) {
    std::optional<wechat::WechatSession> old = std::move(w.wechat->running);
    w.wechat.reset();
    co_await drop_wechat(std::move(old));
  }
  w.asr = std::move(start.asr);

  if (start.wechat) {
    auto open = engine.services().start_wechat;
    auto started = co_await async::spawn_blocking(std::move(open));
    WechatSlot slot{.session = start.session, .running = std::nullopt, .failure = std::nullopt};
    if (started) {
      slot.running = std::move(*started);
    } else {
      slot.failure = started.error();
    }
    w.wechat = std::move(slot);
    if (!started) {
      std::string message = started.error();
      co_await engine.wechat_error(std::move(message), start.session);
    }
    co_return;
  }

  auto read_mode = [](const EngineInner& s) { return s.config.injection_mode; };
  const auto mode = co_await engine.read(std::move(read_mode));
  if (!start.macro_mode && mode == kestovane_input::InjectionMode::NativeIme) {
    const bool accepted = kestovane_input::ImeBridge{}.begin_composition(start.session);
    log::info(kLogTarget, "IME begin_session(#{}) -> {}", start.session, accepted);
  }

  if (w.asr.provider == AsrProvider::LocalSenseVoice) {
    nlohmann::json request = {{"cmd", "stream_start"}, {"session", start.session}};
    auto cfg = w.asr;
    auto reply =
        co_await engine.asr()->send_worker_req_with_generation(std::move(cfg), std::move(request));
    if (!reply) {
      log::warn(kLogTarget, "stream_start failed: {}", reply.error().to_string());
      w.stream_lost = true;
    } else {
      w.stream_generation = reply->generation;
    }
  }
}

boost::asio::awaitable<void> handle_audio(KestovaneEngine engine, WorkerState& w,
                                          StreamCmd::Audio audio) {
  if (audio.pcm.empty()) co_return;
  if (w.wechat && w.wechat->session == audio.session) {
    if (!w.wechat->running) co_return;  // the route failed: its audio goes nowhere
    auto pushed = w.wechat->running->push(audio.pcm);
    if (!pushed) {
      std::optional<wechat::WechatSession> dropped = std::move(w.wechat->running);
      w.wechat->running.reset();
      w.wechat->failure = pushed.error();
      co_await drop_wechat(std::move(dropped));
      std::string message = pushed.error();
      co_await engine.wechat_error(std::move(message), audio.session);
    }
    co_return;
  }
  if (w.asr.provider != AsrProvider::LocalSenseVoice) co_return;

  const auto t0 = Clock::now();
  nlohmann::json request = {{"cmd", "stream_push"},
                            {"session", audio.session},
                            {"pcm_b64", kestovane_asr::pcm_i16_to_b64(audio.pcm)},
                            {"decode", true}};
  auto cfg = w.asr;
  auto reply =
      co_await engine.asr()->send_worker_req_with_generation(std::move(cfg), std::move(request));
  if (!reply) {
    log::warn(kLogTarget, "stream partial decode error: {}", reply.error().to_string());
    if (w.session == audio.session) w.stream_lost = true;
    co_return;
  }
  // A replacement process heard only part of the utterance: its partial is not shown.
  if (!same_stream(w, audio.session, reply->generation)) co_return;
  std::string partial(kestovane_base::text::trim_white_space(reply->resp.text));
  if (reply->resp.silent || partial.empty()) co_return;
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  log::info(kLogTarget, "streaming partial(#{}): {}", audio.session, partial);
  // The HUD event is sent inside the write section, so it cannot overtake a newer one.
  auto update = [&engine, partial, latency, session = audio.session](EngineInner& s) {
    // The recognizer was behind and a newer utterance has begun: this partial is not its.
    if (s.utterance_session != session) return;
    s.stream_partial_count += 1;
    s.last_partial_text = partial;
    s.last_partial_latency_ms = latency;
    // Once the key is released the HUD shows the finish, not a late partial.
    if (s.hud.phase == HudPhase::Recording) s.hud.text = partial;
    engine.send_event(CoreEvent{CoreEvent::Hud{s.hud}});
  };
  co_await engine.write(std::move(update));
}

TranscriptRecord failed_record(std::string model, double seconds, std::string error) {
  TranscriptRecord t;
  t.text.clear();
  t.seconds = seconds;
  t.elapsed_ms = 0;
  t.status = "failed";
  t.model = std::move(model);
  t.updated = kestovane_base::time::utc_rfc3339_now();
  t.error = std::move(error);
  return t;
}

// In place before any delivery, so a crash while typing never loses the text; the flush to
// disk waits until the text is out (make_durable_later), since it can take far longer than
// typing.
void write_transcript(const std::filesystem::path& wav, const TranscriptRecord& t) {
  if (auto placed = place_transcript_sidecar(wav, t); !placed)
    log::warn(kLogTarget, "transcript not written for {}: {}", wav.filename().string(),
              placed.error());
}

// Flushes a finished recording and the folder entry of its rename to the disk. Failures are
// left alone: the file is complete either way, only not yet safe from a power cut.
void sync_file_and_folder(const std::filesystem::path& file) {
  for (const auto& path : {file, file.parent_path()}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fsync(fd);
    ::close(fd);
  }
}

// The recording and its transcript are made durable once the text is on its way: the fsyncs
// may take a while on a busy disk, and the user waits for the text, not for them.
void make_durable_later(const KestovaneEngine& engine, std::filesystem::path wav) {
  auto sync = [wav = std::move(wav)]() -> boost::asio::awaitable<void> {
    auto job = [wav] {
      sync_file_and_folder(wav);
      // A transcript that was never placed has nothing to flush; write_transcript said so.
      if (auto synced = make_transcript_durable(wav);
          !synced && std::filesystem::exists(transcript_sidecar_path(wav)))
        log::warn(kLogTarget, "transcript not flushed for {}: {}", wav.filename().string(),
                  synced.error());
    };
    co_await async::spawn_blocking(std::move(job));
  };
  (void)async::spawn(engine.executor(), std::move(sync));
}

boost::asio::awaitable<void> finish_wechat(KestovaneEngine engine, WechatSlot slot,
                                           StreamCmd::Finish finish) {
  std::optional<std::string> failure = slot.failure;
  if (slot.running) {
    wechat::WechatSession session = std::move(*slot.running);
    slot.running.reset();
    std::vector<std::int16_t> tail = std::move(finish.pcm);
    auto done = co_await wechat::WechatSession::finish(std::move(session), std::move(tail));
    if (!done) failure = done.error();
  }
  TranscriptRecord t = TranscriptRecord::not_started();
  t.status = failure ? "failed" : "delegated";
  t.model = "微信输入法";
  t.seconds = finish.seconds;
  t.updated = kestovane_base::time::utc_rfc3339_now();
  t.error = failure;
  write_transcript(finish.path, t);
  co_await deliver_wechat_outcome(engine, std::move(t), std::move(finish.name), std::move(failure),
                                  finish.hud_generation);
  make_durable_later(engine, std::move(finish.path));
}

boost::asio::awaitable<void> handle_finish(KestovaneEngine engine, WorkerState& w,
                                           StreamCmd::Finish finish) {
  if (w.wechat && w.wechat->session == finish.session) {
    WechatSlot slot = std::move(*w.wechat);
    w.wechat.reset();
    co_await finish_wechat(engine, std::move(slot), std::move(finish));
    co_return;
  }

  auto copy_settings = [](const EngineInner& s) {
    return DeliverySettings{.injection_mode = s.config.injection_mode,
                            .voice_macros_enabled = s.config.voice_macros_enabled,
                            .voice_macros = s.config.voice_macros};
  };
  DeliverySettings settings = co_await engine.read(std::move(copy_settings));

  TranscriptRecord t;
  bool lost = w.stream_lost && w.session == finish.session;
  // The stream's end, unless it is known to lack audio already. Its reply counts only when
  // the process that began the stream gave it.
  std::optional<std::expected<kestovane_asr::WorkerResp, kestovane_asr::AsrError>> streamed;
  if (w.asr.provider == AsrProvider::LocalSenseVoice && !lost) {
    nlohmann::json request = {{"cmd", "stream_finish"},
                              {"session", finish.session},
                              {"pcm_b64", kestovane_asr::pcm_i16_to_b64(finish.pcm)}};
    auto cfg = w.asr;
    auto reply =
        co_await engine.asr()->send_worker_req_with_generation(std::move(cfg), std::move(request));
    if (!reply)
      streamed = std::unexpected(std::move(reply).error());
    else if (same_stream(w, finish.session, reply->generation))
      streamed = std::move(reply->resp);
    else
      lost = true;
  }
  if (streamed && !*streamed) {
    // The stream's end failed, most often because the worker died (or was stopped for taking
    // too long) while decoding the whole utterance. The WAV is complete: a fresh worker
    // recognizes it before the utterance is given up.
    log::warn(kLogTarget, "stream_finish failed for {}: {}; recognizing the whole recording",
              finish.name, streamed->error().to_string());
    streamed.reset();
    co_await engine.asr()->stream_cancel(finish.session);
  } else if (lost) {
    // The stream would answer for part of the utterance only: recognize the whole WAV
    // instead (its record names the whole-file model, not the streaming one).
    log::warn(kLogTarget, "stream lost audio for {}: recognizing the whole recording", finish.name);
    co_await engine.asr()->stream_cancel(finish.session);
  }
  if (streamed) {
    auto& reply = *streamed;
    // A recognizer's answer is outside text: nothing in it may act as a key or turn the text
    // around when it is typed or shown.
    const std::string plain = kestovane_base::text::without_control_characters(reply->text);
    t.text = std::string(kestovane_base::text::trim_white_space(plain));
    t.status = reply->silent || t.text.empty() ? "empty" : "done";
    t.model = "SenseVoiceSmall INT8 (Streaming)";
    t.seconds = std::round(finish.seconds * 1000.0) / 1000.0;
    t.elapsed_ms = reply->elapsed_ms;
    t.updated = kestovane_base::time::utc_rfc3339_now();
  } else {
    auto cfg = w.asr;
    auto path = finish.path;
    auto result = co_await engine.asr()->transcribe(std::move(path), std::move(cfg));
    if (result) {
      t = std::move(*result);
    } else {
      const std::string error = result.error().to_string();
      log::warn(kLogTarget, "ASR failed for {}: {}", finish.name, error);
      t = failed_record(std::string(kestovane_asr::provider_label(w.asr.provider)), finish.seconds,
                        error);
    }
  }

  write_transcript(finish.path, t);
  co_await deliver_result(engine, std::move(t), std::move(finish.name), finish.hud_generation,
                          finish.macro_mode, std::move(settings));
  make_durable_later(engine, std::move(finish.path));
}

boost::asio::awaitable<void> handle_cancel(KestovaneEngine engine, WorkerState& w,
                                           StreamCmd::Cancel cancel) {
  if (w.wechat && w.wechat->session == cancel.session) {
    std::optional<wechat::WechatSession> dropped = std::move(w.wechat->running);
    w.wechat.reset();
    co_await drop_wechat(std::move(dropped));
    co_return;
  }
  co_await engine.asr()->stream_cancel(cancel.session);
}

boost::asio::awaitable<void> stream_worker(KestovaneEngine engine, async::Receiver<StreamCmd> rx) {
  WorkerState w;
  auto read_asr = [](const EngineInner& s) { return s.config.asr; };
  w.asr = co_await engine.read(std::move(read_asr));
  while (true) {
    std::optional<StreamCmd> cmd = co_await next_command(rx, w);
    if (!cmd) co_return;
    // Each handler takes its command by value; the variant is unpacked here, outside any
    // awaited expression.
    if (auto* start = std::get_if<StreamCmd::Start>(&cmd->kind)) {
      StreamCmd::Start c = std::move(*start);
      co_await handle_start(engine, w, std::move(c));
    } else if (auto* audio = std::get_if<StreamCmd::Audio>(&cmd->kind)) {
      StreamCmd::Audio c = std::move(*audio);
      co_await handle_audio(engine, w, std::move(c));
    } else if (auto* finish = std::get_if<StreamCmd::Finish>(&cmd->kind)) {
      StreamCmd::Finish c = std::move(*finish);
      co_await handle_finish(engine, w, std::move(c));
    } else if (auto* cancel = std::get_if<StreamCmd::Cancel>(&cmd->kind)) {
      StreamCmd::Cancel c = *cancel;
      co_await handle_cancel(engine, w, c);
    }
  }
}

}  // namespace

async::JoinHandle<void> KestovaneEngine::spawn_stream_worker(KestovaneEngine engine,
                                                             async::Receiver<StreamCmd> commands) {
  auto executor = engine.executor();
  return async::spawn(executor, stream_worker(std::move(engine), std::move(commands)));
}

boost::asio::awaitable<void> KestovaneEngine::wechat_error(std::string message,
                                                           std::uint16_t session) const {
  auto self = *this;
  return [](KestovaneEngine engine, std::string text,
            std::uint16_t sess) -> boost::asio::awaitable<void> {
    auto update = [&engine, &text, sess](EngineInner& s) {
      s.last_error = text;
      s.push_log("error", text);
      if (s.recorder && s.recorder->session == sess) {
        s.hud.phase = HudPhase::Error;
        s.hud.note = text;
        engine.send_event(CoreEvent{CoreEvent::Hud{s.hud}});
      }
    };
    co_await engine.write(std::move(update));
    co_await engine.emit_snapshot();
  }(std::move(self), std::move(message), session);
}

}  // namespace kestovane_core::engine
