import { describe, expect, it } from 'vitest';
import {
  applyAppUpdateEvent,
  createSerialQueue,
  finishKey,
  isBatteryLow,
  isDebugShortcut,
  noAppUpdateProgress,
  readFinish,
  writeFinish,
  type AppUpdateProgress,
} from '../../src/app/logic';
import type { AppUpdateEvent } from '../../src/theme/types';
import { deferred } from './bridge';

describe('client update percent', () => {
  const run = (events: AppUpdateEvent[]) =>
    events.reduce<AppUpdateProgress>((p, e) => applyAppUpdateEvent(p, e), noAppUpdateProgress).percent;
  const chunks = (n: number, chunk: number, total: number | null) =>
    Array.from({ length: n }, () => ({ phase: 'downloading', chunk, total }));

  it.each([
    // 1000 chunks of 4 KiB of a 40 MB package: each alone rounds to 0 %, their sum is 10 %.
    ['small chunks of a large package', chunks(1000, 4096, 40_960_000), 10],
    ['half the package', chunks(2, 250, 1000), 50],
    ['the whole package before installing stays at 99', chunks(4, 250, 1000), 99],
    ['more bytes than announced still caps at 99', chunks(5, 250, 1000), 99],
    ['installing shows 100', [...chunks(2, 250, 1000), { phase: 'installing' }], 100],
    ['no total leaves no percent', chunks(3, 100, null), null],
    ['a zero total leaves no percent', chunks(3, 100, 0), null],
    ['rounding of the sum', chunks(1, 5, 1000), 1],
  ] as const)('%s → %s', (_name, events, percent) => {
    expect(run([...events] as AppUpdateEvent[])).toBe(percent);
  });

  it('ignores payloads it cannot read', () => {
    const p = { received: 10, percent: 5 };
    expect(applyAppUpdateEvent(p, null)).toBe(p);
    expect(applyAppUpdateEvent(p, { phase: 'downloading', chunk: Number.NaN, total: 10 })).toBe(p);
  });
});

describe('finish storage', () => {
  it.each([
    [null, 'black'],
    ['gray', 'gray'],
    ['white', 'white'],
    ['GRAY', 'black'],
    ['{"finish":"gray"}', 'black'],
  ])('stored %j reads as %s', (stored, finish) => {
    if (stored !== null) window.localStorage.setItem(finishKey, stored);
    expect(readFinish()).toBe(finish);
  });

  it('a storage failure reads black and writing ignores it', () => {
    const proto = Object.getPrototypeOf(window.localStorage);
    const get = proto.getItem;
    const set = proto.setItem;
    proto.getItem = () => {
      throw new Error('denied');
    };
    proto.setItem = proto.getItem;
    try {
      expect(readFinish()).toBe('black');
      expect(() => writeFinish('white')).not.toThrow();
    } finally {
      proto.getItem = get;
      proto.setItem = set;
    }
  });
});

describe('battery rule', () => {
  it.each([
    [{ battery_percent: 20, usb_charging: false, rssi_dbm: 0 }, true],
    [{ battery_percent: 21, usb_charging: false, rssi_dbm: 0 }, false],
    [{ battery_percent: 20, usb_charging: true, rssi_dbm: 0 }, false],
    [{ battery_percent: 0, usb_charging: false, rssi_dbm: 0 }, true],
    [{ battery_percent: null, usb_charging: false, rssi_dbm: 0 }, false],
    [null, false],
  ])('%j low: %s', (status, low) => expect(isBatteryLow(status)).toBe(low));
});

describe('debug shortcut', () => {
  const input = document.createElement('input');
  const textarea = document.createElement('textarea');
  const select = document.createElement('select');
  const div = document.createElement('div');
  it.each([
    [{ key: 'D', shiftKey: true, ctrlKey: true, metaKey: false, target: div }, true],
    [{ key: 'd', shiftKey: true, ctrlKey: false, metaKey: true, target: document.body }, true],
    [{ key: 'D', shiftKey: false, ctrlKey: true, metaKey: false, target: div }, false],
    [{ key: 'D', shiftKey: true, ctrlKey: false, metaKey: false, target: div }, false],
    [{ key: 'E', shiftKey: true, ctrlKey: true, metaKey: false, target: div }, false],
    [{ key: 'D', shiftKey: true, ctrlKey: true, metaKey: false, target: input }, false],
    [{ key: 'D', shiftKey: true, ctrlKey: true, metaKey: false, target: textarea }, false],
    [{ key: 'D', shiftKey: true, ctrlKey: true, metaKey: false, target: select }, false],
  ])('%o → %s', (e, hit) => expect(isDebugShortcut(e as unknown as KeyboardEvent)).toBe(hit));
});

describe('serial queue', () => {
  it('starts each task after the previous one settled, failures included', async () => {
    const enqueue = createSerialQueue();
    const order: string[] = [];
    const first = deferred<string>();
    const a = enqueue(async () => {
      order.push('a start');
      try {
        return await first.promise;
      } finally {
        order.push('a end');
      }
    });
    const b = enqueue(async () => {
      order.push('b start');
      return 'b';
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(order).toEqual(['a start']);
    first.reject(new Error('x'));
    await expect(a).rejects.toThrow('x');
    expect(await b).toBe('b');
    expect(order).toEqual(['a start', 'a end', 'b start']);
  });
});
