// Sample data for preview mode: the pages opened outside the desktop shell (a plain browser, the
// page tests) answer every command from here. The values follow the facts the pages are tested
// against: a connected mouse at 86 %, a recording HUD with a fixed waveform, three recordings.
import type { AppSnapshot, HudState, RecordingItem, VoiceMacro } from './types';

export const previewWaveform: readonly number[] = [
  0.12, 0.18, 0.28, 0.44, 0.62, 0.51, 0.76, 0.88, 0.69, 0.45, 0.34, 0.58, 0.82, 0.94, 0.73, 0.61,
  0.79, 0.91, 0.64, 0.48, 0.67, 0.85, 0.55, 0.38, 0.52, 0.72, 0.47, 0.31, 0.25, 0.19, 0.15, 0.11,
];

export const previewDeviceAddress = 'BLE GATT';

const previewMacros: VoiceMacro[] = [
  {
    id: 'builtin-copy',
    name: '复制',
    enabled: true,
    triggers: ['复制', '拷贝'],
    steps: [{ type: 'key_combo', modifiers: ['ctrl'], key: 'c' }],
  },
  {
    id: 'builtin-open-wechat',
    name: '打开微信',
    enabled: true,
    triggers: ['打开微信'],
    steps: [{ type: 'open_app', app: '微信' }],
  },
  {
    id: 'builtin-open-any-app',
    name: '打开任意应用',
    enabled: true,
    triggers: ['打开{app}', '启动{app}'],
    steps: [{ type: 'open_app', app: '{app}' }],
  },
];

function previewHud(): HudState {
  return {
    visible: true,
    mode: 'voice',
    phase: 'recording',
    seconds: 2.4,
    level: 0.68,
    db: -18.4,
    waveform: [...previewWaveform],
    text: '',
    note: null,
  };
}

export function makePreviewSnapshot(): AppSnapshot {
  return {
    connection_status: 'connected',
    active_transport: 'ble',
    device: { name: 'Kestovane Voice Mouse', address: previewDeviceAddress, transport: 'ble', supports_touchpad_gain: true },
    mouse_status: { battery_percent: 86, usb_charging: false, rssi_dbm: -46 },
    frames: 428,
    recording_seconds: 4.28,
    completed_sessions: 14,
    error_count: 0,
    last_error: null,
    needs_pairing: false,
    hud: previewHud(),
    config: {
      ble_address: null,
      recordings_dir: '/home/user/.local/share/kestovane/recordings',
      injection_mode: 'native_ime',
      wechat_dictation: false,
      show_hud_on_record: true,
      auto_connect_on_launch: true,
      theme_mode: 'system',
      debug_mode: false,
      voice_macros_enabled: true,
      macro_preset_version: 3,
      voice_macros: previewMacros,
      asr: {
        provider: 'local_sense_voice',
        model_dir: '/home/user/.local/share/kestovane/models/sensevoice-small-int8',
        threads: 4,
        worker_python: null,
        idle_unload_secs: 300,
        cloud_base_url: 'https://api.openai.com/v1',
        cloud_api_key: '',
        cloud_model: 'whisper-1',
      },
      cloud_base_url: 'https://updates.kestovane.example',
      update_channel: 'stable',
      install_id: '3f0c2a9e-preview',
      telemetry_enabled: false,
    },
    model_status: {
      installed: true,
      model_dir: '/home/user/.local/share/kestovane/models/sensevoice-small-int8',
      runtime_available: true,
      runtime_hint: 'sherpa-onnx 1.10 · CPU',
    },
    permissions: { platform: 'macos', accessibility_granted: true, input_monitoring_granted: true, detail: '辅助功能与输入监控均已授权' },
    ime_status: {
      supported: true,
      installed: true,
      registered: true,
      enabled: true,
      connected: true,
      active: false,
      detail: 'Kestovane 语音输入法已连接',
    },
    logs: [
      { time: '10:42:18.204', level: 'success', message: '已上屏：明天上午十点开会' },
      { time: '10:42:17.866', level: 'info', message: '本地识别完成，耗时 312 ms' },
      { time: '10:42:15.402', level: 'info', message: '开始录音（SW1）' },
      { time: '10:41:02.117', level: 'warn', message: '信号偏弱：RSSI -71 dBm' },
      { time: '10:40:55.009', level: 'info', message: '已通过 BLE 连接 Kestovane Voice Mouse' },
    ],
    diagnostics: {
      env: {
        app_version: '0.1.0',
        os: 'linux',
        arch: 'x86_64',
        pid: 4242,
        uptime_secs: 3725,
        config_path: '/home/user/.config/kestovane/config.json',
        recordings_dir: '/home/user/.local/share/kestovane/recordings',
        exe_path: '/usr/bin/kestovane_client',
      },
      audio: {
        protocol_version: 1,
        sample_rate_hz: 16000,
        frame_duration_us: 10000,
        frame_bytes: 40,
        bitrate_kbps: 32,
        stream_decode_frames: 16,
        parser_active: true,
        current_session_id: 15,
        current_trigger: 'sw1',
        current_frames: 240,
        total_packets_received: 1280,
        total_frames_decoded: 428,
        concealed_frames: 0,
        total_bytes_received: 51200,
        sequence_errors: 0,
        lc3_decode_errors: 0,
        stream_timeouts: 0,
        last_packet_age_ms: 12,
        last_packet_bytes: 40,
        last_packet_hex: '4b 56 01 00 0f 00 28 00 a1 3c 5e 77 90 12 fe 08',
        last_rms: 0.0832,
        last_db: -18.4,
        peak_db: -6.2,
        last_decode_us: 142,
      },
      asr: {
        stream_partial_count: 6,
        last_partial_text: '明天上午十点',
        last_partial_latency_ms: 86,
        last_final_latency_ms: 312,
        last_asr_status: 'done',
        last_asr_model: 'sensevoice-small-int8',
        last_asr_error: null,
        last_injection_method: 'native_ime',
        last_injection_note: '已通过输入法上屏',
      },
      transport: {
        transport_task_running: true,
        ota_running: false,
        status_packets_received: 96,
        last_status_age_ms: 830,
        connect_attempts: 1,
        disconnect_count: 0,
        audio_service_uuid: '7a3e0001-4b56-4d4f-9a55-4b4553544f56',
        audio_stream_uuid: '7a3e0002-4b56-4d4f-9a55-4b4553544f56',
        audio_info_uuid: '7a3e0003-4b56-4d4f-9a55-4b4553544f56',
        smp_service_uuid: '8d53dc1d-1db7-4cd3-868b-8a527460aa84',
        smp_char_uuid: 'da2e7828-fbce-4e01-ae9e-261174997c48',
      },
    },
  };
}

export function makePreviewRecordings(): RecordingItem[] {
  const base = '/home/user/.local/share/kestovane/recordings/';
  return [
    {
      name: '20261216-104215-s15.wav',
      path: base + '20261216-104215-s15.wav',
      seconds: 2.4,
      bytes: 76844,
      complete: true,
      modified_ms: 1797417735000,
      transcript: {
        text: '明天上午十点开会',
        seconds: 2.4,
        elapsed_ms: 312,
        status: 'done',
        model: 'sensevoice-small-int8',
        updated: '2026-12-16T10:42:17+08:00',
      },
    },
    {
      name: '20261216-103807-s14.wav',
      path: base + '20261216-103807-s14.wav',
      seconds: 3.86,
      bytes: 123564,
      complete: true,
      modified_ms: 1797417487000,
      transcript: {
        text: '把这份报告发给产品组',
        seconds: 3.86,
        elapsed_ms: 405,
        status: 'done',
        model: 'sensevoice-small-int8',
        updated: '2026-12-16T10:38:09+08:00',
      },
    },
    {
      name: '20261216-103512-s13.partial.wav',
      path: base + '20261216-103512-s13.partial.wav',
      seconds: 0.72,
      bytes: 23084,
      complete: false,
      modified_ms: 1797417312000,
      transcript: {
        text: '',
        seconds: 0.72,
        elapsed_ms: 0,
        status: 'failed',
        model: '',
        updated: '10:35:12',
        error: '连接中断，录音片段不完整',
      },
    },
  ];
}
