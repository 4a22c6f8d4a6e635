/*
 * Turns the engine's live state into a detached record and then into JSON. EngineInner::snapshot
 * copies the state, together with facts and a time supplied by the caller, into an AppSnapshot;
 * the to_json methods then work on that copy without touching the engine again. EngineInner also
 * bounds its own log and transcript cache as entries are added. There is no locking here: the
 * retranscription code changes EngineInner inside engine.write, and other callers likewise have to
 * keep access to it exclusive.
 */
#include "kestovane_core/engine_state.hpp"

#include <cmath>

#include "kestovane_platform/ble.hpp"
#include "kestovane_transport/ble.hpp"

namespace kestovane_core::engine {

namespace json = kestovane_base::json;
using json::Json;

namespace {

// These three are fixed at build time and copied into the environment diagnostics by snapshot;
// none is asked of the running system.
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kOs = "windows";
inline constexpr std::string_view kArch = "x86_64";

// The mouse's SMP service and characteristic, as the firmware side addresses them.
inline constexpr auto kSmpServiceUuid =
    kestovane_platform::ble::Uuid::from_literal("8d53dc1d-1db7-4cd3-868b-8a527460aa84");
// Both SMP identifiers serve only for display here: snapshot writes them out as text among the
// transport diagnostics.
inline constexpr auto kSmpCharacteristicUuid =
    kestovane_platform::ble::Uuid::from_literal("da2e7828-fbce-4e01-ae9e-261174997c48");

// Keeps the key in the object with an explicit null when there is no value, so a reader finds the
// same set of keys in every record.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Nullopt means the event has not happened, which differs from an age of 0. An event at or after
// now also gives 0, since a negative difference would wrap in the unsigned result. Part
// milliseconds are cut off: 1500.9 ms gives 1500.
std::optional<std::uint64_t> age_ms(const std::optional<Clock::time_point>& at,
                                    Clock::time_point now) {
  if (!at) return std::nullopt;
  if (now <= *at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count());
}

// The waveform's values pass through json::f32, like the single float fields of the records.
Json f32_array(const std::vector<float>& values) {
  Json out = Json::array();
  // A reference into out, so filling the list fills the returned value. It needs out to be an
  // array already, which is why out starts as Json::array().
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(values.size());
  for (float v : values) list.push_back(json::f32(v));
  return out;
}

}  // namespace

// Scales, rounds to a whole number and scales back, with halves going away from zero: -23.46 at
// one decimal becomes -234.6, then -235, then -23.5. Four decimals take a constant scale and skip
// the pow call.
float round_f32(float value, int decimals) {
  const float scale = decimals == 4 ? 10000.0f : std::pow(10.0f, static_cast<float>(decimals));
  return std::round(value * scale) / scale;
}

// ---- records ---------------------------------------------------------------------------------

Json LogEntry::to_json() const {
  // The number given to the builder equals the count of add calls, here and in the other records
  // below. Keep the two in step when a field is added or removed.
  return json::ObjectBuilder(3)
      .add("time", time)
      .add("level", level)
      .add("message", message)
      .take();
}

// The switch has no default, so compilers that check enum switches can point out a status without
// a name. The return after it covers a value outside the enum.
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

// An out-of-range mode falls back to "voice", so the HUD record still carries a known name.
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

// These strings are what the page sees as the phase; a value outside the enum reads as "idle".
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

// Mode and phase go out as names instead of numbers, so reordering the enums does not change the
// JSON. The note is null when none is set.
Json HudState::to_json() const {
  return json::ObjectBuilder(9)
      .add("visible", visible)
      .add("mode", std::string(hud_mode_name(mode)))
      .add("phase", std::string(hud_phase_name(phase)))
      .add("seconds", seconds)
      .add("level", json::f32(level))
      .add("db", json::f32(db))
      .add("waveform", f32_array(waveform))
      .add("text", text)
      .add("note", or_null(note))
      .take();
}

Json RuntimeEnvDiagnostics::to_json() const {
  return json::ObjectBuilder(8)
      .add("app_version", app_version)
      .add("os", os)
      .add("arch", arch)
      .add("pid", pid)
      .add("uptime_secs", uptime_secs)
      .add("config_path", config_path)
      .add("recordings_dir", recordings_dir)
      .add("exe_path", exe_path)
      .take();
}

// snapshot assigns no value to the first six fields, from protocol_version to
// stream_decode_frames, so they show what the type initialises them to. The session id and trigger
// are null while the parser is inactive, whereas the counters are written regardless.
Json AudioPipelineDiagnostics::to_json() const {
  return json::ObjectBuilder(24)
      .add("protocol_version", protocol_version)
      .add("sample_rate_hz", sample_rate_hz)
      .add("frame_duration_us", frame_duration_us)
      .add("frame_bytes", frame_bytes)
      .add("bitrate_kbps", bitrate_kbps)
      .add("stream_decode_frames", stream_decode_frames)
      .add("parser_active", parser_active)
      .add("current_session_id", or_null(current_session_id))
      .add("current_trigger", or_null(current_trigger))
      .add("current_frames", current_frames)
      .add("total_packets_received", total_packets_received)
      .add("total_frames_decoded", total_frames_decoded)
      .add("concealed_frames", concealed_frames)
      .add("total_bytes_received", total_bytes_received)
      .add("sequence_errors", sequence_errors)
      .add("lc3_decode_errors", lc3_decode_errors)
      .add("stream_timeouts", stream_timeouts)
      .add("last_packet_age_ms", or_null(last_packet_age_ms))
      .add("last_packet_bytes", last_packet_bytes)
      .add("last_packet_hex", or_null(last_packet_hex))
      .add("last_rms", json::f32(last_rms))
      .add("last_db", json::f32(last_db))
      .add("peak_db", json::f32(peak_db))
      .add("last_decode_us", last_decode_us)
      .take();
}

// The count is a plain number; the other eight fields are optional and become null when they hold
// no value.
Json AsrDiagnostics::to_json() const {
  return json::ObjectBuilder(9)
      .add("stream_partial_count", stream_partial_count)
      .add("last_partial_text", or_null(last_partial_text))
      .add("last_partial_latency_ms", or_null(last_partial_latency_ms))
      .add("last_final_latency_ms", or_null(last_final_latency_ms))
      .add("last_asr_status", or_null(last_asr_status))
      .add("last_asr_model", or_null(last_asr_model))
      .add("last_asr_error", or_null(last_asr_error))
      .add("last_injection_method", or_null(last_injection_method))
      .add("last_injection_note", or_null(last_injection_note))
      .take();
}

// The counters and flags come from the live state, while the five UUIDs are constants turned into
// text by snapshot. last_status_age_ms is null until a status time has been recorded.
Json TransportDiagnostics::to_json() const {
  return json::ObjectBuilder(11)
      .add("transport_task_running", transport_task_running)
      .add("ota_running", ota_running)
      .add("status_packets_received", status_packets_received)
      .add("last_status_age_ms", or_null(last_status_age_ms))
      .add("connect_attempts", connect_attempts)
      .add("disconnect_count", disconnect_count)
      .add("audio_service_uuid", audio_service_uuid)
      .add("audio_stream_uuid", audio_stream_uuid)
      .add("audio_info_uuid", audio_info_uuid)
      .add("smp_service_uuid", smp_service_uuid)
      .add("smp_char_uuid", smp_char_uuid)
      .take();
}

Json DebugDiagnostics::to_json() const {
  return json::ObjectBuilder(4)
      .add("env", env.to_json())
      .add("audio", audio.to_json())
      .add("asr", asr.to_json())
      .add("transport", transport.to_json())
      .take();
}

// Converts the configuration first because that is the one step here that reports failure; its
// error is returned before the log and the other records are built.
std::expected<Json, std::string> AppSnapshot::to_json() const {
  auto config_json = config.to_json();
  if (!config_json) return std::unexpected(std::move(config_json).error());
  // The log ring is most of the record: fill it in place rather than through temporaries.
  Json log_array = Json::array();
  // Refers into log_array, so the loop has to finish before the array is moved into the builder
  // below.
  auto& entries = log_array.get_ref<Json::array_t&>();
  entries.reserve(logs.size());
  for (const LogEntry& entry : logs) entries.push_back(entry.to_json());
  return json::ObjectBuilder(17)
      .add("connection_status", std::string(connection_status_name(connection_status)))
      .add("active_transport", active_transport)
      .add("device", device ? Json(*device) : Json(nullptr))
      .add("mouse_status", mouse_status ? Json(*mouse_status) : Json(nullptr))
      .add("frames", frames)
      .add("recording_seconds", recording_seconds)
      .add("completed_sessions", completed_sessions)
      .add("error_count", error_count)
      .add("last_error", or_null(last_error))
      .add("needs_pairing", needs_pairing)
      .add("hud", hud.to_json())
      .add("config", std::move(*config_json))
      .add("model_status", model_status.to_json())
      .add("permissions", kestovane_input::to_json(permissions))
      .add("ime_status", kestovane_input::to_json(ime_status))
      .add("logs", std::move(log_array))
      .add("diagnostics", diagnostics.to_json())
      .take();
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

// New entries go to the front, so the log reads newest first and the loop drops the oldest from
// the back. The time comes from wall_clock, which the constructor lets a caller replace, so stamps
// can be made predictable.
void EngineInner::push_log(std::string_view level, std::string message) {
  logs.push_front(LogEntry{
      .time = kestovane_base::time::local_time_hms_ms(wall_clock()),
      .level = std::string(level),
      .message = std::move(message),
  });
  while (logs.size() > kLogCapacity) logs.pop_back();
}

// A new name arriving at a full cache empties it and is then stored alone; replacing a name
// already present evicts nothing. The loss is tolerable for finished transcripts because
// scan_recordings falls back to the sidecar for names it does not find.
void EngineInner::insert_transcript_cached(std::string name,
                                           kestovane_asr::TranscriptRecord record) {
  // The comparison is "at least" because retranscription inserts its "queued" and "processing"
  // placeholders directly, which can carry the size past the limit. With a test for equality the
  // cache could then keep growing.
  if (transcript_cache.size() >= kTranscriptCacheLimit && !transcript_cache.contains(name)) {
    transcript_cache.clear();
  }
  transcript_cache.insert_or_assign(std::move(name), std::move(record));
}

// Changes nothing and reads no clock: uptime and both ages are measured against the same now, so
// they agree within one snapshot.
AppSnapshot EngineInner::snapshot(const kestovane_input::ImeStatus& ime_status,
                                  const RuntimeFacts& facts, Clock::time_point now) const {
  AppSnapshot s;
  s.connection_status = connection_status;
  // Without a device the transport is reported as None, so the two fields cannot contradict each
  // other.
  s.active_transport = device ? device->transport : kestovane_transport::ActiveTransport::None;
  s.device = device;
  s.mouse_status = mouse_status;
  s.frames = frames;
  // Each frame counts as 10 ms, so 250 frames give 2.5 seconds.
  s.recording_seconds = static_cast<double>(frames) * 0.01;
  s.completed_sessions = completed_sessions;
  s.error_count = error_count;
  s.last_error = last_error;
  s.needs_pairing = needs_pairing;
  s.hud = hud;
  // The snapshot takes the masked copy, not the stored configuration. Assigning config itself here
  // would hand the unmasked values to whoever receives the snapshot.
  s.config = config.masked_for_pages();
  s.model_status = model_status;
  s.permissions = permissions;
  s.ime_status = ime_status;
  // Copies front to back, which keeps the newest-first order of push_log.
  s.logs.assign(logs.begin(), logs.end());

  auto& env = s.diagnostics.env;
  env.app_version = std::string(kAppVersion);
  env.os = std::string(kOs);
  env.arch = std::string(kArch);
  env.pid = facts.pid;
  // Whole seconds, cut off: 90.9 s gives 90. A now that is not after the start gives 0 instead of
  // a wrapped number.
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
  // Outside a session both fields stay unset and reach the JSON as null, so the values of an
  // earlier session are not shown as current.
  if (parser.active) {
    audio.current_session_id = parser.session;
    // The parser holds the trigger as a raw byte, hence the cast of the enum. Only SW2 is tested
    // for, so any other byte is labelled as SW1.
    audio.current_trigger =
        parser.trigger == static_cast<std::uint8_t>(kestovane_protocol::audio::AudioTrigger::SW2)
            ? "SW2 (Macro)"
            : "SW1 (Voice)";
  }
  // The same counter that recording_seconds is derived from; unlike the session id it is copied
  // even when the parser is inactive.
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
  // Rounding touches the copy only, so the state keeps its full precision. The RMS gets four
  // decimals, the two decibel values one.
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
  // Tells whether a task handle is held; the task itself is not asked whether it has ended.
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
