import { Profiler } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import HudView, {
  breathOpacity,
  createHudPacer,
  doneText,
  hudColours,
  hudFrame,
  hudFrameKey,
  hudViewKey,
  isMissingPermission,
} from '../../src/HudView';
import type { HudState, ThemeMode } from '../../src/theme/types';
import { waveBars } from '../../src/theme/widgets';
import { MockBridge, deferred } from './bridge';

const waveHeights = (tail: number[]) => waveBars(tail, true, true).map((b) => parseFloat(b.height));

const hud = (over: Partial<HudState>): HudState => ({
  visible: true,
  mode: 'voice',
  phase: 'done',
  seconds: 1.25,
  level: 0,
  db: -40,
  waveform: [],
  text: '',
  note: null,
  ...over,
});

describe('done text', () => {
  it.each([
    [{ mode: 'macro', text: '打开微信' }, '打开微信'],
    [{ mode: 'macro', text: '' }, '已执行'],
    [{ mode: 'macro', text: '一二三四五六七八' }, '一二三四五六'],
    [{ mode: 'macro', text: '', note: '需要辅助功能权限' }, '已执行'],
    [{ mode: 'voice', note: '缺少辅助功能权限，已复制到剪贴板' }, '缺权限'],
    [{ mode: 'wechat', note: '已复制到剪贴板' }, '已送达'],
    [{ mode: 'wechat', note: '请开启辅助功能' }, '缺权限'],
    [{ mode: 'voice', note: '已复制到剪贴板' }, '已复制'],
    [{ mode: 'voice', note: null }, '已上屏'],
  ] as const)('%j → %s', (over, text) => expect(doneText(hud(over as Partial<HudState>))).toBe(text));

  it.each([
    [{ phase: 'done', mode: 'voice', note: '辅助功能' }, true],
    [{ phase: 'done', mode: 'wechat', note: '辅助功能' }, true],
    [{ phase: 'done', mode: 'macro', note: '辅助功能' }, false],
    [{ phase: 'error', mode: 'voice', note: '辅助功能' }, false],
    [{ phase: 'done', mode: 'voice', note: null }, false],
  ] as const)('missing permission %j → %s', (over, missing) =>
    expect(isMissingPermission(hud(over as Partial<HudState>))).toBe(missing),
  );

  it.each([
    [{ phase: 'recording', mode: 'voice' }, 'dark', '#00FF93', '#00FF93'],
    [{ phase: 'recording', mode: 'macro' }, 'light', '#E25B00', '#E25B00'],
    [{ phase: 'error', mode: 'voice' }, 'light', '#00A85D', '#E25B00'],
    [{ phase: 'idle', mode: 'voice' }, 'dark', '#00FF93', 'rgba(255,255,255,0.45)'],
    [{ phase: 'idle', mode: 'macro' }, 'light', '#E25B00', 'rgba(28,28,30,0.4)'],
  ] as const)('colours of %j in %s: tone %s, emblem %s', (over, theme, tone, emblem) => {
    const c = hudColours(hud(over as Partial<HudState>), theme);
    expect([c.tone, c.emblem]).toEqual([tone, emblem]);
  });
});

function hudBridge(reply: Promise<[HudState, ThemeMode]>) {
  return new MockBridge({
    get_hud_view: () => reply,
    dismiss_hud: () => null,
    open_accessibility_settings: () => null,
  }).install();
}

describe('HudView', () => {
  it('keeps a HUD event that arrives before the first read', async () => {
    const reply = deferred<[HudState, ThemeMode]>();
    const bridge = hudBridge(reply.promise);
    render(<HudView />);
    await waitFor(() => expect(bridge.commands('get_hud_view')).toHaveLength(1));
    act(() => bridge.emit('kestovane:hud', hud({ phase: 'done', mode: 'macro', text: '打开微信' })));
    reply.resolve([hud({ phase: 'recording', seconds: 0.2 }), 'light']);
    await waitFor(() => expect(screen.getByRole('button').getAttribute('data-theme-resolved')).toBe('light'));
    expect(document.querySelector('.hud-state-text')!.textContent).toBe('打开微信');
    expect(document.querySelector('.hud-capsule')!.className).toBe('hud-capsule phase-done mode-macro');
  });

  it('shows a HUD event by the time its delivery returns, with no scheduler turn between', async () => {
    const bridge = hudBridge(Promise.resolve([hud({ phase: 'recording', seconds: 0 }), 'dark']));
    render(<HudView />);
    await waitFor(() => expect(document.querySelector('.hud-timer')!.textContent).toBe('0.0s'));
    // As the page runs in the window: no act() to flush the update afterwards.
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const before = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      bridge.emit('kestovane:hud', hud({ phase: 'recording', seconds: 1.5 }));
      expect(document.querySelector('.hud-timer')!.textContent).toBe('1.5s');
      bridge.emit('kestovane:hud', hud({ phase: 'done', text: '好' }));
      expect(document.querySelector('.hud-state-text')!.textContent).toBe('已上屏');
    } finally {
      env.IS_REACT_ACT_ENVIRONMENT = before;
    }
  });

  it('reads only after both subscriptions are in place, and a theme event beats the read', async () => {
    const reply = deferred<[HudState, ThemeMode]>();
    const bridge = hudBridge(reply.promise);
    render(<HudView />);
    await waitFor(() => expect(bridge.commands('get_hud_view')).toHaveLength(1));
    expect(bridge.listenerCount('kestovane:hud')).toBe(1);
    expect(bridge.listenerCount('kestovane:theme')).toBe(1);
    act(() => bridge.emit('kestovane:theme', 'light'));
    expect(screen.getByRole('button').getAttribute('data-theme-resolved')).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    reply.resolve([hud({ phase: 'transcribing' }), 'dark']);
    await waitFor(() => expect(document.querySelector('.hud-rail-bar')).not.toBeNull());
    expect(screen.getByRole('button').getAttribute('data-theme-resolved')).toBe('light');
  });

  it('a click with the permission missing opens the settings, then dismisses', async () => {
    const bridge = hudBridge(Promise.resolve([hud({ mode: 'voice', note: '缺少辅助功能权限' }), 'dark']));
    render(<HudView />);
    const stage = await screen.findByRole('button', { name: '缺少辅助功能权限，点击前往系统设置授权' });
    expect(stage.getAttribute('title')).toBe('点击前往系统设置授予辅助功能权限');
    expect(document.querySelector('.hud-state-text')!.textContent).toBe('缺权限');
    fireEvent.click(stage);
    await waitFor(() => expect(bridge.commands('dismiss_hud')).toHaveLength(1));
    expect(bridge.calls.map((c) => c.cmd).slice(-2)).toEqual(['open_accessibility_settings', 'dismiss_hud']);
  });

  it.each([['Escape'], ['Enter'], [' ']])('the key %j in macro mode only dismisses', async (key) => {
    const bridge = hudBridge(Promise.resolve([hud({ mode: 'macro', note: '缺少辅助功能权限' }), 'dark']));
    render(<HudView />);
    const stage = await screen.findByRole('button', { name: '语音状态悬浮条，点击收起' });
    await waitFor(() => expect(stage.getAttribute('title')).toBe('缺少辅助功能权限'));
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    act(() => void stage.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await waitFor(() => expect(bridge.commands('dismiss_hud')).toHaveLength(1));
    expect(bridge.commands('open_accessibility_settings')).toHaveLength(0);
  });

  it('an error without a note shows "未完成" in the warm colour', async () => {
    hudBridge(Promise.resolve([hud({ phase: 'error' }), 'dark']));
    render(<HudView />);
    await waitFor(() => expect(document.querySelector('.hud-state-text')?.textContent).toBe('未完成'));
    const text = document.querySelector('.hud-state-text') as HTMLElement;
    expect(text.classList.contains('warm')).toBe(true);
    expect(text.style.color).toBe('rgb(255, 103, 0)');
    expect(document.querySelector('.hud-capsule')!.className).toBe('hud-capsule phase-error mode-voice');
    expect(screen.getByRole('button').getAttribute('title')).toBe('点击收起');
  });

  it('draws only the last eight of 48 waveform values while recording', async () => {
    const waveform = Array.from({ length: 48 }, (_, i) => (i < 40 ? 0 : 0.9));
    hudBridge(Promise.resolve([hud({ phase: 'recording', waveform, seconds: 3.04 }), 'dark']));
    render(<HudView />);
    await waitFor(() => expect(document.querySelector('.hud-timer')!.textContent).toBe('3.0s'));
    const bars = [...document.querySelectorAll<HTMLElement>('.wave-bar-unit')];
    expect(bars).toHaveLength(8);
    // all eight come from the loud tail: none sits at the 12 % floor
    expect(bars.every((b) => parseFloat(b.style.height) > 12)).toBe(true);
    expect(document.querySelector('.hud-emblem')!.classList.contains('breathe')).toBe(true);
  });

  it('marks the page transparent while mounted', async () => {
    hudBridge(new Promise(() => {}));
    const view = render(<HudView />);
    expect(document.documentElement.classList.contains('hud-root')).toBe(true);
    expect(document.body.classList.contains('hud-body')).toBe(true);
    view.unmount();
    expect(document.documentElement.classList.contains('hud-root')).toBe(false);
  });
});

describe('createHudPacer', () => {
  // Frames that end only when the test says so.
  function frames() {
    const queue: (() => void)[] = [];
    vi.spyOn(hudFrame, 'wait').mockImplementation((next) => void queue.push(next));
    return {
      run() {
        const now = queue.splice(0);
        for (const cb of now) cb();
        return now.length;
      },
      pending: () => queue.length,
    };
  }
  afterEach(() => vi.restoreAllMocks());

  const rec = (seconds: number, level = 0.5) => hud({ phase: 'recording', seconds, waveform: new Array(8).fill(level) });

  it('draws the first change at once and, within one frame, only the newest of the rest at the next frame', () => {
    const f = frames();
    const drawn: HudState[] = [];
    const pacer = createHudPacer((h) => drawn.push(h), hud({ phase: 'idle' }));
    pacer.push(rec(0.1));
    expect(drawn.map((h) => h.seconds)).toEqual([0.1]);
    pacer.push(rec(0.2));
    pacer.push(rec(0.3, 0.8));
    expect(drawn).toHaveLength(1);
    f.run();
    expect(drawn.map((h) => h.seconds)).toEqual([0.1, 0.3]);
    // a frame without news ends the busy frame: the next reading is drawn at once again
    f.run();
    expect(f.pending()).toBe(0);
    pacer.push(rec(0.4));
    expect(drawn.map((h) => h.seconds)).toEqual([0.1, 0.3, 0.4]);
  });

  it('waits out a frame on a timer and never asks for an animation frame', () => {
    vi.useFakeTimers();
    const raf = vi.fn();
    vi.stubGlobal('requestAnimationFrame', raf);
    try {
      const drawn: HudState[] = [];
      const pacer = createHudPacer((h) => drawn.push(h), hud({ phase: 'idle' }));
      pacer.push(rec(0.1));
      pacer.push(rec(0.2));
      vi.advanceTimersByTime(15);
      expect(drawn.map((h) => h.seconds)).toEqual([0.1]);
      vi.advanceTimersByTime(1);
      expect(drawn.map((h) => h.seconds)).toEqual([0.1, 0.2]);
      // the frame after it brings nothing: no timer is left behind
      vi.advanceTimersByTime(16);
      expect(vi.getTimerCount()).toBe(0);
      expect(raf).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });

  it('drops a state that shows the same, and draws a new phase at once even within a frame', () => {
    frames();
    const drawn: HudState[] = [];
    const pacer = createHudPacer((h) => drawn.push(h), hud({ phase: 'idle' }));
    pacer.push(rec(1.0));
    // the same tenth of a second and the same bars: nothing to draw, nothing waits
    pacer.push({ ...rec(1.04), level: 0.51, db: -20 });
    pacer.push(hud({ phase: 'done', text: '好' }));
    expect(drawn.map((h) => h.phase)).toEqual(['recording', 'done']);
  });

  it.each<[Partial<HudState>, boolean]>([
    [{ seconds: 1.04 }, false],
    [{ seconds: 1.1 }, true],
    [{ waveform: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.9] }, true],
    [{ db: -30, level: 0.9 }, false],
    [{ note: '已复制到剪贴板' }, true],
  ])('a recording state changed by %j shows something else: %s', (change, differs) => {
    const base = hud({ phase: 'recording', seconds: 1.0, waveform: new Array(8).fill(0.5) });
    expect(hudViewKey({ ...base, ...change }) !== hudViewKey(base)).toBe(differs);
  });
});

describe('the recording emblem', () => {
  it.each([
    [0, 1],
    [350, 0.71],
    [700, 0.42],
    [1050, 0.71],
    [1400, 1],
    [2100, 0.42],
  ])('at %i ms has opacity %f: 1 → 0.42 → 1 over 1.4 s', (ms, opacity) => {
    expect(breathOpacity(ms)).toBeCloseTo(opacity, 2);
  });

  it('breathes with the renders the readings bring, without an animation of its own', async () => {
    const bridge = hudBridge(Promise.resolve([hud({ phase: 'recording', seconds: 0 }), 'dark']));
    const now = vi.spyOn(performance, 'now').mockReturnValue(0);
    try {
      render(<HudView />);
      await waitFor(() => expect(document.querySelector('.hud-timer')!.textContent).toBe('0.0s'));
      const emblem = document.querySelector<HTMLElement>('.hud-emblem')!;
      expect(Number(emblem.style.opacity)).toBe(1);
      now.mockReturnValue(700);
      act(() => bridge.emit('kestovane:hud', hud({ phase: 'recording', seconds: 0.7 })));
      expect(Number(emblem.style.opacity)).toBeCloseTo(0.42, 2);
      act(() => bridge.emit('kestovane:hud', hud({ phase: 'done', text: '好' })));
      expect(document.querySelector<HTMLElement>('.hud-emblem')!.style.opacity).toBe('');
    } finally {
      now.mockRestore();
    }
  });
});

describe('live readings while recording', () => {
  // Each reading in a frame of its own, as they come 100 ms apart.
  function frames() {
    const queue: (() => void)[] = [];
    vi.spyOn(hudFrame, 'wait').mockImplementation((next) => void queue.push(next));
    return () => queue.splice(0).forEach((cb) => cb());
  }
  afterEach(() => vi.restoreAllMocks());

  const reading = (seconds: number, tail: number[]) =>
    hud({ phase: 'recording', seconds, waveform: [...new Array(40).fill(0), ...tail] });
  const heights = () => [...document.querySelectorAll<HTMLElement>('.wave-bar-unit')].map((b) => parseFloat(b.style.height));

  async function mounted() {
    const nextFrame = frames();
    const bridge = hudBridge(Promise.resolve([reading(0, new Array(8).fill(0)), 'dark']));
    let commits = 0;
    render(
      <Profiler id="hud" onRender={() => void (commits += 1)}>
        <HudView />
      </Profiler>,
    );
    await waitFor(() => expect(document.querySelector('.hud-timer')!.textContent).toBe('0.0s'));
    const emit = (h: HudState) => {
      act(() => bridge.emit('kestovane:hud', h));
      nextFrame();
    };
    return { bridge, emit, commits: () => commits };
  }

  it('reach the bars and the timer without a render of the capsule; a new phase renders', async () => {
    const { emit, commits } = await mounted();
    const capsule = document.querySelector('.hud-capsule');
    const before = commits();
    emit(reading(0.44, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]));
    emit(reading(0.48, [0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9]));
    expect(commits()).toBe(before);
    expect(document.querySelector('.hud-timer')!.textContent).toBe('0.5s');
    // the same heights a render of that state draws
    expect(heights()).toEqual(waveHeights(new Array(8).fill(0.9)));
    expect(document.querySelector('.hud-capsule')).toBe(capsule);
    emit(hud({ phase: 'transcribing', seconds: 0.52 }));
    expect(commits()).toBeGreaterThan(before);
    expect(document.querySelector('.hud-rail-bar')).not.toBeNull();
    expect(document.querySelector('.hud-timer')!.textContent).toBe('0.5s');
  });

  it('are kept by a render for something else (a theme event)', async () => {
    const { bridge, emit } = await mounted();
    emit(reading(1.23, [0.2, 0.4, 0.6, 0.8, 0.8, 0.6, 0.4, 0.2]));
    act(() => bridge.emit('kestovane:theme', 'light'));
    expect(screen.getByRole('button').getAttribute('data-theme-resolved')).toBe('light');
    expect(document.querySelector('.hud-timer')!.textContent).toBe('1.2s');
    expect(heights()).toEqual(waveHeights([0.2, 0.4, 0.6, 0.8, 0.8, 0.6, 0.4, 0.2]));
    // and the reading after it is still written in place
    emit(reading(1.31, new Array(8).fill(0)));
    expect(document.querySelector('.hud-timer')!.textContent).toBe('1.3s');
    expect(heights()).toEqual(waveHeights(new Array(8).fill(0)));
  });

  it.each<[Partial<HudState>, boolean]>([
    [{ seconds: 2.5, level: 0.9, db: -3, waveform: new Array(48).fill(0.7) }, true],
    [{ waveform: [0.1, 0.2, 0.3] }, false],
    [{ note: '正在定稿上屏…' }, false],
    [{ mode: 'macro' }, false],
    [{ phase: 'done' }, false],
  ])('a recording state changed by %j is a live reading only: %s', (change, live) => {
    const base = hud({ phase: 'recording', seconds: 1.0, waveform: new Array(48).fill(0.5) });
    expect(hudFrameKey({ ...base, ...change }) === hudFrameKey(base)).toBe(live);
  });
});
