/*
 * Brings a finished recognition result to its end: dictated text is typed into the current
 * application, a spoken command runs a macro, and audio handed to WeChat input is only recorded.
 * deliver_result cleans the text and picks the dictation or macro path. Both do the slow work
 * first, then change engine state in one engine.write call, and announce the change after it. The
 * HUD is changed only while recorder_hud_generation still equals the number the caller passed in,
 * so a late result cannot overwrite the display of a newer recording.
 */
#include "kestovane_core/engine_delivery.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"

namespace kestovane_core::engine {

namespace {

constexpr std::string_view kLogTarget = "kestovane_core::engine";

// Tells an aborted await from a failed job. The handlers below rethrow on true, so a cancelled
// task unwinds instead of being reported as a failed injection or macro.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// What one result leaves for after the write section (its HUD event was sent inside it).
struct Announcement {
  bool took_hud = false;
  // Read from hud_generation inside the write and used only when took_hud is set, as the number
  // the scheduled hide is tied to.
  std::uint64_t generation = 0;
};

// Runs after the write because it awaits, which the plain update callback cannot do. Without
// took_hud no hide is scheduled: the display then belongs to a newer recording and must not be
// closed on this result's timer.
boost::asio::awaitable<void> announce(KestovaneEngine engine, Announcement a,
                                      std::chrono::milliseconds hide_after) {
  engine.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  co_await engine.emit_snapshot();
  if (a.took_hud) (void)engine.schedule_hud_hide(a.generation, hide_after);
}

// All four fields are replaced together, the error even when it is empty, so a message from an
// earlier recording does not linger beside a new status.
void record_diagnostics(EngineInner& s, const kestovane_asr::TranscriptRecord& t) {
  s.last_final_latency_ms = t.elapsed_ms;
  s.last_asr_status = t.status;
  s.last_asr_model = t.model;
  s.last_asr_error = t.error;
}

boost::asio::awaitable<void> deliver_dictation(KestovaneEngine engine,
                                               kestovane_asr::TranscriptRecord t, std::string name,
                                               std::uint64_t generation,
                                               DeliverySettings settings) {
  // Stays as constructed when the result is silent, failed or switched off; an unset method is
  // then stored as "Skipped".
  Injection injection;
  if (t.status == "done" && !t.text.empty()) {
    // Named before the await: GCC 12 may destroy temporaries of an awaited call twice.
    std::string text = t.text;
    kestovane_input::Desktop desktop = engine.services().desktop();
    injection = co_await inject_result_text(std::move(text), settings.injection_mode,
                                            std::move(desktop), "fallback injected text");
  }

  // The references point into this coroutine's frame, which stays alive while it is suspended in
  // engine.write below.
  auto update = [&engine, &t, &name, &injection, generation](EngineInner& s) {
    s.insert_transcript_cached(name, t);
    record_diagnostics(s, t);
    s.last_injection_method = injection.method.value_or("Skipped");
    s.last_injection_note = injection.note;

    // A newer recording owns the HUD by now: store and log, leave the HUD alone. Anything
    // else that touched the HUD meanwhile (a re-transcription) gives way to this result.
    const bool owns_hud = s.recorder_hud_generation == generation;
    // Raised before a.generation is read further down, so the hide belongs to this display and not
    // to the earlier one: from 7 this makes 8, and schedule_hud_hide is given 8.
    if (owns_hud) s.hud_generation += 1;
    HudState& hud = s.hud;
    if (t.status == "empty") {
      s.push_log("info", "录音为静音，已跳过输入");
      if (owns_hud) {
        hud.phase = HudPhase::Done;
        hud.text.clear();
        hud.note = "未检测到有效语音";
      }
    } else if (t.status == "done") {
      // Covers an injector that ran without pasting as well as one that failed. The success line
      // below is logged all the same, because the recognition itself did finish.
      if (!t.text.empty() && !injection.delivered && injection.note) {
        s.push_log("warn", fmt::format("语音转写完成但未直接上屏: {}", *injection.note));
      }
      s.push_log("success", fmt::format("流式定稿 ({} ms): {}", t.elapsed_ms, t.text));
      if (owns_hud) {
        hud.phase = HudPhase::Done;
        hud.text = t.text;
        hud.note = injection.note.value_or("已输入到当前应用");
      }
    } else if (t.status == "failed") {
      const std::string error = t.error.value_or("转写失败");
      s.push_log("error", fmt::format("转写失败: {}", error));
      if (owns_hud) {
        hud.phase = HudPhase::Error;
        hud.note = error;
      }
    } else if (owns_hud) {
      // Recognition is switched off: the recording is kept, nothing was recognized. Ending
      // in "done" lets the scheduled hide close the HUD instead of leaving it "transcribing".
      hud.phase = HudPhase::Done;
      hud.text.clear();
      hud.note = "语音识别已关闭，录音已保存";
    }
    Announcement a;
    if (owns_hud) {
      a.took_hud = true;
      // Sent from inside the write, so the event carries exactly the HUD that this update has set.
      engine.send_event(CoreEvent{CoreEvent::Hud{hud}});
    }
    a.generation = s.hud_generation;
    return a;
  };
  Announcement a = co_await engine.write(std::move(update));
  // Only the recognition status counts here: text that was recognized but could not be typed still
  // gets the ordinary delivery delay.
  const auto hide_after = t.status == "failed" ? kHideAfterFailure : kHideAfterDelivery;
  co_await announce(engine, std::move(a), hide_after);
}

// Settles the outcome in local variables first and writes them in one go. The cases are tried in
// order: silence, text with macros switched off, text with macros on, and the rest as a failed
// transcription. A "done" result without text falls into that last case and gets the fallback
// message if it has no error.
boost::asio::awaitable<void> deliver_macro(KestovaneEngine engine,
                                           kestovane_asr::TranscriptRecord t, std::string name,
                                           std::uint64_t generation, DeliverySettings settings) {
  // Becomes true only when a macro has run without error. Silence, disabled macros and an
  // unmatched command leave it false, so the HUD ends in the Error phase with the failure delay.
  bool success = false;
  std::string note;
  std::string level;
  std::string message;
  std::string hud_text;
  if (t.status == "empty") {
    note = "未检测到语音指令";
    level = "info";
    message = "SW2 语音宏录音为静音，已忽略";
  } else if (t.status == "done" && !t.text.empty() && !settings.voice_macros_enabled) {
    note = "语音宏已停用";
    level = "warn";
    message = fmt::format("语音宏已停用，已忽略 SW2 指令「{}」", t.text);
    hud_text = t.text;
  } else if (t.status == "done" && !t.text.empty()) {
    auto matched = macros::match_voice_macro(settings.voice_macros, t.text);
    if (!matched) {
      note = fmt::format("未匹配宏: {}", t.text);
      level = "warn";
      message = fmt::format("未匹配到语音宏指令: 「{}」", t.text);
      hud_text = t.text;
    } else {
      hud_text = matched->name;
      // Only the steps are moved out; matched->name is still needed for the note and the log line.
      std::vector<kestovane_input::macro_exec::MacroStep> steps = std::move(matched->steps);
      kestovane_input::Desktop desktop = engine.services().desktop();
      auto ran = co_await run_macro_steps_with_permission_prompt(
          std::move(steps), std::move(desktop), engine.macro_stop());
      if (ran) {
        success = true;
        note = fmt::format("已执行 · {}", matched->name);
        level = "success";
        message =
            fmt::format("语音宏已执行 [{}] ← 「{}」({} ms)", matched->name, t.text, t.elapsed_ms);
      } else {
        note = fmt::format("执行失败: {}", ran.error());
        level = "error";
        message = fmt::format("语音宏执行失败 [{}]: {}", matched->name, ran.error());
      }
    }
  } else {
    note = t.error.value_or("转写失败");
    level = "error";
    message = fmt::format("SW2 语音宏转写失败: {}", note);
  }

  auto update = [&](EngineInner& s) {
    s.insert_transcript_cached(name, t);
    record_diagnostics(s, t);
    // Set even when no macro ran; the note beside it tells the cases apart.
    s.last_injection_method = "VoiceMacro (SW2)";
    s.last_injection_note = note;
    s.push_log(level, message);
    Announcement a;
    // The transcript, diagnostics and log line are kept either way; only the HUD depends on the
    // generation.
    if (s.recorder_hud_generation == generation) {
      s.hud_generation += 1;
      s.hud.mode = HudMode::Macro;
      s.hud.phase = success ? HudPhase::Done : HudPhase::Error;
      s.hud.text = hud_text;
      s.hud.note = note;
      a.took_hud = true;
      engine.send_event(CoreEvent{CoreEvent::Hud{s.hud}});
    }
    a.generation = s.hud_generation;
    return a;
  };
  Announcement a = co_await engine.write(std::move(update));
  co_await announce(engine, std::move(a), success ? kHideAfterMacro : kHideAfterFailure);
}

}  // namespace

// Folds the ways an injection can end into one Injection, so the caller can still store the
// transcript. A normal run gives a method such as "X (pasted=true, clip=false)", an injector error
// gives "X (error)", and an exception from the job gives "TaskPanic", the last two with the reason
// in the note. Cancellation is the exception that passes through.
boost::asio::awaitable<Injection> inject_result_text(std::string text,
                                                     kestovane_input::InjectionMode mode,
                                                     kestovane_input::Desktop desktop,
                                                     std::string log_as) {
  const std::string mode_name(kestovane_input::injection_mode_display_name(mode));
  // Whatever path the recognized text took, it is delivered as text: a control character from
  // the recognizer would be typed as a key (Escape, BackSpace, ...).
  text = kestovane_base::text::without_control_characters(text);
  // The job owns its text and desktop, since it can still be running after an aborted await has
  // destroyed this coroutine's frame.
  auto job = [text = std::move(text), mode, desktop = std::move(desktop)] {
    return kestovane_input::inject_text(text, mode, desktop);
  };
  Injection out;
  try {
    auto result = co_await async::spawn_blocking(std::move(job));
    if (result) {
      kestovane_base::log::info(kLogTarget, "{} pasted={} clipboard={}", log_as, result->pasted,
                                result->clipboard);
      out.method =
          fmt::format("{} (pasted={}, clip={})", mode_name, result->pasted, result->clipboard);
      // Text that only reached the clipboard does not count as delivered.
      out.delivered = result->pasted;
      out.note = result->message;
    } else {
      out.method = fmt::format("{} (error)", mode_name);
      out.note = fmt::format("自动上屏失败: {}", result.error().display());
      kestovane_base::log::warn(kLogTarget, "{} not delivered: {}", log_as, result.error().display());
    }
  } catch (const boost::system::system_error& e) {
    // boost's system_error derives from std::exception, so this handler has to stand first; the
    // general one would turn a cancellation into a note.
    if (is_cancellation(e)) throw;
    out.method = "TaskPanic";
    out.note = fmt::format("上屏任务异常: {}", e.what());
  } catch (const std::exception& e) {
    out.method = "TaskPanic";
    out.note = fmt::format("上屏任务异常: {}", e.what());
  }
  co_return out;
}

// The generation is passed on unchecked and compared only in the final write, because a newer
// recording may start while text is being typed or a macro is running.
boost::asio::awaitable<void> deliver_result(KestovaneEngine engine,
                                            kestovane_asr::TranscriptRecord record,
                                            std::string name, std::uint64_t hud_generation,
                                            bool macro_mode, DeliverySettings settings) {
  // The recognizer's answer is outside text, whichever way it was recognized: what is stored,
  // shown and matched against the macros holds no control characters either.
  record.text = kestovane_base::text::without_control_characters(record.text);
  if (macro_mode) {
    co_await deliver_macro(std::move(engine), std::move(record), std::move(name), hud_generation,
                           std::move(settings));
  } else {
    co_await deliver_dictation(std::move(engine), std::move(record), std::move(name),
                               hud_generation, std::move(settings));
  }
}

// Nothing is injected here; failure alone decides between error and success. When it is empty,
// last_asr_error is cleared but last_error keeps its earlier value.
boost::asio::awaitable<void> deliver_wechat_outcome(KestovaneEngine engine,
                                                    kestovane_asr::TranscriptRecord t,
                                                    std::string name,
                                                    std::optional<std::string> failure,
                                                    std::uint64_t hud_generation) {
  const std::string note = failure.value_or("音频已送至微信输入法");
  // The return type is spelled out because std::nullopt and a number would not deduce to one type.
  auto update = [&](EngineInner& s) -> std::optional<std::uint64_t> {
    s.last_asr_status = t.status;
    if (failure) s.last_error = *failure;
    s.last_asr_error = failure;
    s.last_asr_model = "微信输入法";
    // Cleared so that the latency of an earlier recording is not shown beside this one.
    s.last_final_latency_ms.reset();
    s.last_injection_method = "微信输入法";
    s.last_injection_note = note;
    s.insert_transcript_cached(name, t);
    s.push_log(failure ? "error" : "info", note);
    // An empty answer means a newer recording has the HUD, and no hide is scheduled below.
    // Otherwise the current hud_generation is returned without being raised.
    if (s.recorder_hud_generation != hud_generation) return std::nullopt;
    s.hud.phase = failure ? HudPhase::Error : HudPhase::Done;
    s.hud.note = note;
    engine.send_event(CoreEvent{CoreEvent::Hud{s.hud}});
    return s.hud_generation;
  };
  std::optional<std::uint64_t> hide = co_await engine.write(std::move(update));
  if (hide) (void)engine.schedule_hud_hide(*hide, failure ? kHideAfterFailure : kHideAfterDelivery);
  engine.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  co_await engine.emit_snapshot();
}

// An error from the steps or an exception from the job comes back as text; cancellation is
// rethrown.
boost::asio::awaitable<std::expected<void, std::string>> run_macro_steps_with_permission_prompt(
    std::vector<kestovane_input::macro_exec::MacroStep> steps, kestovane_input::Desktop desktop,
    std::stop_token stop) {
  // The run's own stop: the caller's, or this task's abort (the job outlives an aborted
  // await, and must not go on pressing keys for nobody).
  auto run_stop = std::make_shared<std::stop_source>();
  // Its destructor also runs when a cancelled task's frame is torn down in the middle of the
  // await. The job holds its own share of the stop source, so the request still reaches it after
  // this frame is gone.
  struct StopOnUnwind {
    std::shared_ptr<std::stop_source> source;
    bool done = false;
    ~StopOnUnwind() {
      if (!done) source->request_stop();
    }
  } unwind{run_stop};
  auto job = [steps = std::move(steps), desktop = std::move(desktop), stop = std::move(stop),
              run_stop] {
    // If the caller's stop was requested before the job got its turn, the callback runs at once in
    // this constructor, and the steps begin with a token that is already stopped.
    std::stop_callback forward(stop, [&run_stop] { run_stop->request_stop(); });
    return kestovane_input::macro_exec::execute_macro_steps(steps, desktop, run_stop->get_token());
  };
  try {
    auto ran = co_await async::spawn_blocking(std::move(job));
    // The job is over once the await returns, so this comes before either co_return and no
    // needless stop is requested.
    unwind.done = true;
    // No permission prompt follows a failure here: synthetic input needs none.
    if (!ran) co_return std::unexpected(ran.error().display());
    co_return std::expected<void, std::string>{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return std::unexpected(fmt::format("执行任务异常: {}", e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("执行任务异常: {}", e.what()));
  }
}

}  // namespace kestovane_core::engine
