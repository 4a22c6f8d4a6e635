// Pure rules of the engineering pages (history, logs, diagnostics): formats, filters, the Markdown
// and JSON exports. Kept apart from the components so they are tested directly.
import type { AppSnapshot, LogEntry, RecordingItem } from '../theme/types';

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time as "MM-DD HH:MM:SS". */
export function localStamp(d: Date): string {
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/**
 * The time tag of a recording: the transcript's ISO `updated`, else the file's modification time,
 * else the raw `updated` text (older transcripts store a bare clock time) or nothing.
 */
export function timeTag(item: Pick<RecordingItem, 'modified_ms' | 'transcript'>): string {
  const updated = item.transcript?.updated ?? '';
  if (updated.includes('T')) {
    const d = new Date(updated);
    if (!Number.isNaN(d.getTime())) return localStamp(d);
  }
  const ms = item.modified_ms;
  if (typeof ms === 'number' && ms !== 0 && Number.isFinite(ms)) {
    const d = new Date(ms);
    if (!Number.isNaN(d.getTime())) return localStamp(d);
  }
  return updated;
}

export function formatAge(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '—';
  if (ms < 1000) return `${ms} ms 前`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s 前`;
  const m = Math.floor(ms / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  return `${m}m ${s}s 前`;
}

export function formatUptime(secs: number): string {
  const t = Math.max(0, Math.floor(secs));
  return `${two(Math.floor(t / 3600))}:${two(Math.floor((t % 3600) / 60))}:${two(t % 60)}`;
}

export type RecordingFilter = 'all' | 'complete' | 'partial';

export function filterRecordings(items: readonly RecordingItem[], filter: RecordingFilter, search: string): RecordingItem[] {
  const q = search.trim().toLowerCase();
  return items.filter((r) => {
    if (filter === 'complete' && !r.complete) return false;
    if (filter === 'partial' && r.complete) return false;
    if (!q) return true;
    const t = r.transcript;
    return [t?.text ?? '', r.name, t?.model ?? ''].some((s) => s.toLowerCase().includes(q));
  });
}

/** The items a Markdown export takes: complete, with text that is not blank. */
export function exportableRecordings(items: readonly RecordingItem[]): RecordingItem[] {
  return items.filter((r) => r.complete && (r.transcript?.text ?? '').trim() !== '');
}

/** The Markdown text of the shown recordings, or null when none of them can be exported. */
export function markdownExport(shown: readonly RecordingItem[]): { text: string; count: number } | null {
  const items = exportableRecordings(shown);
  if (items.length === 0) return null;
  const lines = ['# Kestovane 语音记录', ''];
  for (const r of items) {
    lines.push(`## ${timeTag(r)} (${r.seconds.toFixed(1)}s)`, '', r.transcript.text.trim(), '');
  }
  return { text: lines.join('\n'), count: items.length };
}

export const logLevels = ['ALL', 'INFO', 'SUCCESS', 'WARN', 'ERROR'] as const;
export type LogLevelPill = (typeof logLevels)[number];

/** Entries per level pill; levels compare without regard to letter case. */
export function logCounts(logs: readonly LogEntry[]): Record<LogLevelPill, number> {
  const counts: Record<LogLevelPill, number> = { ALL: logs.length, INFO: 0, SUCCESS: 0, WARN: 0, ERROR: 0 };
  for (const e of logs) {
    const level = String(e.level).toUpperCase();
    if (level === 'INFO' || level === 'SUCCESS' || level === 'WARN' || level === 'ERROR') counts[level] += 1;
  }
  return counts;
}

export function filterLogs(logs: readonly LogEntry[], level: LogLevelPill, search: string): LogEntry[] {
  const q = search.trim().toLowerCase();
  return logs.filter((e) => {
    if (level !== 'ALL' && String(e.level).toUpperCase() !== level) return false;
    if (!q) return true;
    return [e.message, e.time, e.level].some((s) => String(s).toLowerCase().includes(q));
  });
}

export function logsText(logs: readonly LogEntry[]): string {
  return logs.map((e) => `${e.time} [${String(e.level).toUpperCase()}] ${e.message}`).join('\n');
}

export const redacted = '***REDACTED***';

/**
 * The snapshot as the diagnostics page shows and exports it: a non-empty cloud key (even the
 * masked form the snapshot carries) becomes the redaction marker, and the HUD waveform is replaced
 * by its length, which is all a report needs of it.
 */
export function sanitizeSnapshot(s: AppSnapshot): Record<string, unknown> {
  const copy = structuredClone(s) as unknown as Record<string, unknown>;
  const config = copy.config as Record<string, unknown> | undefined;
  const asr = config?.asr as Record<string, unknown> | undefined;
  if (asr && typeof asr.cloud_api_key === 'string' && asr.cloud_api_key !== '') asr.cloud_api_key = redacted;
  const hud = copy.hud as Record<string, unknown> | undefined;
  if (hud && Array.isArray(hud.waveform)) hud.waveform = `[${hud.waveform.length} points]`;
  return copy;
}

export function recordingsSummary(items: readonly RecordingItem[]) {
  const complete = items.filter((r) => r.complete).length;
  return { total: items.length, complete, partial: items.length - complete };
}

export function diagnosticsExport(s: AppSnapshot, items: readonly RecordingItem[], now: Date): string {
  return JSON.stringify(
    { exported_at: now.toISOString(), recordings_summary: recordingsSummary(items), snapshot: sanitizeSnapshot(s) },
    null,
    2,
  );
}
