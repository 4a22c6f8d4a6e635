// The records the back end sends, as the JSON its commands return (snake-case keys as sent).

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'recording' | 'checking' | 'ota';
export type ThemeMode = 'system' | 'dark' | 'light';
export type ResolvedTheme = 'dark' | 'light';
export type HudMode = 'voice' | 'macro' | 'wechat';
export type HudPhase = 'idle' | 'recording' | 'transcribing' | 'done' | 'error';

export interface HudState {
  visible: boolean;
  mode: HudMode;
  phase: HudPhase;
  seconds: number;
  level: number;
  db: number;
  waveform: number[];
  text: string;
  note: string | null;
}

export interface ConnectedDeviceInfo {
  name: string;
  address: string;
  transport: string;
  supports_touchpad_gain: boolean;
}

export interface MouseStatus {
  battery_percent: number | null;
  usb_charging: boolean;
  rssi_dbm: number;
}

export type MacroStep =
  | { type: 'key_combo'; modifiers: string[]; key: string }
  | { type: 'type_text'; text: string }
  | { type: 'open_app'; app: string }
  | { type: 'delay'; ms: number };

export interface VoiceMacro {
  id: string;
  name: string;
  enabled: boolean;
  triggers: string[];
  steps: MacroStep[];
}

export interface AsrConfig {
  provider: 'local_sense_voice' | 'open_ai_compatible' | 'disabled';
  model_dir: string;
  threads: number;
  worker_python: string | null;
  idle_unload_secs: number;
  cloud_base_url: string;
  cloud_api_key: string;
  cloud_model: string;
}

export type InjectionMode = 'native_ime' | 'auto_paste_restore' | 'auto_paste_keep_clipboard' | 'clipboard_only';

export interface AppConfig {
  ble_address: string | null;
  recordings_dir: string;
  injection_mode: InjectionMode;
  wechat_dictation: boolean;
  show_hud_on_record: boolean;
  auto_connect_on_launch: boolean;
  theme_mode: ThemeMode;
  debug_mode: boolean;
  voice_macros_enabled: boolean;
  macro_preset_version: number;
  voice_macros: VoiceMacro[];
  asr: AsrConfig;
  cloud_base_url: string;
  update_channel: string;
  install_id: string;
  telemetry_enabled: boolean;
}

export interface ModelStatus {
  installed: boolean;
  model_dir: string;
  runtime_available: boolean;
  runtime_hint: string;
}

export interface PermissionStatus {
  platform: string;
  accessibility_granted: boolean;
  input_monitoring_granted: boolean;
  detail: string;
  // Linux: the route text takes to the focused window, the portal's answer (null where no
  // portal is used or it was not asked yet) and what the user must do.
  input_route?: string;
  portal_input_granted?: boolean | null;
  action?: string;
}

export interface ImeStatus {
  supported: boolean;
  installed: boolean;
  registered: boolean;
  enabled: boolean;
  connected: boolean;
  active: boolean;
  detail: string;
}

export interface LogEntry {
  time: string;
  level: string;
  message: string;
}

export interface EnvDiagnostics {
  app_version: string;
  os: string;
  arch: string;
  pid: number;
  uptime_secs: number;
  config_path: string;
  recordings_dir: string;
  exe_path: string;
}

export interface AudioDiagnostics {
  protocol_version: number;
  sample_rate_hz: number;
  frame_duration_us: number;
  frame_bytes: number;
  bitrate_kbps: number;
  stream_decode_frames: number;
  parser_active: boolean;
  current_session_id: number | null;
  current_trigger: string | null;
  current_frames: number;
  total_packets_received: number;
  total_frames_decoded: number;
  concealed_frames: number;
  total_bytes_received: number;
  sequence_errors: number;
  lc3_decode_errors: number;
  stream_timeouts: number;
  last_packet_age_ms: number | null;
  last_packet_bytes: number;
  last_packet_hex: string | null;
  last_rms: number;
  last_db: number;
  peak_db: number;
  last_decode_us: number;
}

export interface AsrDiagnostics {
  stream_partial_count: number;
  last_partial_text: string | null;
  last_partial_latency_ms: number | null;
  last_final_latency_ms: number | null;
  last_asr_status: string | null;
  last_asr_model: string | null;
  last_asr_error: string | null;
  last_injection_method: string | null;
  last_injection_note: string | null;
}

export interface TransportDiagnostics {
  transport_task_running: boolean;
  ota_running: boolean;
  status_packets_received: number;
  last_status_age_ms: number | null;
  connect_attempts: number;
  disconnect_count: number;
  audio_service_uuid: string;
  audio_stream_uuid: string;
  audio_info_uuid: string;
  smp_service_uuid: string;
  smp_char_uuid: string;
}

export interface DebugDiagnostics {
  env: EnvDiagnostics;
  audio: AudioDiagnostics;
  asr: AsrDiagnostics;
  transport: TransportDiagnostics;
}

export interface AppSnapshot {
  connection_status: ConnectionStatus;
  active_transport: string;
  device: ConnectedDeviceInfo | null;
  mouse_status: MouseStatus | null;
  frames: number;
  recording_seconds: number;
  completed_sessions: number;
  error_count: number;
  last_error: string | null;
  /** The last link attempt found a mouse that must first be paired in the system's settings. */
  needs_pairing: boolean;
  hud: HudState;
  config: AppConfig;
  model_status: ModelStatus;
  permissions: PermissionStatus;
  ime_status: ImeStatus;
  logs: LogEntry[];
  diagnostics: DebugDiagnostics;
}

export interface TranscriptRecord {
  text: string;
  seconds: number;
  elapsed_ms: number;
  status: string;
  model: string;
  updated: string;
  error?: string;
}

export interface RecordingItem {
  name: string;
  path: string;
  seconds: number;
  bytes: number;
  complete: boolean;
  modified_ms: number;
  transcript: TranscriptRecord;
}

export interface MacroTestResult {
  matched: boolean;
  executed: boolean;
  macro_id: string | null;
  macro_name: string | null;
  matched_trigger: string | null;
  resolved_steps: MacroStep[];
  message: string;
}

export interface ImageSlotInfo {
  slot: number;
  version: string;
  hash?: string;
  active: boolean;
  confirmed: boolean;
  pending: boolean;
  bootable: boolean;
}

export interface FirmwareArtifact {
  filename: string;
  size: number;
  sha256: string;
  url: string;
}

export interface FirmwareUpdateInfo {
  product: string;
  current_version: string | null;
  update_available: boolean;
  version: string | null;
  force: boolean;
  min_from_version: string | null;
  blocked: boolean;
  revoked_current: boolean;
  notes: string;
  message: string;
  artifact: FirmwareArtifact | null;
}

export interface FirmwareUpdateStatus {
  product: string;
  phase: string;
  percent: number;
  detail: string;
  info: FirmwareUpdateInfo | null;
}

export interface FirmwareUpdateOutcome {
  product: string;
  result: string;
  detail: string;
  from_version: string | null;
  to_version: string | null;
  slots: ImageSlotInfo[];
}

export interface DeviceFirmwareVersions {
  mouse_version: string | null;
}

export interface OtaProgress {
  stage: string;
  percent: number;
  detail: string;
}

export interface ModelProgress {
  percent: number;
  detail: string;
}

export interface AppUpdateInfo {
  version: string;
  notes: string;
  date: string | null;
}

/** Progress of a client update: chunks while downloading, then "installing". */
export interface AppUpdateEvent {
  phase: string;
  chunk?: number;
  total?: number | null;
}

/** "kestovane:mouse-input": tagged by "kind" (button, scroll, motion, reset). */
export type MouseInputEvent = { kind: string } & Record<string, unknown>;

export interface BackendEvents {
  'kestovane:snapshot': AppSnapshot;
  'kestovane:hud': HudState;
  'kestovane:theme': ThemeMode;
  'kestovane:mouse-input': MouseInputEvent;
  'kestovane:recordings-changed': null;
  'kestovane:ota-progress': OtaProgress;
  'kestovane:model-progress': ModelProgress;
  'kestovane:firmware-update': FirmwareUpdateStatus;
  'kestovane:config-error': string;
  'kestovane:app-update': AppUpdateEvent;
}
export type BackendEventName = keyof BackendEvents;
