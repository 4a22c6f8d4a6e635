// Re-transcription: a finished recording recognized again on request, one job at a time, with
// the result written beside the recording, optionally typed, and shown in the log and the HUD.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_base/time.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_core/engine_delivery.hpp"
#include "kestovane_core/engine_recordings.hpp"

namespace kestovane_core::engine {

namespace {

constexpr std::string_view kLogTarget = "kestovane_core::engine";

using kestovane_asr::TranscriptRecord;

TranscriptRecord with_status(std::string status) {
  TranscriptRecord t = TranscriptRecord::not_started();
  t.status = std::move(status);
  return t;
}

// A finished recording: a ".partial." file is still being written or was cut off.
bool is_finished_recording(std::string_view name) {
  return name.ends_with(".wav") && name.find(".partial.") == std::string_view::npos;
}

struct JobSettings {
  kestovane_asr::AsrConfig asr;
  kestovane_input::InjectionMode injection_mode;
};

boost::asio::awaitable<void> run_job(KestovaneEngine engine, AsrJob job) {
  auto mark = [name = job.name](EngineInner& s) {
    // A plain insertion: the placeholder must not empty the cache of everything else.
    s.transcript_cache[name] = with_status("processing");
    return JobSettings{.asr = s.config.asr, .injection_mode = s.config.injection_mode};
  };
  JobSettings settings = co_await engine.write(std::move(mark));
  engine.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});

  auto runner = engine.asr();
  auto recognized = co_await runner->transcribe(job.path, settings.asr);
  TranscriptRecord t;
  if (recognized) {
    t = std::move(*recognized);
    // Outside text, stored, shown and typed: no control characters (as a dictation's).
    t.text = kestovane_base::text::without_control_characters(t.text);
  } else {
    const std::string error = recognized.error().to_string();
    kestovane_base::log::warn(kLogTarget, "ASR failed for {}: {}", job.name, error);
    t.status = "failed";
    t.model = std::string(kestovane_asr::provider_label(settings.asr.provider));
    t.updated = kestovane_base::time::utc_rfc3339_now();
    t.error = error;
  }
  (void)write_transcript_sidecar(job.path, t);

  const bool typed = job.auto_paste && t.status == "done" && !t.text.empty();
  std::optional<std::string> note;
  if (typed) {
    std::string text = t.text;
    kestovane_input::Desktop desktop = engine.services().desktop();
    Injection typed = co_await inject_result_text(std::move(text), settings.injection_mode,
                                                  std::move(desktop), "injected text");
    note = std::move(typed.note);
  }

  auto update = [&](EngineInner& s) -> std::optional<std::uint64_t> {
    s.insert_transcript_cached(job.name, t);
    // While the user dictates, the HUD is the live utterance's: the result is stored, logged
    // and announced, but the HUD, its generation and its hiding are left alone.
    const bool live =
        s.recorder || s.hud.phase == HudPhase::Recording || s.hud.phase == HudPhase::Transcribing;
    if (!live) s.hud_generation += 1;
    HudState hud = s.hud;
    if (t.status == "empty") {
      s.push_log("info", "录音为静音，已跳过输入");
      hud.phase = HudPhase::Done;
      hud.text.clear();
      hud.note = "未检测到有效语音";
    } else if (t.status == "done") {
      s.push_log("success", fmt::format("转写完成 ({} ms): {}", t.elapsed_ms, t.text));
      hud.phase = HudPhase::Done;
      hud.text = t.text;
      if (note) {
        hud.note = note;
      } else if (typed) {
        hud.note = "已输入到当前应用";
      } else {
        hud.note.reset();
      }
    } else if (t.status == "failed") {
      const std::string error = t.error.value_or("转写失败");
      s.push_log("error", fmt::format("转写失败: {}", error));
      hud.phase = HudPhase::Error;
      hud.note = error;
    }
    if (live) return std::nullopt;
    s.hud = std::move(hud);
    // Sent inside the write section, so it leaves in the order of the HUD's changes.
    engine.send_event(CoreEvent{CoreEvent::Hud{s.hud}});
    return s.hud_generation;
  };
  std::optional<std::uint64_t> shown = co_await engine.write(std::move(update));
  engine.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  co_await engine.emit_snapshot();
  if (shown) (void)engine.schedule_hud_hide(*shown, kHideAfterRetranscription);
}

boost::asio::awaitable<void> asr_worker(KestovaneEngine engine, async::Receiver<AsrJob> jobs) {
  while (std::optional<AsrJob> job = co_await jobs.recv()) {
    AsrJob next = std::move(*job);
    co_await run_job(engine, std::move(next));
  }
}

boost::asio::awaitable<std::expected<void, std::string>> retranscribe_task(KestovaneEngine engine,
                                                                           std::string name,
                                                                           bool auto_paste) {
  // The name comes from a page: the same plain-name rule as every recording command.
  struct Queued {
    bool plain_name = false;
    std::optional<std::filesystem::path> path;
  };
  auto queue = [&name](EngineInner& s) {
    Queued out;
    auto path = recording_path_for_name(s.config.recordings_dir, name);
    if (!path || !is_finished_recording(name)) return out;
    out.plain_name = true;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) return out;
    s.transcript_cache[name] = with_status("queued");
    out.path = std::move(*path);
    return out;
  };
  Queued queued = co_await engine.write(std::move(queue));
  if (!queued.plain_name) co_return std::unexpected(std::string("只能转写完整结束的本机录音文件"));
  std::optional<std::filesystem::path> path = std::move(queued.path);
  if (!path) co_return std::unexpected(std::string("找不到该录音文件"));
  engine.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  (void)engine.send_asr_job(
      AsrJob{.name = std::move(name), .path = std::move(*path), .auto_paste = auto_paste});
  co_return std::expected<void, std::string>{};
}

}  // namespace

async::JoinHandle<void> KestovaneEngine::spawn_asr_worker(KestovaneEngine engine,
                                                          async::Receiver<AsrJob> jobs) {
  auto executor = engine.executor();
  return async::spawn(executor, asr_worker(std::move(engine), std::move(jobs)));
}

boost::asio::awaitable<std::expected<void, std::string>> KestovaneEngine::retranscribe(
    std::string name, bool auto_paste) const {
  return retranscribe_task(*this, std::move(name), auto_paste);
}

}  // namespace kestovane_core::engine
