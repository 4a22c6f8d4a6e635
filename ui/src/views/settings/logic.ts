// Rules of the settings pages kept apart from the components: the edited view over the pending
// edits, when a save bar shows and what a save sends, the number fields, the upgrade stepper.
import type { PendingEdits } from '../../app/context';
import type { AppConfig, ImageSlotInfo, OtaProgress } from '../../theme/types';

export type EditSet = keyof PendingEdits;

/** Where each edit set lives in the settings record. */
export const editSetKeys: Record<EditSet, readonly string[]> = {
  cloud: ['cloud_base_url', 'cloud_model', 'cloud_api_key'],
  local: ['idle_unload_secs', 'threads', 'worker_python', 'model_dir'],
  override: ['ble_address', 'recordings_dir'],
};

const insideAsr: Record<EditSet, boolean> = { cloud: true, local: true, override: false };

/** The settings as the pages show them: the snapshot's record with the pending edits laid over it. */
export function editedConfig(config: AppConfig, edits: PendingEdits): AppConfig {
  return {
    ...config,
    ...(edits.override as Partial<AppConfig>),
    asr: { ...config.asr, ...(edits.local as Partial<AppConfig['asr']>), ...(edits.cloud as Partial<AppConfig['asr']>) },
  };
}

function storedValue(config: AppConfig, set: EditSet, key: string): unknown {
  const from = insideAsr[set] ? (config.asr as unknown as Record<string, unknown>) : (config as unknown as Record<string, unknown>);
  return from[key];
}

/** An edit set is changed when one of its keys in the edited view differs from the stored value. */
export function editSetChanged(config: AppConfig, edits: PendingEdits, set: EditSet): boolean {
  const edited = editedConfig(config, edits);
  return editSetKeys[set].some((k) => storedValue(edited, set, k) !== storedValue(config, set, k));
}

/** The patch that saves one edit set. */
export function editSetPatch(edits: PendingEdits, set: EditSet): Record<string, unknown> {
  const values = { ...edits[set] };
  return insideAsr[set] ? { asr: values } : values;
}

/**
 * After a save of `sent` settled successfully: empties the set unless it was edited again meanwhile
 * (every edit replaces the set's object, so identity tells).
 */
export function afterEditSetSaved(prev: PendingEdits, set: EditSet, sent: PendingEdits[EditSet]): PendingEdits {
  return prev[set] === sent ? { ...prev, [set]: {} } : prev;
}

/** One edit into one set: a fresh object for the set, so a save under way can tell. */
export function withEdit(prev: PendingEdits, set: EditSet, key: string, value: unknown): PendingEdits {
  return { ...prev, [set]: { ...prev[set], [key]: value } };
}

/**
 * A whole-number field: an empty or unreadable entry gives `fallback`, fractions are cut, and the
 * value is kept within min..max.
 */
export function clampNumberEntry(text: string, min: number, max: number, fallback: number): number {
  const t = text.trim();
  const n = t === '' ? NaN : Number(t);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}

/** "空闲自动释放内存": 0..3600 s, empty or invalid counts as 0. */
export const idleUnloadEntry = (text: string) => clampNumberEntry(text, 0, 3600, 0);
/** "推理线程数": 1..16, empty, invalid or below 1 counts as 1. */
export const threadsEntry = (text: string) => clampNumberEntry(text, 1, 16, 1);

/** A path or address override: trimmed, and empty means "not set" (null). */
export function optionalTextEntry(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}

// ---- the file upgrade stepper ----

export interface UpgradeStep {
  key: 'pause' | 'upload' | 'test' | 'confirm';
  number: string;
  debugLabel: string;
  label: string;
  words: readonly string[];
}

export const upgradeSteps: readonly UpgradeStep[] = [
  { key: 'pause', number: '01', debugLabel: '暂停音频流', label: '准备更新', words: ['pause', 'connect', 'slot', 'init'] },
  { key: 'upload', number: '02', debugLabel: '上传至 B 槽', label: '传输固件', words: ['upload', 'write', 'chunk', 'flash'] },
  { key: 'test', number: '03', debugLabel: '标记 Test 试运行', label: '重启生效', words: ['test', 'verify', 'reset', 'reboot'] },
  { key: 'confirm', number: '04', debugLabel: '30s 健康自确认', label: '完成校验', words: ['confirm', 'reconnect', 'done', 'complete'] },
];

/**
 * The index of the current step: −1 idle, 0..3 a step, 4 all done. Without a progress record it is
 * 0 while busy; otherwise the last step one of whose words occurs in the record, else by percent.
 */
export function upgradeStepIndex(progress: OtaProgress | null, busy: boolean): number {
  if (!progress) return busy ? 0 : -1;
  if (progress.stage === 'done' || progress.percent >= 100) return 4;
  const text = (progress.stage + ' ' + progress.detail).toLowerCase();
  for (let i = upgradeSteps.length - 1; i >= 0; i--) {
    if (upgradeSteps[i].words.some((w) => text.includes(w))) return i;
  }
  if (progress.percent >= 95) return 3;
  if (progress.percent >= 80) return 2;
  if (progress.percent > 5) return 1;
  return 0;
}

export type StepState = 'idle' | 'done' | 'current' | 'pending';

export function upgradeStepState(index: number, step: number): StepState {
  if (index < 0) return 'idle';
  if (step < index) return 'done';
  return step === index ? 'current' : 'pending';
}

/** A touchpad gain step (1..8) as the pointer gain it stands for: 1 → "0.5", 3 → "1.5". */
export function gainText(step: number): string {
  return String(step / 2);
}

/** The version the mouse runs after an update: the active slot's, else the version aimed at. */
export function versionAfterUpdate(slots: readonly ImageSlotInfo[], toVersion: string | null): string | null {
  const active = slots.find((s) => s.active);
  return active ? active.version : toVersion;
}
