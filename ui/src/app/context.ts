// What the main window hands to each of its views. Every view receives one prop, `app`, of this
// type; new fields may be added here without touching the views that do not use them.
import type {
  AppSnapshot,
  AppUpdateInfo,
  FirmwareUpdateInfo,
  FirmwareUpdateStatus,
  ImageSlotInfo,
  ModelProgress,
  OtaProgress,
  RecordingItem,
  ResolvedTheme,
} from '../theme/types';
import type { MouseStageChannels } from '../debug/useMouseStageChannels';
import type { Finish } from './logic';
import type { HudStore } from './hudStore';

export type View = 'overview' | 'macros' | 'settings' | 'history' | 'diagnostics' | 'logs';
export type SettingsTab = 'voice' | 'device' | 'general';
export type ToastTone = 'ok' | 'warm';
export interface Toast {
  tone: ToastTone;
  text: string;
}

export const debugViews: readonly View[] = ['history', 'diagnostics', 'logs'];

/** Unsaved edits of the settings pages; each set is empty ({}) when nothing is edited. */
export interface PendingEdits {
  /** `cloud_base_url`, `cloud_model`, `cloud_api_key` (inside `asr`). */
  cloud: Record<string, unknown>;
  /** `idle_unload_secs`, `threads`, `worker_python`, `model_dir` (inside `asr`). */
  local: Record<string, unknown>;
  /** `ble_address`, `recordings_dir` (top level). */
  override: Record<string, unknown>;
}

/** State of the device tab that must survive switching tabs and views. */
export interface DeviceTabState {
  firmwarePath: string;
  flashing: boolean;
  slots: ImageSlotInfo[] | null;
  /** The firmware product whose check or update runs, or null. */
  firmwareBusy: string | null;
  mouseVersion: string | null;
  appUpdateInfo: AppUpdateInfo | null;
  appUpdateBusy: boolean;
  /** The typed update-service address; empty until typed. */
  serviceAddress: string;
}

export const initialDeviceTab: DeviceTabState = {
  firmwarePath: '',
  flashing: false,
  slots: null,
  firmwareBusy: null,
  mouseVersion: null,
  appUpdateInfo: null,
  appUpdateBusy: false,
  serviceAddress: '',
};

export interface ProgressRecords {
  ota: OtaProgress | null;
  model: ModelProgress | null;
  firmware: FirmwareUpdateStatus | null;
  /** The last check result per firmware product ("mouse_fw"). */
  firmwareChecks: Record<string, FirmwareUpdateInfo>;
  /** Client-update download percent, null before any update started. */
  appUpdatePercent: number | null;
}

export interface AppContext {
  snapshot: AppSnapshot;
  /**
   * The latest HUD state (events win over the snapshot's own copy), read with `useHud` or
   * `useHudValue` (app/hudStore.ts) by the components that show it; the window itself does not
   * render again for a HUD event.
   */
  hudStore: HudStore;
  debugMode: boolean;
  /** A settings change is in flight. */
  saving: boolean;

  /**
   * Queues a settings patch; patches are sent one after another. On success the returned snapshot
   * replaces the current one, `after` runs and `okText` (when given) shows as an "ok" toast; a
   * failure shows "保存失败：…". The promise settles with whether the save succeeded.
   */
  saveConfig(patch: Record<string, unknown>, okText?: string, after?: () => void): Promise<boolean>;
  notify(tone: ToastTone, text: string): void;
  clearToast(): void;
  refreshSnapshot(): Promise<void>;
  /** Puts a snapshot returned by a command (e.g. clearing the logs) in place. */
  replaceSnapshot(snapshot: AppSnapshot): void;

  view: View;
  setView(view: View): void;
  settingsTab: SettingsTab;
  /** Selects the settings view on the given tab. */
  openSettings(tab: SettingsTab): void;
  setSettingsTab(tab: SettingsTab): void;
  setDebugMode(on: boolean): void;

  connectToggle(): Promise<void>;
  reconnect(): Promise<void>;
  reconnecting: boolean;
  openAccessibility(): Promise<void>;
  openInputMonitoring(): Promise<void>;
  enableIme(): Promise<void>;
  /** Linux: asks the desktop again for consent to type (the RemoteDesktop portal's dialog). */
  requestInputAccess(): Promise<void>;
  requestingInputAccess: boolean;
  prepareModel(): Promise<void>;
  modelPreparing: boolean;
  resetDefaultMacros(): Promise<void>;

  progress: ProgressRecords;
  setFirmwareCheck(product: string, info: FirmwareUpdateInfo): void;
  /** Forgets the check result of one product, or of every product when none is given. */
  clearFirmwareChecks(product?: string): void;
  /** Forgets the last file-upgrade progress record (a new file or a new upgrade). */
  clearOtaProgress(): void;
  /** Starts a fresh client-update count (before `installAppUpdate`); null hides the bar. */
  resetAppUpdateProgress(percent: number | null): void;

  finish: Finish;
  setFinish(finish: Finish): void;

  pendingEdits: PendingEdits;
  setPendingEdits(update: (prev: PendingEdits) => PendingEdits): void;

  deviceTab: DeviceTabState;
  patchDeviceTab(patch: Partial<DeviceTabState>): void;

  /** Debug mode only; newest first. */
  recordings: RecordingItem[];
  reloadRecordings(): void;

  /** The theme in effect ("dark" or "light"). */
  theme: ResolvedTheme;
  /** The mouse stage of debug mode: channels, demo/live mode, headline; idle in standard mode. */
  stage: MouseStageChannels;
}

export interface AppViewProps {
  app: AppContext;
}
