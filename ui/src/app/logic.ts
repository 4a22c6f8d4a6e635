// Small rules of the main window, kept apart from the components so they are tested directly.
import type { AppUpdateEvent, MouseStatus } from '../theme/types';

export type Finish = 'black' | 'gray' | 'white';

export const finishKey = 'kestovane.mouse_finish';

export const finishes: { value: Finish; label: string; swatch: string }[] = [
  { value: 'black', label: '曜石黑', swatch: '#26282b' },
  { value: 'gray', label: '哑光深空灰', swatch: '#535b67' },
  { value: 'white', label: '陶瓷白', swatch: '#ecece9' },
];

export function isFinish(v: unknown): v is Finish {
  return v === 'black' || v === 'gray' || v === 'white';
}

/** The stored finish; anything unreadable gives black. */
export function readFinish(): Finish {
  try {
    const v = window.localStorage.getItem(finishKey);
    return isFinish(v) ? v : 'black';
  } catch {
    return 'black';
  }
}

export function writeFinish(f: Finish): void {
  try {
    window.localStorage.setItem(finishKey, f);
  } catch {
    // private windows and full storage: the choice just does not survive a reload
  }
}

/** Low battery: known, at most 20 %, and not charging over USB. */
export function isBatteryLow(status: MouseStatus | null | undefined): boolean {
  const pct = status?.battery_percent;
  return typeof pct === 'number' && pct <= 20 && !status?.usb_charging;
}

/**
 * Download progress of a client update. The bytes of all chunks are summed and the percent taken
 * from the sum: per-chunk rounding would leave the bar at 0 for a large package in small chunks.
 * The percent stays at most 99 until the package is installed.
 */
export interface AppUpdateProgress {
  received: number;
  percent: number | null;
}

export const noAppUpdateProgress: AppUpdateProgress = { received: 0, percent: null };

export function applyAppUpdateEvent(prev: AppUpdateProgress, ev: AppUpdateEvent | null | undefined): AppUpdateProgress {
  if (!ev || typeof ev !== 'object') return prev;
  if (ev.phase === 'installing') return { received: prev.received, percent: 100 };
  const { chunk, total } = ev;
  if (typeof chunk === 'number' && Number.isFinite(chunk) && typeof total === 'number' && total > 0) {
    const received = prev.received + chunk;
    return { received, percent: Math.min(99, Math.round((received / total) * 100)) };
  }
  return prev;
}

/**
 * The words that name the desktop. The back end reports the platform in the snapshot's
 * `permissions.platform`; the texts for Windows and macOS are the product's own, Linux names
 * its own desktop and keys.
 */
export function platformWords(platform: string): { systemTheme: string; debugShortcut: string } {
  if (platform === 'linux') return { systemTheme: '自动匹配桌面外观', debugShortcut: 'Ctrl+Shift+D' };
  return { systemTheme: '自动匹配 macOS 外观', debugShortcut: '⌘⇧D' };
}

/** True when a key press is the debug-mode shortcut: Ctrl/Cmd + Shift + D outside text fields. */
export function isDebugShortcut(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'ctrlKey' | 'metaKey' | 'target'>): boolean {
  if (e.key !== 'd' && e.key !== 'D') return false;
  if (!e.shiftKey || !(e.ctrlKey || e.metaKey)) return false;
  const t = e.target as Element | null;
  const tag = t && 'tagName' in t ? String(t.tagName).toUpperCase() : '';
  return tag !== 'INPUT' && tag !== 'TEXTAREA' && tag !== 'SELECT';
}

/** A queue that runs each task after the previous one has settled, whatever its outcome. */
export function createSerialQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return function enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = tail.then(task, task);
    tail = run.catch(() => undefined);
    return run;
  };
}
