import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  activeChannels,
  addRipple,
  demoScript,
  maxRipples,
  recordingState,
  stageAudioLevel,
  stageHeadline,
  StageInput,
  type ChannelId,
  type HeadlineInput,
} from '../../src/debug/stage';
import { rippleAt, ringOutline, ringStroke, stageDpr, stageSize, stepDial, stepIntensity } from '../../src/debug/stageDraw';

let hidden = false;
const clock = { now: () => Date.now(), hidden: () => hidden };

beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
});
afterEach(() => vi.useRealTimers());

const lit = (m: StageInput) => m.getState().live;

describe('live button events keep a short press visible', () => {
  it.each<[string, ChannelId, number, number]>([
    ['sw3 tapped for 10 ms shows about 140 ms', 'sw3', 10, 140],
    ['sw4 tapped for 10 ms shows about 140 ms', 'sw4', 10, 140],
    ['a 10 ms left click shows about 65 ms', 'left', 10, 65],
    ['sw1 released after 40 ms stays until 65 ms', 'sw1', 40, 65],
  ])('%s', (_name, ch, heldMs, shownMs) => {
    const m = new StageInput(clock);
    m.liveEvent({ kind: 'button', channel: ch, pressed: true });
    vi.advanceTimersByTime(heldMs);
    m.liveEvent({ kind: 'button', channel: ch, pressed: false });
    expect(lit(m)).toEqual([ch]);
    vi.advanceTimersByTime(shownMs - heldMs - 1);
    expect(lit(m)).toEqual([ch]);
    vi.advanceTimersByTime(1);
    expect(lit(m)).toEqual([]);
  });

  it.each<[ChannelId, number]>([
    ['left', 55],
    ['sw3', 130],
    ['sw4', 500],
  ])('%s released after %d ms (12 ms or less of the minimum left) goes at once', (ch, heldMs) => {
    const m = new StageInput(clock);
    m.liveEvent({ kind: 'button', channel: ch, pressed: true });
    vi.advanceTimersByTime(heldMs);
    m.liveEvent({ kind: 'button', channel: ch, pressed: false });
    expect(lit(m)).toEqual([]);
  });

  it('a new press cancels the pending release; reset clears everything', () => {
    const m = new StageInput(clock);
    m.liveEvent({ kind: 'button', channel: 'sw3', pressed: true });
    m.liveEvent({ kind: 'button', channel: 'sw3', pressed: false });
    vi.advanceTimersByTime(100);
    m.liveEvent({ kind: 'button', channel: 'sw3', pressed: true });
    vi.advanceTimersByTime(1000);
    expect(lit(m)).toEqual(['sw3']);
    // held the whole time: one ripple per new press only
    expect(m.getState().ripples).toHaveLength(1);
    m.liveEvent({ kind: 'button', channel: 'left', pressed: true });
    m.liveEvent({ kind: 'motion', dx: 10, dy: 0 });
    m.liveEvent({ kind: 'reset' });
    expect(lit(m)).toEqual([]);
    expect(m.getState().pointer.active).toBe(false);
  });

  it('ignores unknown channels and malformed events', () => {
    const m = new StageInput(clock);
    m.liveEvent({ kind: 'button', channel: 'sw9', pressed: true });
    m.liveEvent({ kind: 'scroll', delta: 0 });
    m.liveEvent({ kind: 'motion', dx: 0, dy: 0 });
    m.liveEvent(null);
    expect(m.getState()).toMatchObject({ live: [], scrollCount: 0, ripples: [] });
  });
});

describe('scroll pulses and the pointer', () => {
  it('delta 3 scrolls up for 540 ms; a second pulse restarts the hold', () => {
    const m = new StageInput(clock);
    m.liveEvent({ kind: 'scroll', delta: 3 });
    expect(m.getState()).toMatchObject({ scrollDir: -1, scrollImpulse: -1, scrollCount: 1, scrollSum: -1 });
    expect(m.getState().ripples[0]).toMatchObject({ nx: 0.68, ny: 0.48, tone: 'accent' });
    vi.advanceTimersByTime(500);
    m.liveEvent({ kind: 'scroll', delta: -2 });
    expect(m.getState()).toMatchObject({ scrollDir: 1, scrollCount: 2, scrollSum: 0 });
    vi.advanceTimersByTime(539);
    expect(m.getState().scrollDir).toBe(1);
    vi.advanceTimersByTime(1);
    expect(m.getState()).toMatchObject({ scrollDir: 0, scrollImpulse: 0 });
  });

  it('moves the pointer 0.004 per unit, clamped, and idles it after 1400 ms', () => {
    const m = new StageInput(clock);
    m.liveEvent({ kind: 'motion', dx: 100, dy: -50 });
    expect(m.getState().pointer).toEqual({ x: 0.4, y: -0.2, active: true });
    m.liveEvent({ kind: 'motion', dx: 1000, dy: 0 });
    expect(m.getState().pointer.x).toBe(1);
    vi.advanceTimersByTime(1399);
    expect(m.getState().pointer.active).toBe(true);
    vi.advanceTimersByTime(1);
    expect(m.getState().pointer.active).toBe(false);
  });
});

describe('ripples', () => {
  it('are capped at 14, the oldest dropped first', () => {
    let list = addRipple([], { nx: 0, ny: 0, tone: 'accent', born: 0 });
    for (let i = 1; i < 20; i++) list = addRipple(list, { nx: 0, ny: 0, tone: 'accent', born: i });
    expect(list).toHaveLength(maxRipples);
    expect(list.map((r) => r.born)).toEqual([6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]);
  });

  it('stay capped when many presses and pulses come in, and are pruned after 1080 ms', () => {
    const m = new StageInput(clock);
    for (let i = 0; i < 10; i++) {
      m.simulate('sw1', true);
      m.simulate('sw1', false);
      m.scrollPulse(1);
    }
    expect(m.getState().ripples).toHaveLength(14);
    m.pruneRipples(Date.now() + 1079);
    expect(m.getState().ripples).toHaveLength(14);
    m.pruneRipples(Date.now() + 1080);
    expect(m.getState().ripples).toHaveLength(0);
  });

  it('grow and fade over their life', () => {
    expect(rippleAt(0, 1000, 'dark', 1)).toEqual({ radius: 30, alpha: 0.3 });
    expect(rippleAt(540, 1000, 'light', 1)).toEqual({ radius: 30 + 0.875 * 420, alpha: 0.12 });
    expect(rippleAt(540, 1000, 'dark', 0.34)?.alpha).toBeCloseTo(0.051);
    expect(rippleAt(1080, 1000, 'dark', 1)).toBeNull();
  });
});

describe('the demo loop', () => {
  it('plays the 14 steps in a loop with their times', () => {
    const m = new StageInput(clock);
    m.setMode('demo');
    m.startDemo();
    const seen: string[] = [];
    const look = () => {
      const s = m.getState();
      seen.push(s.scrollDir !== 0 && s.demo.length === 0 ? (s.scrollDir < 0 ? 'up' : 'down') : s.demo.join('+'));
    };
    for (const step of [...demoScript, demoScript[0]]) {
      look();
      vi.advanceTimersByTime(step.ms);
    }
    expect(seen).toEqual(['left', 'left+right', 'right', '', 'up', 'down', 'sw1', '', 'sw2', '', 'sw3', '', 'sw4', '', 'left']);
  });

  it('does not advance while hidden and resumes within 500 ms of becoming visible', () => {
    const m = new StageInput(clock);
    m.startDemo();
    expect(m.getState().demo).toEqual(['left']);
    hidden = true;
    vi.advanceTimersByTime(1450 + 5000);
    expect(m.getState().demo).toEqual(['left']);
    hidden = false;
    vi.advanceTimersByTime(500);
    expect(m.getState().demo).toEqual(['left', 'right']);
  });

  it('a key chip in demo mode switches to live and stops the loop', () => {
    const m = new StageInput(clock);
    m.setMode('demo');
    m.startDemo();
    m.simulate('sw2', true);
    expect(m.getState()).toMatchObject({ mode: 'live', demo: [], sim: ['sw2'] });
    vi.advanceTimersByTime(20_000);
    expect(m.getState().demo).toEqual([]);
    const active = activeChannels(m.getState(), recordingState('connected', { phase: 'idle', mode: 'voice' }));
    expect(stageHeadline({ active, demo: false, debug: true, scrollDir: 0, status: 'connected', charging: false }).headline).toBe(
      'SW2 操作键 · 语音宏',
    );
    m.simulate('sw2', false);
    expect(m.getState().sim).toEqual([]);
  });

  it('stopping clears the demo channels and no timer is left', () => {
    const m = new StageInput(clock);
    m.startDemo();
    m.stopDemo();
    expect(m.getState().demo).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('active channels, audio level and headline', () => {
  const base = { mode: 'live' as const, live: [] as ChannelId[], sim: [] as ChannelId[], demo: [] as ChannelId[] };

  it('adds sw1 for a voice recording and sw2 for a macro recording, in the fixed order', () => {
    expect(activeChannels({ ...base, live: ['sw4', 'left'], sim: ['sw1'] }, recordingState('connected', { phase: 'idle', mode: 'voice' }))).toEqual([
      'sw1',
      'left',
      'sw4',
    ]);
    const macro = recordingState('connected', { phase: 'recording', mode: 'macro' });
    expect(macro).toEqual({ recording: true, macro: true });
    expect(activeChannels(base, macro)).toEqual(['sw2']);
    expect(activeChannels(base, recordingState('recording', { phase: 'idle', mode: 'voice' }))).toEqual(['sw1']);
    // demo mode shows only the demo channels
    expect(activeChannels({ ...base, mode: 'demo', live: ['left'], demo: ['sw3'] }, { recording: false, macro: false })).toEqual(['sw3']);
  });

  it.each([
    [{ recording: true, macro: false }, 0.1, [], 0.25],
    [{ recording: true, macro: false }, 0.8, [], 0.8],
    [{ recording: false, macro: false }, 0.8, ['sw1'], 0.62],
    [{ recording: false, macro: false }, 0.8, ['left'], 0],
  ] as const)('audio level %j level %d channels %j → %d', (rec, level, active, want) => {
    expect(stageAudioLevel(rec, level, active)).toBe(want);
  });

  const h = (over: Partial<HeadlineInput>) =>
    stageHeadline({ active: [], demo: false, debug: true, scrollDir: 0, status: 'connected', charging: false, ...over });
  it.each<[string, Partial<HeadlineInput>, string, string]>([
    ['sw1 debug', { active: ['sw1'] }, 'SW1 语音键 · 正在聆听', 'accent'],
    ['sw1 standard', { active: ['sw1'], debug: false }, '语音键按住 · 正在聆听', 'accent'],
    ['sw2 standard', { active: ['sw2'], debug: false }, '操作键按住 · 语音宏', 'warm'],
    ['sw3 alone', { active: ['sw3'] }, '确认键按住', 'neutral'],
    ['two keys', { active: ['left', 'right'] }, '左键 + 右键按住', 'accent'],
    ['keys win over scrolling', { active: ['middle'], scrollDir: -1 }, '中键按住', 'accent'],
    ['scroll up', { scrollDir: -1 }, '拨环向上滚动', 'accent'],
    ['scroll down', { scrollDir: 1 }, '拨环向下滚动', 'accent'],
    ['ota before charging', { status: 'ota', charging: true }, '固件安全升级中', 'warm'],
    ['connecting', { status: 'connecting' }, '正在寻找设备', 'warm'],
    ['charging', { charging: true }, 'USB-C 正在充电', 'warm'],
    ['disconnected', { status: 'disconnected' }, '等待连接鼠标', 'idle'],
    ['nothing', {}, '全部松开', 'idle'],
  ])('%s', (_name, over, headline, tone) => {
    expect(h(over)).toMatchObject({ headline, tone });
  });

  it('the sublines follow demo and debug mode', () => {
    expect(h({ active: ['left'], demo: true }).subline).toBe('正在演示真实按键按压、组合与光纹响应。');
    expect(h({ active: ['left'] }).subline).toBe('左键按住 · 对应侧边光纹与机身微倾实时响应');
    expect(h({ active: ['sw1', 'sw2'], demo: true }).subline).toBe('多键组合演示 · 机身姿态与多组背景光纹同步叠加。');
    expect(h({ active: ['sw1', 'sw2'] }).subline).toBe('松开按键，对应位置的背景光纹与机身微倾将自然回落。');
    expect(h({ scrollDir: 1, debug: false }).subline).toBe('滚轮拨环旋转中 · 炭黑拨环与声学背景光纹同步响应。');
    expect(h({ demo: true }).subline).toBe('正在循环演示 Kestovane 实体按键与拨环的实时视觉反馈。');
  });
});

describe('canvas rules', () => {
  it('caps the device pixel ratio at 2 and the size at no less than 240 × 240', () => {
    expect([0.5, 1, 1.5, 2, 3].map(stageDpr)).toEqual([0.5, 1, 1.5, 2, 2]);
    expect(stageSize(100, 800)).toEqual({ w: 240, h: 800 });
    expect(stageSize(1024.4, 239)).toEqual({ w: 1024, h: 240 });
  });

  it('moves intensities up by 0.24 and down by 0.12 of the distance, snapping at the ends', () => {
    expect(stepIntensity(0, true)).toBeCloseTo(0.24);
    expect(stepIntensity(0.5, false)).toBeCloseTo(0.44);
    expect(stepIntensity(0.0056, false)).toBe(0);
    expect(stepIntensity(0.994, true)).toBe(1);
    let v = 0;
    let frames = 0;
    while (v !== 1 && frames < 100) (v = stepIntensity(v, true)), frames++;
    expect(frames).toBeLessThan(30);
  });

  it('spins the dial down to a stop with the sweep shown while it turns', () => {
    let d = { angle: 0, velocity: 11.5, sweep: 0 };
    d = stepDial(d.angle, d.velocity);
    expect(d.angle).toBeCloseTo(11.5);
    expect(d.velocity).toBeCloseTo(10.35);
    expect(d.sweep).toBeCloseTo(0.92 < 0.14 * 10.35 ? 0.92 : 0.14 * 10.35);
    let frames = 1;
    while (d.velocity !== 0) (d = stepDial(d.angle, d.velocity)), frames++;
    expect(d.sweep).toBe(0);
    expect(frames).toBeLessThan(60);
  });

  it('draws every fifth ring stronger and closes each outline', () => {
    expect(ringStroke(0, 1)).toEqual({ alpha: 1 - 0.072 / 1.16, width: 1.05 });
    expect(ringStroke(1, 1).width).toBe(0.68);
    expect(ringStroke(1, 1).alpha).toBeCloseTo((1 - 0.11 / 1.16) * 0.54);
    const pts = ringOutline(0.3, 2);
    expect(pts.length).toBe(97 * 2);
    expect(pts[0]).toBeCloseTo(pts[pts.length - 2]);
    expect(pts[1]).toBeCloseTo(pts[pts.length - 1]);
  });
});
