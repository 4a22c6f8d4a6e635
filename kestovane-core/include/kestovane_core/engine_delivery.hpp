// Result delivery: what happens to an utterance once its transcript is final and written
// beside its WAV file. Dictation types the text into the focused application, a voice macro
// runs the matching macro's steps, the WeChat route only records what became of the audio.
// Each then updates the state, the HUD and the pages under one write section.
//
// A result only takes over the HUD while the HUD still shows its own utterance (the HUD
// generation its Finish carried); a late result is stored and logged but leaves the HUD to
// the newer recording.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_core/macros.hpp"
#include "kestovane_input/lib.hpp"
#include "kestovane_input/macro_exec.hpp"

namespace kestovane_core::engine {

inline constexpr std::chrono::milliseconds kHideAfterDelivery{850};
inline constexpr std::chrono::milliseconds kHideAfterMacro{1400};
inline constexpr std::chrono::milliseconds kHideAfterFailure{3500};

// The settings a delivery uses, copied when its Finish was taken.
struct DeliverySettings {
  kestovane_input::InjectionMode injection_mode = kestovane_input::InjectionMode::AutoPasteRestore;
  bool voice_macros_enabled = true;
  std::vector<macros::VoiceMacro> voice_macros;
};

// How typing one result went: the method for the diagnostics, a note for the HUD, and
// whether the text reached the focused application.
struct Injection {
  std::optional<std::string> method;
  std::optional<std::string> note;
  bool delivered = false;
};

// Types `text` by `mode` on the blocking pool, its control characters taken out (it is a
// recognizer's answer); the process log line begins with `log_as`.
boost::asio::awaitable<Injection> inject_result_text(std::string text,
                                                     kestovane_input::InjectionMode mode,
                                                     kestovane_input::Desktop desktop,
                                                     std::string log_as);

// Dictation (`macro_mode` clear) or voice macro delivery of one result.
boost::asio::awaitable<void> deliver_result(KestovaneEngine engine,
                                            kestovane_asr::TranscriptRecord record,
                                            std::string name, std::uint64_t hud_generation,
                                            bool macro_mode, DeliverySettings settings);

// The WeChat route's outcome: `failure` absent when the audio was handed over.
boost::asio::awaitable<void> deliver_wechat_outcome(KestovaneEngine engine,
                                                    kestovane_asr::TranscriptRecord record,
                                                    std::string name,
                                                    std::optional<std::string> failure,
                                                    std::uint64_t hud_generation);

// Performs macro steps on the blocking pool; the error is the failing step's text. The run
// stops before its next step once `stop` is requested or the awaiting task is aborted.
boost::asio::awaitable<std::expected<void, std::string>> run_macro_steps_with_permission_prompt(
    std::vector<kestovane_input::macro_exec::MacroStep> steps, kestovane_input::Desktop desktop,
    std::stop_token stop);

}  // namespace kestovane_core::engine
