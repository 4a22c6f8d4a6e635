import type { Page } from '@playwright/test';
import { installBridge } from './fixtures';

/**
 * Page-side source of a small back end: a snapshot `state` (built by makeSnapshot, changed by
 * `over`), patch_config merging like the client does (objects key by key), and `extra` handlers
 * (source of an object literal whose functions may use `state`).
 */
export function backendSource(over: string, extra = '{}'): string {
  return `() => {
    function merge(into, patch) {
      for (const [k, v] of Object.entries(patch)) {
        if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object' && !Array.isArray(into[k])) merge(into[k], v);
        else into[k] = v;
      }
    }
    const state = {
      connection_status: 'connected', active_transport: 'ble',
      device: { name: 'Kestovane Voice Mouse', address: 'AA:BB:CC:DD:EE:FF', transport: 'ble', supports_touchpad_gain: true },
      mouse_status: { battery_percent: 64, usb_charging: false, rssi_dbm: -50 },
      frames: 0, recording_seconds: 0, completed_sessions: 0, error_count: 0, last_error: null, needs_pairing: false,
      hud: { visible: false, mode: 'voice', phase: 'idle', seconds: 0, level: 0, db: -96, waveform: [], text: '', note: null },
      config: { ble_address: null, recordings_dir: '/tmp/rec', injection_mode: 'clipboard_only', wechat_dictation: false,
        show_hud_on_record: true, auto_connect_on_launch: true, theme_mode: 'dark', debug_mode: false,
        voice_macros_enabled: true, macro_preset_version: 3, voice_macros: [],
        asr: { provider: 'disabled', model_dir: '/m', threads: 4, worker_python: null, idle_unload_secs: 300,
          cloud_base_url: 'https://api.example.com/v1', cloud_api_key: '••••••••', cloud_model: 'whisper-1' },
        cloud_base_url: 'https://updates.example.com', update_channel: 'stable', install_id: '', telemetry_enabled: false },
      model_status: { installed: true, model_dir: '/m', runtime_available: true, runtime_hint: 'cpu' },
      permissions: { platform: 'linux', accessibility_granted: true, input_monitoring_granted: true, detail: '' },
      ime_status: { supported: false, installed: false, registered: false, enabled: false, connected: false, active: false, detail: '' },
      logs: [], diagnostics: { env: { app_version: '0.1.0' } },
    };
    (${over})(state);
    window.__state = state;
    const copy = () => JSON.parse(JSON.stringify(state));
    const extra = (${extra});
    return Object.assign({
      get_snapshot: () => copy(),
      patch_config: ({ patch }) => { merge(state.config, patch); return copy(); },
    }, extra);
  }`;
}

export async function installBackend(page: Page, over = '(s) => {}', extra = '{}') {
  await installBridge(page, backendSource(over, extra));
}

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export function bridgeCalls(page: Page, cmd?: string): Promise<BridgeCall[]> {
  return page.evaluate(
    (name) => (window as unknown as { __bridgeCalls: BridgeCall[] }).__bridgeCalls.filter((c) => !name || c.cmd === name),
    cmd,
  );
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([e, p]) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit(e as string, p), [event, payload]);
}
