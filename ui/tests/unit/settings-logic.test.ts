import { describe, expect, it } from 'vitest';
import type { PendingEdits } from '../../src/app/context';
import { makePreviewSnapshot } from '../../src/theme/preview';
import type { OtaProgress } from '../../src/theme/types';
import {
  afterEditSetSaved,
  editSetChanged,
  editSetPatch,
  editedConfig,
  gainText,
  idleUnloadEntry,
  optionalTextEntry,
  threadsEntry,
  upgradeStepIndex,
  upgradeStepState,
  versionAfterUpdate,
  withEdit,
} from '../../src/views/settings/logic';

const none: PendingEdits = { cloud: {}, local: {}, override: {} };

describe('number and text entries', () => {
  it.each([
    ['0', 1],
    ['', 1],
    ['abc', 1],
    ['-3', 1],
    ['8', 8],
    ['2.9', 2],
    ['99', 16],
    [' 6 ', 6],
  ])('threads %j stores %d', (text, stored) => expect(threadsEntry(text)).toBe(stored));

  it.each([
    ['', 0],
    ['x', 0],
    ['-5', 0],
    ['0', 0],
    ['600', 600],
    ['5000', 3600],
  ])('idle unload %j stores %d', (text, stored) => expect(idleUnloadEntry(text)).toBe(stored));

  it.each([
    ['', null],
    ['   ', null],
    ['  AA:BB:CC:DD:EE:FF ', 'AA:BB:CC:DD:EE:FF'],
    ['/opt/py/bin/python', '/opt/py/bin/python'],
  ])('override %j stores %j', (text, stored) => expect(optionalTextEntry(text)).toBe(stored));
});

describe('pending edit sets', () => {
  it('lay the override edits over the top level and the local and cloud edits over asr', () => {
    const config = makePreviewSnapshot().config;
    const edits: PendingEdits = {
      cloud: { cloud_model: 'whisper-large' },
      local: { threads: 2 },
      override: { ble_address: 'AA:BB' },
    };
    const edited = editedConfig(config, edits);
    expect(edited.asr.cloud_model).toBe('whisper-large');
    expect(edited.asr.threads).toBe(2);
    expect(edited.ble_address).toBe('AA:BB');
    expect(edited.asr.idle_unload_secs).toBe(config.asr.idle_unload_secs);
    // the snapshot's record is left as it was
    expect(config.asr.threads).toBe(4);
  });

  it('count as changed only while an edited value differs from the stored one', () => {
    const config = makePreviewSnapshot().config;
    expect(editSetChanged(config, none, 'local')).toBe(false);
    let edits = withEdit(none, 'local', 'threads', 4);
    expect(editSetChanged(config, edits, 'local')).toBe(false);
    edits = withEdit(edits, 'local', 'threads', 5);
    expect(editSetChanged(config, edits, 'local')).toBe(true);
    expect(editSetChanged(config, edits, 'cloud')).toBe(false);
    // null over a stored null is no change; null over a stored address is
    expect(editSetChanged(config, withEdit(none, 'override', 'ble_address', null), 'override')).toBe(false);
    const locked = { ...config, ble_address: 'AA:BB' };
    expect(editSetChanged(locked, withEdit(none, 'override', 'ble_address', null), 'override')).toBe(true);
  });

  it('save the cloud and local sets inside asr and the override set at the top level', () => {
    const edits: PendingEdits = {
      cloud: { cloud_base_url: 'https://api.groq.com/openai/v1', cloud_api_key: 'gsk-1' },
      local: { threads: 1 },
      override: { ble_address: null },
    };
    expect(editSetPatch(edits, 'cloud')).toEqual({ asr: { cloud_base_url: 'https://api.groq.com/openai/v1', cloud_api_key: 'gsk-1' } });
    expect(editSetPatch(edits, 'local')).toEqual({ asr: { threads: 1 } });
    expect(editSetPatch(edits, 'override')).toEqual({ ble_address: null });
  });

  it('are emptied after a save unless edited again while it ran', () => {
    const edits = withEdit(none, 'cloud', 'cloud_model', 'a');
    const sent = edits.cloud;
    expect(afterEditSetSaved(edits, 'cloud', sent).cloud).toEqual({});
    const again = withEdit(edits, 'cloud', 'cloud_model', 'b');
    expect(afterEditSetSaved(again, 'cloud', sent)).toBe(again);
    // the other sets stay
    const both = withEdit(edits, 'local', 'threads', 3);
    expect(afterEditSetSaved(both, 'cloud', both.cloud).local).toEqual({ threads: 3 });
  });
});

describe('the upgrade stepper', () => {
  const p = (stage: string, percent: number, detail = ''): OtaProgress => ({ stage, percent, detail });
  it.each<[string, OtaProgress | null, boolean, number]>([
    ['no record, idle', null, false, -1],
    ['no record, busy', null, true, 0],
    ['connecting', p('connecting', 2, '正在连接鼠标'), true, 0],
    ['uploading by stage', p('uploading', 40, '已发送 120 KB'), true, 1],
    ['upload word in the detail only', p('progress', 40, 'Upload 30%'), true, 1],
    ['testing', p('testing', 82, ''), true, 2],
    ['rebooting', p('rebooting', 90, '等待重启'), true, 2],
    ['confirming', p('confirming', 97, ''), true, 3],
    ['reconnect beats connect', p('waiting', 96, 'reconnect after swap'), true, 3],
    ['stage done', p('done', 99, ''), false, 4],
    ['100 percent', p('writing', 100, ''), false, 4],
    ['no words at 85 %', p('working', 85, '请稍候'), true, 2],
    ['no words at 96 %', p('working', 96, ''), true, 3],
    ['no words at 6 %', p('working', 6, ''), true, 1],
    ['no words at 5 %', p('working', 5, ''), true, 0],
  ])('%s', (_name, progress, busy, index) => expect(upgradeStepIndex(progress, busy)).toBe(index));

  it('marks steps below the index done, at it current, above it pending; idle at −1', () => {
    expect([0, 1, 2, 3].map((i) => upgradeStepState(1, i))).toEqual(['done', 'current', 'pending', 'pending']);
    expect([0, 1, 2, 3].map((i) => upgradeStepState(4, i))).toEqual(['done', 'done', 'done', 'done']);
    expect([0, 1, 2, 3].map((i) => upgradeStepState(-1, i))).toEqual(['idle', 'idle', 'idle', 'idle']);
  });
});

describe('device values', () => {
  it('shows gain steps as half steps', () => {
    expect([1, 2, 3, 8].map(gainText)).toEqual(['0.5', '1', '1.5', '4']);
  });

  it('takes the mouse version from the active slot, else the version aimed at', () => {
    const slot = (n: number, version: string, active: boolean) => ({ slot: n, version, active, confirmed: true, pending: false, bootable: true });
    expect(versionAfterUpdate([slot(0, '0.1.0', false), slot(1, '0.2.0', true)], '0.3.0')).toBe('0.2.0');
    expect(versionAfterUpdate([], '0.3.0')).toBe('0.3.0');
    expect(versionAfterUpdate([slot(0, '0.1.0', false)], null)).toBe(null);
  });
});
