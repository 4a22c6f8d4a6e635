// The one door from the pages to the back end: commands through the desktop shell's bridge object,
// events through its listen facility. Outside the shell (a plain browser) every method answers
// from the preview data instead, so each page can be opened and tested on its own.
import { makePreviewRecordings, makePreviewSnapshot } from './preview';
import type {
  AppConfig,
  AppSnapshot,
  AppUpdateInfo,
  BackendEventName,
  BackendEvents,
  DeviceFirmwareVersions,
  FirmwareUpdateInfo,
  FirmwareUpdateOutcome,
  HudState,
  ImageSlotInfo,
  ImeStatus,
  MacroTestResult,
  PermissionStatus,
  RecordingItem,
  ThemeMode,
} from './types';

/** The bridge object the desktop shell injects before any page script runs. */
export interface DesktopBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __kestovane?: DesktopBridge;
  }
}

function bridge(): DesktopBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.__kestovane;
}

/** True inside a window of the desktop shell; checked at each call, never cached. */
export function inDesktopShell(): boolean {
  return bridge() !== undefined;
}

/**
 * The plain text of a failure. The bridge rejects with the handler's text encoded as a JSON string
 * (so it may arrive quoted); other failures carry their message.
 */
export function errorText(error: unknown): string {
  let text: string;
  if (error instanceof Error) text = error.message;
  else if (typeof error === 'string') text = error;
  else if (error && typeof error === 'object' && 'message' in error) text = String((error as { message: unknown }).message);
  else text = String(error);
  if (text.length >= 2 && text.startsWith('"') && text.endsWith('"')) {
    try {
      const decoded: unknown = JSON.parse(text);
      if (typeof decoded === 'string') return decoded;
    } catch {
      // not JSON after all: show it as it came
    }
  }
  return text;
}

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('desktop bridge missing');
  try {
    return (await b.invoke(cmd, args)) as T;
  } catch (e) {
    throw new Error(errorText(e), { cause: e });
  }
}

type Unsubscribe = () => void;

/**
 * Subscribes to one back-end event. The promise yields the unsubscribe function; callers keep it
 * and call what it yields when they unmount, also when it settles after the unmount.
 */
export function onBackendEvent<E extends BackendEventName>(
  event: E,
  handler: (payload: BackendEvents[E]) => void,
): Promise<Unsubscribe> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  try {
    const off = b.listen(event, (payload) => handler(payload as BackendEvents[E]));
    return Promise.resolve(typeof off === 'function' ? off : () => {});
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Releases promised subscriptions whenever they settle; safe to call before they do. */
export function releaseAll(subscriptions: Promise<Unsubscribe>[]): void {
  for (const s of subscriptions) s.then((off) => off(), () => {});
}

// ---- preview state (module level; lost on reload) ----

interface PreviewState {
  snapshot: AppSnapshot;
  recordings: RecordingItem[];
  touchpadGain: number;
}

let preview: PreviewState = freshPreview();

function freshPreview(): PreviewState {
  return { snapshot: makePreviewSnapshot(), recordings: makePreviewRecordings(), touchpadGain: 2 };
}

/** Puts the preview data back to its start (tests). */
export function resetPreviewState(): void {
  preview = freshPreview();
}

/** The live preview state (tests). */
export function previewState(): Readonly<PreviewState> {
  return preview;
}

function clone<T>(value: T): T {
  return structuredClone(value);
}

function onHudRoute(): boolean {
  return typeof window !== 'undefined' && window.location.hash.startsWith('#/hud');
}

function previewSnapshotCopy(): AppSnapshot {
  return clone(preview.snapshot);
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export const previewFirmwarePath = 'build-ota/firmware/zephyr/zephyr.signed.bin';

export const backendApi = {
  async getSnapshot(): Promise<AppSnapshot> {
    if (inDesktopShell()) return call<AppSnapshot>('get_snapshot');
    const copy = previewSnapshotCopy();
    if (!onHudRoute() && copy.connection_status !== 'recording') {
      copy.hud = { ...copy.hud, phase: 'idle', visible: false, level: 0, seconds: 0 };
    }
    return copy;
  },

  async getHudView(): Promise<[HudState, ThemeMode]> {
    if (inDesktopShell()) return call<[HudState, ThemeMode]>('get_hud_view');
    return [clone(preview.snapshot.hud), preview.snapshot.config.theme_mode];
  },

  async listRecordings(): Promise<RecordingItem[]> {
    if (inDesktopShell()) return call<RecordingItem[]>('list_recordings');
    return clone(preview.recordings);
  },

  async connectDevice(): Promise<void> {
    if (inDesktopShell()) return void (await call('connect_device'));
    preview.snapshot.connection_status = 'connected';
    preview.snapshot.active_transport = 'ble';
  },

  async disconnectDevice(): Promise<void> {
    if (inDesktopShell()) return void (await call('disconnect_device'));
    preview.snapshot.connection_status = 'disconnected';
    preview.snapshot.active_transport = 'none';
  },

  /** Reads (gain null) or sets the touchpad gain step 1..8 of the connected mouse. */
  async touchpadGain(address: string, gain: number | null): Promise<number> {
    if (inDesktopShell()) return call<number>('touchpad_gain', { address, gain });
    const s = preview.snapshot;
    if (s.active_transport !== 'ble' || s.device?.address !== address) throw new Error('请先连接鼠标');
    if (gain !== null) preview.touchpadGain = gain;
    return preview.touchpadGain;
  },

  async wechatAudioOutput(): Promise<string> {
    if (inDesktopShell()) return call<string>('wechat_audio_output');
    throw new Error('请在桌面客户端检测虚拟音频设备');
  },

  async installWechatAudioDriver(): Promise<string> {
    if (inDesktopShell()) return call<string>('install_wechat_audio_driver');
    throw new Error('请在桌面客户端安装驱动');
  },

  async openWechatDriverPage(): Promise<void> {
    if (inDesktopShell()) return void (await call('open_wechat_driver_page'));
  },

  async updateConfig(config: AppConfig): Promise<AppSnapshot> {
    if (inDesktopShell()) return call<AppSnapshot>('update_config', { config });
    preview.snapshot.config = clone(config);
    return previewSnapshotCopy();
  },

  async patchConfig(patch: Record<string, unknown>): Promise<AppSnapshot> {
    if (inDesktopShell()) return call<AppSnapshot>('patch_config', { patch });
    const config = preview.snapshot.config as unknown as Record<string, unknown>;
    for (const [key, value] of Object.entries(clone(patch))) {
      if (key === 'asr' && isPlainObject(value) && isPlainObject(config.asr)) {
        config.asr = { ...config.asr, ...value };
      } else {
        config[key] = value;
      }
    }
    return previewSnapshotCopy();
  },

  async retranscribe(name: string, autoPaste = false): Promise<void> {
    if (inDesktopShell()) return void (await call('retranscribe_recording', { name, autoPaste }));
  },

  async deleteRecording(name: string): Promise<void> {
    if (inDesktopShell()) return void (await call('delete_recording', { name }));
    preview.recordings = preview.recordings.filter((r) => r.name !== name);
  },

  async copyText(text: string): Promise<void> {
    if (inDesktopShell()) return void (await call('copy_text', { text }));
    try {
      await navigator.clipboard?.writeText(text);
    } catch {
      // a browser without clipboard access: nothing to report in preview mode
    }
  },

  async openRecordingsDir(): Promise<void> {
    if (inDesktopShell()) return void (await call('open_recordings_dir'));
  },

  async openAccessibilitySettings(): Promise<void> {
    if (inDesktopShell()) return void (await call('open_accessibility_settings'));
  },

  async openInputMonitoringSettings(): Promise<void> {
    if (inDesktopShell()) return void (await call('open_input_monitoring_settings'));
  },

  async downloadLocalModel(): Promise<void> {
    if (inDesktopShell()) return void (await call('download_local_model'));
  },

  async startBleOta(path: string): Promise<ImageSlotInfo[]> {
    if (inDesktopShell()) return call<ImageSlotInfo[]>('start_ble_ota', { firmwarePath: path });
    return [
      { slot: 0, version: '1.4.0', active: true, confirmed: true, pending: false, bootable: true },
      { slot: 1, version: '1.3.2', active: false, confirmed: true, pending: false, bootable: true },
    ];
  },

  async enableNativeIme(): Promise<ImeStatus> {
    if (inDesktopShell()) return call<ImeStatus>('enable_native_ime');
    return clone(preview.snapshot.ime_status);
  },

  /** Asks the desktop again for the input route's consent (the portal's dialog); the probes' answer after it. */
  async requestInputAccess(): Promise<PermissionStatus> {
    if (inDesktopShell()) return call<PermissionStatus>('request_input_access');
    return clone(preview.snapshot.permissions);
  },

  async dismissHud(): Promise<void> {
    if (inDesktopShell()) return void (await call('dismiss_hud'));
  },

  async executeVoiceMacro(id: string): Promise<string> {
    if (inDesktopShell()) return call<string>('execute_voice_macro', { macroId: id });
    return '预览模式：已模拟执行宏 (' + id + ')';
  },

  async testVoiceMacroUtterance(text: string, execute: boolean): Promise<MacroTestResult> {
    if (inDesktopShell()) return call<MacroTestResult>('test_voice_macro_utterance', { utterance: text, execute });
    return {
      matched: true,
      executed: execute,
      macro_id: 'builtin-open-wechat',
      macro_name: '预览匹配',
      matched_trigger: text,
      resolved_steps: [],
      message: '预览模式：模拟匹配「' + text + '」',
    };
  },

  async resetDefaultMacros(): Promise<AppSnapshot> {
    if (inDesktopShell()) return call<AppSnapshot>('reset_default_macros');
    return previewSnapshotCopy();
  },

  async clearLogs(): Promise<AppSnapshot> {
    if (inDesktopShell()) return call<AppSnapshot>('clear_logs');
    preview.snapshot.logs = [{ time: '00:00:00.000', level: 'info', message: '运行日志已清空' }];
    return previewSnapshotCopy();
  },

  /** The shell's file-open dialog for one signed firmware image; null when cancelled. */
  async pickFirmwareFile(): Promise<string | null> {
    if (!inDesktopShell()) return previewFirmwarePath;
    const picked = await call<unknown>('framework:dialog.open', {
      title: '选择 Kestovane 签名固件 (.signed.bin)',
      filters: [{ name: 'Signed Firmware', extensions: ['bin'] }],
    });
    if (typeof picked === 'string') return picked;
    if (Array.isArray(picked) && picked.length === 1 && typeof picked[0] === 'string') return picked[0];
    return null;
  },

  async readDeviceFirmwareVersions(): Promise<DeviceFirmwareVersions> {
    if (inDesktopShell()) return call<DeviceFirmwareVersions>('read_device_firmware_versions');
    return { mouse_version: '0.1.0+1' };
  },

  async checkFirmwareUpdate(product: string): Promise<FirmwareUpdateInfo> {
    if (inDesktopShell()) return call<FirmwareUpdateInfo>('check_firmware_update', { product });
    return {
      product,
      current_version: '0.1.0+1',
      update_available: true,
      version: '0.2.0+1',
      force: false,
      min_from_version: null,
      blocked: false,
      revoked_current: false,
      notes: '预览模式：模拟发现新版本',
      message: '',
      artifact: {
        filename: 'kestovane-mouse-0.2.0+1.signed.bin',
        size: 1048576,
        sha256: '0'.repeat(64),
        url: 'https://updates.kestovane.example/firmware/mouse_fw/0.2.0+1/kestovane-mouse-0.2.0+1.signed.bin',
      },
    };
  },

  async startCloudFirmwareUpdate(product: string): Promise<FirmwareUpdateOutcome> {
    if (inDesktopShell()) return call<FirmwareUpdateOutcome>('start_cloud_firmware_update', { product });
    return {
      product,
      result: 'success',
      detail: '预览模式：模拟更新完成',
      from_version: '0.1.0+1',
      to_version: '0.2.0+1',
      slots: [],
    };
  },

  async checkAppUpdate(): Promise<AppUpdateInfo | null> {
    if (inDesktopShell()) return call<AppUpdateInfo | null>('check_app_update');
    return { version: '0.2.0', notes: '预览模式：模拟发现新版本', date: null };
  },

  async installAppUpdate(): Promise<void> {
    if (inDesktopShell()) return void (await call('install_app_update'));
  },
};

export type BackendApi = typeof backendApi;
