// The engine's state record and the plain records around it: the engine log, the HUD, the
// commands for the stream worker, the open recording and the snapshot the pages render.
//
// EngineInner lives behind the engine's read-write lock (see engine.hpp); every operation
// here is synchronous and expects that lock to be held by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_base/time.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_core/engine_recordings.hpp"
#include "kestovane_core/engine_wav.hpp"
#include "kestovane_input/hid_monitor.hpp"
#include "kestovane_input/ime.hpp"
#include "kestovane_input/lib.hpp"
#include "kestovane_lc3/lc3.hpp"
#include "kestovane_protocol/audio.hpp"
#include "kestovane_protocol/status.hpp"
#include "kestovane_transport/lib.hpp"

namespace kestovane_core::engine {

using Clock = kestovane_base::async::Clock;
// Local wall-clock time for the log lines and recording names; tests fix it.
using WallClock = std::function<kestovane_base::time::SystemTime()>;

inline constexpr std::size_t kLogCapacity = 500;
inline constexpr std::size_t kWaveformBars = 48;
inline constexpr float kSilenceDb = -96.0f;

// ---- engine log ---------------------------------------------------------------------------

// One line of the engine log the pages show. The level is "info", "warn", "error" or
// "success" as the engine writes them; the link's log events keep their own level text.
struct LogEntry {
  std::string time;  // local "%H:%M:%S.%3f"
  std::string level;
  std::string message;

  bool operator==(const LogEntry&) const = default;
  kestovane_base::json::Json to_json() const;
};

// ---- connection status --------------------------------------------------------------------

enum class ConnectionStatus { Disconnected, Connecting, Connected, Recording, Checking, Ota };

// "disconnected", "connecting", "connected", "recording", "checking", "ota".
std::string_view connection_status_name(ConnectionStatus status);

// ---- HUD ----------------------------------------------------------------------------------

enum class HudMode { Voice, Macro, Wechat };
enum class HudPhase { Idle, Recording, Transcribing, Done, Error };

// "voice", "macro", "wechat".
std::string_view hud_mode_name(HudMode mode);
// "idle", "recording", "transcribing", "done", "error".
std::string_view hud_phase_name(HudPhase phase);

// Everything the HUD window shows of one utterance. Copies share nothing with the state.
struct HudState {
  bool visible = false;
  HudMode mode = HudMode::Voice;
  HudPhase phase = HudPhase::Idle;
  double seconds = 0.0;
  float level = 0.0f;
  float db = kSilenceDb;
  std::vector<float> waveform = std::vector<float>(kWaveformBars, 0.0f);  // oldest first
  std::string text;
  std::optional<std::string> note;

  bool operator==(const HudState&) const = default;
  // {"visible", "mode", "phase", "seconds", "level", "db", "waveform", "text", "note"}.
  kestovane_base::json::Json to_json() const;
};

// ---- commands for the stream worker and the re-transcription worker ------------------------

struct StreamCmd {
  struct Start {
    kestovane_asr::AsrConfig asr;
    std::uint16_t session = 0;
    bool macro_mode = false;
    bool wechat = false;
  };
  struct Audio {
    std::vector<std::int16_t> pcm;  // 2560 samples
    std::uint16_t session = 0;
  };
  struct Finish {
    std::vector<std::int16_t> pcm;  // what was not handed over yet
    std::string name;
    std::filesystem::path path;
    std::uint64_t hud_generation = 0;
    std::uint16_t session = 0;
    double seconds = 0.0;
    bool macro_mode = false;
  };
  struct Cancel {
    std::uint16_t session = 0;
  };

  std::variant<Start, Audio, Finish, Cancel> kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// A recording to be recognized again.
struct AsrJob {
  std::string name;
  std::filesystem::path path;
  bool auto_paste = false;
};

// ---- the open recording ---------------------------------------------------------------------

struct ActiveRecorder {
  WavWriter writer;
  kestovane_lc3::Lc3Decoder decoder;
  std::filesystem::path path;  // the ".partial.wav" being written
  std::vector<std::int16_t> chunk;
  std::uint64_t frames_in_chunk = 0;
  Clock::time_point last_packet_at{};
  std::uint16_t session = 0;
  bool macro_mode = false;
};

// Samples handed to the stream worker at a time: 16 frames, 160 ms.
inline constexpr std::size_t kStreamChunkSamples = 2560;
inline constexpr std::uint64_t kStreamChunkFrames = 16;
// The HUD hide after a recording that ended in an error.
inline constexpr std::chrono::milliseconds kRecorderErrorHideDelay{3000};

// What one recorder call asks its caller to do once the state is consistent again. The caller
// broadcasts `hud` while it still holds the write lock, queues `commands` in order, releases
// the lock, then schedules the hide of `hide_hud` after 3000 ms, emits a snapshot when
// `snapshot` is set and announces the recordings when `recordings_changed` is set.
struct PacketEffects {
  std::optional<std::uint64_t> hide_hud;
  std::vector<StreamCmd> commands;
  std::optional<HudState> hud;
  bool snapshot = false;
  bool recordings_changed = false;
};

// A finalized recording: `StreamCmd::Finish`, or `StreamCmd::Cancel` with the HUD generation
// to hide when the file could not be given its final name.
struct FinalizedRecording {
  StreamCmd command;
  std::optional<std::uint64_t> hide_hud;
};

// A recording closed as interrupted: the caller sends `StreamCmd::Cancel` for `session` and
// hides `hud_generation` after 3000 ms.
struct InterruptedRecording {
  std::uint16_t session = 0;
  std::uint64_t hud_generation = 0;
};

// ---- snapshot -------------------------------------------------------------------------------

// Facts of the running process that the diagnostics show; fixed for the engine's life.
struct RuntimeFacts {
  std::uint32_t pid = 0;
  std::string config_path;
  std::string exe_path = "unknown";
};

struct RuntimeEnvDiagnostics {
  std::string app_version;
  std::string os;
  std::string arch;
  std::uint32_t pid = 0;
  std::uint64_t uptime_secs = 0;
  std::string config_path;
  std::string recordings_dir;
  std::string exe_path;

  kestovane_base::json::Json to_json() const;
};

struct AudioPipelineDiagnostics {
  std::uint8_t protocol_version = 1;
  std::uint16_t sample_rate_hz = 16000;
  std::uint16_t frame_duration_us = 10000;
  std::uint16_t frame_bytes = 40;
  std::uint16_t bitrate_kbps = 32;
  std::uint64_t stream_decode_frames = 16;
  bool parser_active = false;
  std::optional<std::uint16_t> current_session_id;
  std::optional<std::string> current_trigger;
  std::uint32_t current_frames = 0;
  std::uint64_t total_packets_received = 0;
  std::uint64_t total_frames_decoded = 0;
  std::uint64_t concealed_frames = 0;
  std::uint64_t total_bytes_received = 0;
  std::uint64_t sequence_errors = 0;
  std::uint64_t lc3_decode_errors = 0;
  std::uint64_t stream_timeouts = 0;
  std::optional<std::uint64_t> last_packet_age_ms;
  std::uint64_t last_packet_bytes = 0;
  std::optional<std::string> last_packet_hex;
  float last_rms = 0.0f;
  float last_db = 0.0f;
  float peak_db = 0.0f;
  std::uint64_t last_decode_us = 0;

  kestovane_base::json::Json to_json() const;
};

struct AsrDiagnostics {
  std::uint64_t stream_partial_count = 0;
  std::optional<std::string> last_partial_text;
  std::optional<std::uint64_t> last_partial_latency_ms;
  std::optional<std::uint64_t> last_final_latency_ms;
  std::optional<std::string> last_asr_status;
  std::optional<std::string> last_asr_model;
  std::optional<std::string> last_asr_error;
  std::optional<std::string> last_injection_method;
  std::optional<std::string> last_injection_note;

  kestovane_base::json::Json to_json() const;
};

struct TransportDiagnostics {
  bool transport_task_running = false;
  bool ota_running = false;
  std::uint64_t status_packets_received = 0;
  std::optional<std::uint64_t> last_status_age_ms;
  std::uint64_t connect_attempts = 0;
  std::uint64_t disconnect_count = 0;
  std::string audio_service_uuid;
  std::string audio_stream_uuid;
  std::string audio_info_uuid;
  std::string smp_service_uuid;
  std::string smp_char_uuid;

  kestovane_base::json::Json to_json() const;
};

struct DebugDiagnostics {
  RuntimeEnvDiagnostics env;
  AudioPipelineDiagnostics audio;
  AsrDiagnostics asr;
  TransportDiagnostics transport;

  kestovane_base::json::Json to_json() const;
};

// The whole client state as the pages see it. `config` carries the cloud API key masked.
struct AppSnapshot {
  ConnectionStatus connection_status = ConnectionStatus::Disconnected;
  kestovane_transport::ActiveTransport active_transport =
      kestovane_transport::ActiveTransport::None;
  std::optional<kestovane_transport::ConnectedDeviceInfo> device;
  std::optional<kestovane_protocol::status::MouseStatus> mouse_status;
  std::uint32_t frames = 0;
  double recording_seconds = 0.0;
  std::uint64_t completed_sessions = 0;
  std::uint64_t error_count = 0;
  std::optional<std::string> last_error;
  bool needs_pairing = false;
  HudState hud;
  config::AppConfig config;
  kestovane_asr::ModelStatus model_status;
  kestovane_input::PermissionStatus permissions;
  kestovane_input::ImeStatus ime_status;
  std::vector<LogEntry> logs;  // newest first
  DebugDiagnostics diagnostics;

  // Fails only when the settings hold a path that is not valid UTF-8.
  std::expected<kestovane_base::json::Json, std::string> to_json() const;
};

// ---- the state record -------------------------------------------------------------------------

struct EngineInner {
  // Initial values for the given settings and probes; `now` is the engine's start.
  EngineInner(config::AppConfig config, kestovane_asr::ModelStatus model_status,
              kestovane_input::PermissionStatus permissions, Clock::time_point now,
              WallClock wall_clock);
  EngineInner(EngineInner&&) noexcept = default;
  EngineInner& operator=(EngineInner&&) noexcept = default;

  config::AppConfig config;
  ConnectionStatus connection_status = ConnectionStatus::Disconnected;
  std::optional<kestovane_transport::ConnectedDeviceInfo> device;
  std::optional<kestovane_protocol::status::MouseStatus> mouse_status;
  kestovane_asr::ModelStatus model_status;
  kestovane_input::PermissionStatus permissions;
  Clock::time_point probes_refreshed_at;
  Clock::time_point started_at;
  std::deque<LogEntry> logs;  // newest at the front
  std::optional<std::string> last_error;
  // The last link attempt found the mouse unusable until the user pairs it in the system's
  // Bluetooth settings; the overview says so. Cleared by a connection, by an attempt that
  // failed otherwise, and by connecting or disconnecting by hand.
  bool needs_pairing = false;
  HudState hud;
  std::deque<float> waveform;  // oldest first
  std::uint64_t hud_generation = 0;
  // The HUD generation the recorder set last (START, the end of a recording, a cut). A result
  // is late only when a newer recording has taken the HUD since its own recording ended.
  std::uint64_t recorder_hud_generation = 0;
  std::optional<ActiveRecorder> recorder;
  // Raised whenever a recorder opens. The watchdog lowers it when it finds none open and
  // sleeps until it rises again, so an idle engine has no tick to wake for.
  kestovane_base::async::WatchSender recorder_opened =
      kestovane_base::async::watch_flag(false).first;
  // The session of the latest START: the HUD, the partial counters and the latest result
  // belong to it, so a late partial of an earlier utterance is not shown as this one's.
  std::optional<std::uint16_t> utterance_session;
  kestovane_protocol::audio::AudioStreamParser parser;
  // A session whose recording an error (a gap, a stall, a decode failure) has cut: the mouse
  // streams the rest of that utterance anyway, and those packets are only counted.
  std::optional<std::uint16_t> cut_session;
  std::uint32_t frames = 0;
  float last_rms = 0.0f;
  float last_db = kSilenceDb;
  float peak_db = kSilenceDb;
  TranscriptCache transcript_cache;
  std::uint64_t completed_sessions = 0;
  std::uint64_t error_count = 0;
  std::uint64_t total_packets_received = 0;
  std::uint64_t total_bytes_received = 0;
  std::uint64_t total_frames_decoded = 0;
  std::uint64_t concealed_frames = 0;
  std::uint64_t sequence_errors = 0;
  std::uint64_t lc3_decode_errors = 0;
  std::uint64_t stream_timeouts = 0;
  std::optional<Clock::time_point> last_packet_at;
  std::uint64_t last_packet_bytes = 0;
  std::optional<std::string> last_packet_hex;
  std::uint64_t last_decode_us = 0;
  std::uint64_t stream_partial_count = 0;
  std::optional<std::string> last_partial_text;
  std::optional<std::uint64_t> last_partial_latency_ms;
  std::optional<std::uint64_t> last_final_latency_ms;
  std::optional<std::string> last_asr_status;
  std::optional<std::string> last_asr_model;
  std::optional<std::string> last_asr_error;
  std::optional<std::string> last_injection_method;
  std::optional<std::string> last_injection_note;
  std::uint64_t status_packets_received = 0;
  std::optional<Clock::time_point> last_status_at;
  std::uint64_t connect_attempts = 0;
  std::uint64_t disconnect_count = 0;
  std::optional<kestovane_base::async::WatchSender> transport_stop;
  std::optional<kestovane_transport::TouchpadSender> touchpad_tx;
  std::optional<kestovane_base::async::JoinHandle<void>> transport_task;
  bool ota_running = false;
  bool audio_paused = false;
  // The link task whose events are applied; bumped when one starts and when one is stopped.
  std::uint64_t link_epoch = 0;

  // Where the log lines take their local time from.
  WallClock wall_clock;

  // Puts the entry at the front and lets the oldest fall out beyond 500. Writes nothing to
  // the process log.
  void push_log(std::string_view level, std::string message);

  // The transcript cache is emptied whole when a new name arrives at 400 entries, so it stays
  // bounded without tracking ages.
  void insert_transcript_cached(std::string name, kestovane_asr::TranscriptRecord record);

  // ---- the recorder (engine_recorder.cpp); never waits, never sends

  // One raw notification of the audio characteristic.
  PacketEffects process_audio_packet(std::span<const std::uint8_t> packet);
  // Closes the open recording as complete: conceals `missing_tail` frames, finishes the
  // header, renames it to ".wav". `reason` says why it ends without a clean END (and resets
  // the parser). Nothing when no recording was open.
  std::optional<FinalizedRecording> finalize_recorder(std::uint32_t expected_frames,
                                                      std::uint32_t missing_tail,
                                                      std::optional<std::string> reason);
  // Closes the open recording as interrupted: it stays on disk as its ".partial.wav" with a
  // valid header. Ends a "recording" status either way.
  std::optional<InterruptedRecording> close_interrupted_recording(
      std::optional<std::string> reason);
  // The user's disconnect: forgets the packet stream, then closes as interrupted.
  std::optional<InterruptedRecording> abort_recorder(std::optional<std::string> reason);

  // A consistent copy for the pages; ages are measured against `now`.
  AppSnapshot snapshot(const kestovane_input::ImeStatus& ime_status, const RuntimeFacts& facts,
                       Clock::time_point now) const;
};

// Rounds half away from zero to `decimals` places in 32-bit arithmetic, as the meters show it.
float round_f32(float value, int decimals);

}  // namespace kestovane_core::engine
