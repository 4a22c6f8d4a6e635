import { describe, expect, it } from 'vitest';
import {
  diagnosticsExport,
  filterLogs,
  filterRecordings,
  formatAge,
  formatSize,
  formatUptime,
  logCounts,
  logsText,
  markdownExport,
  sanitizeSnapshot,
  timeTag,
} from '../../src/debug/format';
import { makePreviewRecordings, makePreviewSnapshot } from '../../src/theme/preview';
import type { RecordingItem, TranscriptRecord } from '../../src/theme/types';

function rec(over: Partial<Omit<RecordingItem, "transcript">> & { transcript?: Partial<TranscriptRecord> } = {}): RecordingItem {
  const { transcript, ...rest } = over;
  return {
    name: 'kestovane-20261216-1.wav',
    path: '/r/kestovane-20261216-1.wav',
    seconds: 2.46,
    bytes: 1000,
    complete: true,
    modified_ms: 0,
    ...rest,
    transcript: { text: '', seconds: 0, elapsed_ms: 0, status: 'done', model: 'm', updated: '', ...transcript },
  };
}

const local = (y: number, mo: number, d: number, h: number, mi: number, s: number) => new Date(y, mo - 1, d, h, mi, s);

describe('time tag of a recording', () => {
  it.each([
    ['ISO updated wins over modified_ms', { updated: local(2026, 3, 7, 9, 5, 2).toISOString() }, local(2025, 1, 1, 1, 1, 1).getTime(), '03-07 09:05:02'],
    ['bare clock text and modified_ms 0 keep the text', { updated: '11:50:22' }, 0, '11:50:22'],
    ['bare clock text with a valid modified_ms uses the file time', { updated: '11:50:22' }, local(2026, 12, 16, 23, 59, 8).getTime(), '12-16 23:59:08'],
    ['a "T" that does not parse falls back to modified_ms', { updated: 'Tuesday' }, local(2026, 1, 2, 3, 4, 5).getTime(), '01-02 03:04:05'],
    ['nothing at all gives nothing', { updated: '' }, 0, ''],
    ['an invalid modified_ms is skipped', { updated: 'x' }, Number.NaN, 'x'],
  ])('%s', (_name, transcript, modified_ms, want) => {
    expect(timeTag(rec({ transcript, modified_ms }))).toBe(want);
  });
});

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [76844, '75.0 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.00 MB'],
    [5_500_000, '5.25 MB'],
  ])('size %d is %s', (bytes, want) => expect(formatSize(bytes)).toBe(want));

  it.each([
    [null, '—'],
    [0, '0 ms 前'],
    [999, '999 ms 前'],
    [1000, '1.0 s 前'],
    [59_949, '59.9 s 前'],
    [60_000, '1m 0s 前'],
    [125_900, '2m 5s 前'],
  ])('age %s is %s', (ms, want) => expect(formatAge(ms)).toBe(want));

  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3661, '01:01:01'],
    [100 * 3600 + 5, '100:00:05'],
  ])('uptime %d is %s', (secs, want) => expect(formatUptime(secs)).toBe(want));
});

describe('history filters and the Markdown export', () => {
  const items = [
    rec({ name: 'kestovane-a.wav', transcript: { text: '明天开会', model: 'SenseVoice' } }),
    rec({ name: 'kestovane-b.partial.wav', complete: false, transcript: { status: 'not_started' } }),
    rec({ name: 'kestovane-c.wav', transcript: { text: '  ', status: 'empty' } }),
  ];

  it('filters by completeness and by a trimmed, lower-cased search over text, name and model', () => {
    expect(filterRecordings(items, 'complete', '').map((r) => r.name)).toEqual(['kestovane-a.wav', 'kestovane-c.wav']);
    expect(filterRecordings(items, 'partial', '').map((r) => r.name)).toEqual(['kestovane-b.partial.wav']);
    expect(filterRecordings(items, 'all', '  SENSEVOICE ').map((r) => r.name)).toEqual(['kestovane-a.wav']);
    expect(filterRecordings(items, 'all', '开会').map((r) => r.name)).toEqual(['kestovane-a.wav']);
    expect(filterRecordings(items, 'complete', 'PARTIAL')).toEqual([]);
  });

  it('builds the export from complete items with text, in the order shown', () => {
    const shown = [
      rec({ seconds: 2.46, transcript: { text: '  第一条 \n', updated: '10:00:01' } }),
      items[1],
      items[2],
      rec({ seconds: 0.04, transcript: { text: '第二条', updated: '10:00:02' } }),
    ];
    expect(markdownExport(shown)).toEqual({
      count: 2,
      text: '# Kestovane 语音记录\n\n## 10:00:01 (2.5s)\n\n第一条\n\n## 10:00:02 (0.0s)\n\n第二条\n',
    });
  });

  it('has nothing to export when only a partial recording (or blank text) is shown', () => {
    expect(markdownExport([items[1]])).toBeNull();
    expect(markdownExport([items[2]])).toBeNull();
    expect(markdownExport([])).toBeNull();
  });
});

describe('log pills, filter and copy text', () => {
  const logs = [
    { time: '10:00:00.001', level: 'WARN', message: '丢序 seq=4' },
    { time: '10:00:00.002', level: 'warn', message: 'session 12 超时' },
    { time: '10:00:00.003', level: 'info', message: '已连接' },
    { time: '10:00:00.004', level: 'Success', message: '上屏完成' },
    { time: '10:00:00.005', level: 'debug', message: 'other level' },
  ];

  it('counts levels without regard to letter case', () => {
    expect(logCounts(logs)).toEqual({ ALL: 5, INFO: 1, SUCCESS: 1, WARN: 2, ERROR: 0 });
  });

  it('filters by level, then by message, time or level text', () => {
    expect(filterLogs(logs, 'WARN', '').map((e) => e.time)).toEqual(['10:00:00.001', '10:00:00.002']);
    expect(filterLogs(logs, 'WARN', ' SESSION 12 ').map((e) => e.time)).toEqual(['10:00:00.002']);
    expect(filterLogs(logs, 'ALL', '00.003').map((e) => e.message)).toEqual(['已连接']);
    expect(filterLogs(logs, 'ALL', 'success').map((e) => e.message)).toEqual(['上屏完成']);
    expect(filterLogs(logs, 'ERROR', '')).toEqual([]);
  });

  it('copies time, upper-cased level and message per line', () => {
    expect(logsText(logs.slice(1, 3))).toBe('10:00:00.002 [WARN] session 12 超时\n10:00:00.003 [INFO] 已连接');
  });
});

describe('the sanitized snapshot', () => {
  it.each([
    ['', ''],
    ['sk-live-123', '***REDACTED***'],
    ['sk-••••••••', '***REDACTED***'],
  ])('key %j becomes %j, the waveform its length', (key, want) => {
    const s = makePreviewSnapshot();
    s.config.asr.cloud_api_key = key;
    const out = sanitizeSnapshot(s) as { config: { asr: { cloud_api_key: string } }; hud: { waveform: unknown } };
    expect(out.config.asr.cloud_api_key).toBe(want);
    expect(out.hud.waveform).toBe('[32 points]');
    // the snapshot itself is left alone
    expect(s.config.asr.cloud_api_key).toBe(key);
    expect(s.hud.waveform).toHaveLength(32);
  });

  it('exports time, the recordings summary and the sanitized snapshot, indented by two spaces', () => {
    const s = makePreviewSnapshot();
    s.config.asr.cloud_api_key = 'secret-key';
    const text = diagnosticsExport(s, makePreviewRecordings(), new Date(Date.UTC(2026, 11, 16, 8, 0, 0)));
    expect(text).not.toContain('secret-key');
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(['exported_at', 'recordings_summary', 'snapshot']);
    expect(parsed.exported_at).toBe('2026-12-16T08:00:00.000Z');
    expect(parsed.recordings_summary).toEqual({ total: 3, complete: 2, partial: 1 });
    expect(parsed.snapshot.config.asr.cloud_api_key).toBe('***REDACTED***');
    expect(text.split('\n')[1]).toBe('  "exported_at": "2026-12-16T08:00:00.000Z",');
  });
});
