#include "kestovane_core/engine_state.hpp"

#include <cmath>

#include "kestovane_platform/ble.hpp"
#include "kestovane_transport/ble.hpp"

namespace kestovane_core::engine {

namespace json = kestovane_base::json;
using json::Json;

namespace {

inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kOs = "windows";
inline constexpr std::string_view kArch = "x86_64";

// The mouse's SMP service and characteristic, as the firmware side addresses them.
inline constexpr auto kSmpServiceUuid =
    kestovane_platform::ble::Uuid::from_literal("8d53dc1d-1db7-4cd3-868b-8a527460aa84");
inline constexpr auto kSmpCharacteristicUuid =
    kestovane_platform::ble::Uuid::from_literal("da2e7828-fbce-4e01-ae9e-261174997c48");

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::uint64_t> age_ms(const std::optional<Clock::time_point>& at,
                                    Clock::time_point now) {
  if (!at) return std::nullopt;
  if (now <= *at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count());
}

Json f32_array(const std::vector<float>& values) {
  Json out = Json::array();
  for (float v : values) out.push_back(json::f32(v));
  return out;
}

}  // namespace

float round_f32(float value, int decimals) {
  const float scale = decimals == 4 ? 10000.0f : std::pow(10.0f, static_cast<float>(decimals));
  return std::round(value * scale) / scale;
}

// ---- records ---------------------------------------------------------------------------------

Json LogEntry::to_json() const {
  Json j = Json::object();
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(3);
  members.emplace_back("time", time);
  members.emplace_back("level", level);
  members.emplace_back("message", message);
  return j;
}

std::string_view connection_status_name(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Disconnected:
      return "disconnected";
    case ConnectionStatus::Connecting:
      return "connecting";
    case ConnectionStatus::Connected:
      return "connected";
    case ConnectionStatus::Recording:
      return "recording";
    case ConnectionStatus::Checking:
      return "checking";
    case ConnectionStatus::Ota:
      return "ota";
  }
  return "disconnected";
}

std::string_view hud_mode_name(HudMode mode) {
  switch (mode) {
    case HudMode::Voice:
      return "voice";
    case HudMode::Macro:
      return "macro";
    case HudMode::Wechat:
      return "wechat";
  }
  return "voice";
}

std::string_view hud_phase_name(HudPhase phase) {
  switch (phase) {
    case HudPhase::Idle:
      return "idle";
    case HudPhase::Recording:
      return "recording";
    case HudPhase::Transcribing:
      return "transcribing";
    case HudPhase::Done:
      return "done";
    case HudPhase::Error:
      return "error";
  }
  return "idle";
}

Json HudState::to_json() const {
  Json j = Json::object();
  j["visible"] = visible;
  j["mode"] = std::string(hud_mode_name(mode));
  j["phase"] = std::string(hud_phase_name(phase));
  j["seconds"] = seconds;
  j["level"] = json::f32(level);
  j["db"] = json::f32(db);
  j["waveform"] = f32_array(waveform);
  j["text"] = text;
  j["note"] = or_null(note);
  return j;
}

Json RuntimeEnvDiagnostics::to_json() const {
  Json j = Json::object();
  j["app_version"] = app_version;
  j["os"] = os;
  j["arch"] = arch;
  j["pid"] = pid;
  j["uptime_secs"] = uptime_secs;
  j["config_path"] = config_path;
  j["recordings_dir"] = recordings_dir;
  j["exe_path"] = exe_path;
  return j;
}

Json AudioPipelineDiagnostics::to_json() const {
  Json j = Json::object();
  j["protocol_version"] = protocol_version;
  j["sample_rate_hz"] = sample_rate_hz;
  j["frame_duration_us"] = frame_duration_us;
  j["frame_bytes"] = frame_bytes;
  j["bitrate_kbps"] = bitrate_kbps;
  j["stream_decode_frames"] = stream_decode_frames;
  j["parser_active"] = parser_active;
  j["current_session_id"] = or_null(current_session_id);
  j["current_trigger"] = or_null(current_trigger);
  j["current_frames"] = current_frames;
  j["total_packets_received"] = total_packets_received;
  j["total_frames_decoded"] = total_frames_decoded;
  j["concealed_frames"] = concealed_frames;
  j["total_bytes_received"] = total_bytes_received;
  j["sequence_errors"] = sequence_errors;
  j["lc3_decode_errors"] = lc3_decode_errors;
  j["stream_timeouts"] = stream_timeouts;
  j["last_packet_age_ms"] = or_null(last_packet_age_ms);
  j["last_packet_bytes"] = last_packet_bytes;
  j["last_packet_hex"] = or_null(last_packet_hex);
  j["last_rms"] = json::f32(last_rms);
  j["last_db"] = json::f32(last_db);
  j["peak_db"] = json::f32(peak_db);
  j["last_decode_us"] = last_decode_us;
  return j;
}

Json AsrDiagnostics::to_json() const {
  Json j = Json::object();
  j["stream_partial_count"] = stream_partial_count;
  j["last_partial_text"] = or_null(last_partial_text);
  j["last_partial_latency_ms"] = or_null(last_partial_latency_ms);
  j["last_final_latency_ms"] = or_null(last_final_latency_ms);
  j["last_asr_status"] = or_null(last_asr_status);
  j["last_asr_model"] = or_null(last_asr_model);
  j["last_asr_error"] = or_null(last_asr_error);
  j["last_injection_method"] = or_null(last_injection_method);
  j["last_injection_note"] = or_null(last_injection_note);
  return j;
}

Json TransportDiagnostics::to_json() const {
  Json j = Json::object();
  j["transport_task_running"] = transport_task_running;
  j["ota_running"] = ota_running;
  j["status_packets_received"] = status_packets_received;
  j["last_status_age_ms"] = or_null(last_status_age_ms);
  j["connect_attempts"] = connect_attempts;
  j["disconnect_count"] = disconnect_count;
  j["audio_service_uuid"] = audio_service_uuid;
  j["audio_stream_uuid"] = audio_stream_uuid;
  j["audio_info_uuid"] = audio_info_uuid;
  j["smp_service_uuid"] = smp_service_uuid;
  j["smp_char_uuid"] = smp_char_uuid;
  return j;
}

Json DebugDiagnostics::to_json() const {
  Json j = Json::object();
  j["env"] = env.to_json();
  j["audio"] = audio.to_json();
  j["asr"] = asr.to_json();
  j["transport"] = transport.to_json();
  return j;
}

std::expected<Json, std::string> AppSnapshot::to_json() const {
  auto config_json = config.to_json();
  if (!config_json) return std::unexpected(std::move(config_json).error());
  Json j = Json::object();
  j["connection_status"] = std::string(connection_status_name(connection_status));
  j["active_transport"] = active_transport;
  j["device"] = device ? Json(*device) : Json(nullptr);
  j["mouse_status"] = mouse_status ? Json(*mouse_status) : Json(nullptr);
  j["frames"] = frames;
  j["recording_seconds"] = recording_seconds;
  j["completed_sessions"] = completed_sessions;
  j["error_count"] = error_count;
  j["last_error"] = or_null(last_error);
  j["hud"] = hud.to_json();
  j["config"] = std::move(*config_json);
  j["model_status"] = model_status.to_json();
  j["permissions"] = kestovane_input::to_json(permissions);
  j["ime_status"] = kestovane_input::to_json(ime_status);
  // The log ring is most of the record: fill it in place rather than through temporaries.
  Json& log_array = j["logs"] = Json::array();
  auto& entries = log_array.get_ref<Json::array_t&>();
  entries.reserve(logs.size());
  for (const LogEntry& entry : logs) entries.push_back(entry.to_json());
  j["diagnostics"] = diagnostics.to_json();
  return j;
}

// ---- the state record ------------------------------------------------------------------------

EngineInner::EngineInner(config::AppConfig config_in, kestovane_asr::ModelStatus model_status_in,
                         kestovane_input::PermissionStatus permissions_in, Clock::time_point now,
                         WallClock wall_clock_in)
    : config(std::move(config_in)),
      model_status(std::move(model_status_in)),
      permissions(std::move(permissions_in)),
      // Old enough that the first page request refreshes the probes.
      probes_refreshed_at(now - std::chrono::seconds(60)),
      started_at(now),
      waveform(kWaveformBars, 0.0f),
      wall_clock(wall_clock_in ? std::move(wall_clock_in)
                               : WallClock([] { return std::chrono::system_clock::now(); })) {}

void EngineInner::push_log(std::string_view level, std::string message) {
  logs.push_front(LogEntry{
      .time = kestovane_base::time::local_time_hms_ms(wall_clock()),
      .level = std::string(level),
      .message = std::move(message),
  });
  while (logs.size() > kLogCapacity) logs.pop_back();
}

void EngineInner::insert_transcript_cached(std::string name,
                                           kestovane_asr::TranscriptRecord record) {
  if (transcript_cache.size() >= kTranscriptCacheLimit && !transcript_cache.contains(name)) {
    transcript_cache.clear();
  }
  transcript_cache.insert_or_assign(std::move(name), std::move(record));
}

AppSnapshot EngineInner::snapshot(const kestovane_input::ImeStatus& ime_status,
                                  const RuntimeFacts& facts, Clock::time_point now) const {
  AppSnapshot s;
  s.connection_status = connection_status;
  s.active_transport = device ? device->transport : kestovane_transport::ActiveTransport::None;
  s.device = device;
  s.mouse_status = mouse_status;
  s.frames = frames;
  s.recording_seconds = static_cast<double>(frames) * 0.01;
  s.completed_sessions = completed_sessions;
  s.error_count = error_count;
  s.last_error = last_error;
  s.hud = hud;
  s.config = config.masked_for_pages();
  s.model_status = model_status;
  s.permissions = permissions;
  s.ime_status = ime_status;
  s.logs.assign(logs.begin(), logs.end());

  auto& env = s.diagnostics.env;
  env.app_version = std::string(kAppVersion);
  env.os = std::string(kOs);
  env.arch = std::string(kArch);
  env.pid = facts.pid;
  env.uptime_secs = now > started_at ? static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               now - started_at)
                                               .count())
                                     : 0;
  env.config_path = facts.config_path;
  env.recordings_dir = config.recordings_dir.string();
  env.exe_path = facts.exe_path;

  auto& audio = s.diagnostics.audio;
  audio.parser_active = parser.active;
  if (parser.active) {
    audio.current_session_id = parser.session;
    audio.current_trigger =
        parser.trigger == static_cast<std::uint8_t>(kestovane_protocol::audio::AudioTrigger::SW2)
            ? "SW2 (Macro)"
            : "SW1 (Voice)";
  }
  audio.current_frames = frames;
  audio.total_packets_received = total_packets_received;
  audio.total_frames_decoded = total_frames_decoded;
  audio.concealed_frames = concealed_frames;
  audio.total_bytes_received = total_bytes_received;
  audio.sequence_errors = sequence_errors;
  audio.lc3_decode_errors = lc3_decode_errors;
  audio.stream_timeouts = stream_timeouts;
  audio.last_packet_age_ms = age_ms(last_packet_at, now);
  audio.last_packet_bytes = last_packet_bytes;
  audio.last_packet_hex = last_packet_hex;
  audio.last_rms = round_f32(last_rms, 4);
  audio.last_db = round_f32(last_db, 1);
  audio.peak_db = round_f32(peak_db, 1);
  audio.last_decode_us = last_decode_us;

  auto& asr = s.diagnostics.asr;
  asr.stream_partial_count = stream_partial_count;
  asr.last_partial_text = last_partial_text;
  asr.last_partial_latency_ms = last_partial_latency_ms;
  asr.last_final_latency_ms = last_final_latency_ms;
  asr.last_asr_status = last_asr_status;
  asr.last_asr_model = last_asr_model;
  asr.last_asr_error = last_asr_error;
  asr.last_injection_method = last_injection_method;
  asr.last_injection_note = last_injection_note;

  namespace link = kestovane_transport::ble;
  auto& transport = s.diagnostics.transport;
  transport.transport_task_running = transport_task.has_value();
  transport.ota_running = ota_running;
  transport.status_packets_received = status_packets_received;
  transport.last_status_age_ms = age_ms(last_status_at, now);
  transport.connect_attempts = connect_attempts;
  transport.disconnect_count = disconnect_count;
  transport.audio_service_uuid = link::kMouseServiceUuid.to_string();
  transport.audio_stream_uuid = link::kAudioStreamUuid.to_string();
  transport.audio_info_uuid = link::kAudioFormatUuid.to_string();
  transport.smp_service_uuid = kSmpServiceUuid.to_string();
  transport.smp_char_uuid = kSmpCharacteristicUuid.to_string();
  return s;
}

}  // namespace kestovane_core::engine
