// The mouse stage's input model: the seven channels, the demonstration script, live mouse-input
// events with their release minimums, scroll pulses and ripples. Plain code with injected time, so
// the rules are tested on fake timers without React; `useMouseStageChannels` wires it to the page.
import type { ConnectionStatus, HudState, MouseInputEvent } from '../theme/types';

export type ChannelId = 'left' | 'right' | 'middle' | 'sw1' | 'sw2' | 'sw3' | 'sw4';
export type Tone = 'accent' | 'warm' | 'neutral';
export type StageTone = Tone | 'idle';

export interface Channel {
  id: ChannelId;
  label: string;
  short: string;
  debug: string;
  tone: Tone;
  nx: number;
  ny: number;
  angle: number;
  description: string;
}

export const channels: readonly Channel[] = [
  { id: 'left', label: '左键', short: '左键', debug: 'LMB', tone: 'accent', nx: 0.56, ny: 0.36, angle: -0.34, description: '左键按住 · 对应侧边光纹与机身微倾实时响应' },
  { id: 'right', label: '右键', short: '右键', debug: 'RMB', tone: 'accent', nx: 0.78, ny: 0.33, angle: 0.3, description: '右键按住 · 对应侧边光纹与机身微倾实时响应' },
  { id: 'middle', label: '中键', short: '中键', debug: 'MMB', tone: 'accent', nx: 0.67, ny: 0.48, angle: 0.08, description: '中键按住 · 中心触控圆盘与拨环光纹同步汇聚' },
  { id: 'sw1', label: '语音键', short: 'SW1 语音键', debug: 'SW1', tone: 'accent', nx: 0.82, ny: 0.37, angle: -0.44, description: '按住说话，松开自动上屏 · 声学共振波纹由机顶扩散' },
  { id: 'sw2', label: '操作键', short: 'SW2 操作键', debug: 'SW2', tone: 'warm', nx: 0.85, ny: 0.51, angle: 0.24, description: '直呼语音宏指令 · 暖日微光脉冲提示宏通道就绪' },
  { id: 'sw3', label: '确认键', short: 'SW3 确认 (Enter)', debug: 'SW3', tone: 'neutral', nx: 0.52, ny: 0.36, angle: -0.5, description: '左侧上肩键 · 发送确认回车 (HID Enter)' },
  { id: 'sw4', label: '删除键', short: 'SW4 删除 (Backspace)', debug: 'SW4', tone: 'neutral', nx: 0.49, ny: 0.54, angle: 0.46, description: '左侧中段键 · 发送退格删除 (HID Backspace)' },
];

export const channelById: Record<ChannelId, Channel> = Object.fromEntries(channels.map((c) => [c.id, c])) as Record<ChannelId, Channel>;

/** The order active channels are listed in. */
export const activeOrder: readonly ChannelId[] = ['sw1', 'sw2', 'left', 'right', 'middle', 'sw3', 'sw4'];

export function isChannelId(v: unknown): v is ChannelId {
  return typeof v === 'string' && v in channelById;
}

export type DemoInput = readonly ChannelId[] | 'scroll-up' | 'scroll-down';
export const demoScript: readonly { input: DemoInput; ms: number }[] = [
  { input: ['left'], ms: 1450 },
  { input: ['left', 'right'], ms: 1650 },
  { input: ['right'], ms: 1150 },
  { input: [], ms: 550 },
  { input: 'scroll-up', ms: 850 },
  { input: 'scroll-down', ms: 900 },
  { input: ['sw1'], ms: 2100 },
  { input: [], ms: 550 },
  { input: ['sw2'], ms: 1550 },
  { input: [], ms: 500 },
  { input: ['sw3'], ms: 950 },
  { input: [], ms: 400 },
  { input: ['sw4'], ms: 950 },
  { input: [], ms: 800 },
];

/** RGB triples of the tones, light then dark. */
export const toneRgb: Record<Tone, { light: string; dark: string }> = {
  accent: { light: '0, 168, 93', dark: '0, 255, 147' },
  warm: { light: '226, 91, 0', dark: '255, 103, 0' },
  neutral: { light: '32, 38, 46', dark: '220, 232, 228' },
};
export const artColors = {
  accent: { light: '#00A85D', dark: '#00FF93' },
  warm: { light: '#E25B00', dark: '#FF6700' },
};

export const maxRipples = 14;
export const rippleLifeMs = 1080;
export const scrollHoldMs = 540;
export const demoHiddenRetryMs = 500;
export const pointerIdleMs = 1400;
export const pointerStep = 0.004;

export interface Ripple {
  nx: number;
  ny: number;
  tone: Tone;
  born: number;
}

/** Adds a ripple, dropping the oldest beyond the cap. */
export function addRipple(list: readonly Ripple[], r: Ripple): Ripple[] {
  const next = [...list, r];
  return next.length > maxRipples ? next.slice(next.length - maxRipples) : next;
}

/** How long a released channel stays lit at least after its press. */
export function releaseMinimumMs(id: ChannelId): number {
  return id === 'sw3' || id === 'sw4' ? 140 : 65;
}

export type StageMode = 'live' | 'demo';

export interface StageInputState {
  mode: StageMode;
  live: readonly ChannelId[];
  sim: readonly ChannelId[];
  demo: readonly ChannelId[];
  scrollDir: -1 | 0 | 1;
  scrollImpulse: number;
  scrollCount: number;
  /** Sum of all pulse impulses so far; the dial takes the difference since it last looked. */
  scrollSum: number;
  pointer: { x: number; y: number; active: boolean };
  ripples: readonly Ripple[];
}

export const initialStageInput: StageInputState = {
  mode: 'live',
  live: [],
  sim: [],
  demo: [],
  scrollDir: 0,
  scrollImpulse: 0,
  scrollCount: 0,
  scrollSum: 0,
  pointer: { x: 0, y: 0, active: false },
  ripples: [],
};

type Timer = ReturnType<typeof setTimeout>;

export interface StageClock {
  now(): number;
  hidden(): boolean;
}

const defaultClock: StageClock = {
  now: () => performance.now(),
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
};

const clamp1 = (v: number) => Math.max(-1, Math.min(1, v));

export class StageInput {
  private state: StageInputState = initialStageInput;
  private listeners = new Set<() => void>();
  private scrollTimer: Timer | null = null;
  private pointerTimer: Timer | null = null;
  private demoTimer: Timer | null = null;
  private demoStep = 0;
  private demoRunning = false;
  private pressedAt = new Map<ChannelId, number>();
  private releaseTimers = new Map<ChannelId, Timer>();

  constructor(private clock: StageClock = defaultClock) {}

  subscribe = (cb: () => void) => {
    this.listeners.add(cb);
    return () => void this.listeners.delete(cb);
  };
  getState = () => this.state;

  private set(patch: Partial<StageInputState>) {
    this.state = { ...this.state, ...patch };
    for (const cb of this.listeners) cb();
  }

  private ripple(nx: number, ny: number, tone: Tone): Ripple[] {
    return addRipple(this.state.ripples, { nx, ny, tone, born: this.clock.now() });
  }

  /** Drops ripples older than their life. */
  pruneRipples(now: number) {
    const kept = this.state.ripples.filter((r) => now - r.born < rippleLifeMs);
    if (kept.length !== this.state.ripples.length) this.set({ ripples: kept });
  }

  scrollPulse(d: -1 | 1) {
    const s = this.state;
    this.set({
      scrollDir: d,
      scrollImpulse: d,
      scrollCount: s.scrollCount + 1,
      scrollSum: s.scrollSum + d,
      ripples: this.ripple(0.68, 0.48, 'accent'),
    });
    if (this.scrollTimer !== null) clearTimeout(this.scrollTimer);
    this.scrollTimer = setTimeout(() => {
      this.scrollTimer = null;
      this.set({ scrollDir: 0, scrollImpulse: 0 });
    }, scrollHoldMs);
  }

  setMode(mode: StageMode) {
    if (mode === this.state.mode) return;
    if (mode === 'live') this.stopDemo();
    this.set({ mode });
  }

  /** A key chip pressed or released; in demo mode the first press switches to live. */
  simulate(id: ChannelId, pressed: boolean) {
    if (this.state.mode === 'demo') {
      this.stopDemo();
      this.set({ mode: 'live', demo: [] });
    }
    const sim = this.state.sim;
    if (pressed) {
      if (sim.includes(id)) return;
      const c = channelById[id];
      this.set({ sim: [...sim, id], ripples: this.ripple(c.nx, c.ny, c.tone) });
    } else if (sim.includes(id)) {
      this.set({ sim: sim.filter((x) => x !== id) });
    }
  }

  releaseAllSimulated() {
    if (this.state.sim.length > 0) this.set({ sim: [] });
  }

  // ---- demo loop ----

  startDemo() {
    if (this.demoRunning) return;
    this.demoRunning = true;
    this.demoStep = 0;
    this.runDemoStep();
  }

  private runDemoStep = () => {
    this.demoTimer = null;
    if (!this.demoRunning) return;
    if (this.clock.hidden()) {
      this.demoTimer = setTimeout(this.runDemoStep, demoHiddenRetryMs);
      return;
    }
    const step = demoScript[this.demoStep];
    if (step.input === 'scroll-up' || step.input === 'scroll-down') {
      this.set({ demo: [] });
      this.scrollPulse(step.input === 'scroll-up' ? -1 : 1);
    } else {
      let ripples = this.state.ripples;
      for (const id of step.input) {
        const c = channelById[id];
        ripples = addRipple(ripples, { nx: c.nx, ny: c.ny, tone: c.tone, born: this.clock.now() });
      }
      this.set({ demo: [...step.input], ripples });
    }
    this.demoStep = (this.demoStep + 1) % demoScript.length;
    this.demoTimer = setTimeout(this.runDemoStep, step.ms);
  };

  stopDemo() {
    this.demoRunning = false;
    if (this.demoTimer !== null) clearTimeout(this.demoTimer);
    this.demoTimer = null;
    if (this.state.demo.length > 0) this.set({ demo: [] });
  }

  // ---- live events ----

  liveEvent(ev: MouseInputEvent | null | undefined) {
    if (!ev || typeof ev !== 'object') return;
    switch (ev.kind) {
      case 'button': {
        if (!isChannelId(ev.channel)) return;
        if (ev.pressed === true) this.livePress(ev.channel);
        else if (ev.pressed === false) this.liveRelease(ev.channel);
        return;
      }
      case 'scroll': {
        const delta = Number(ev.delta);
        // a positive wheel delta turns the dial upward
        if (Number.isFinite(delta) && delta !== 0) this.scrollPulse(delta > 0 ? -1 : 1);
        return;
      }
      case 'motion': {
        const dx = Number(ev.dx) || 0;
        const dy = Number(ev.dy) || 0;
        if (dx === 0 && dy === 0) return;
        const p = this.state.pointer;
        this.set({ pointer: { x: clamp1(p.x + dx * pointerStep), y: clamp1(p.y + dy * pointerStep), active: true } });
        if (this.pointerTimer !== null) clearTimeout(this.pointerTimer);
        this.pointerTimer = setTimeout(() => {
          this.pointerTimer = null;
          this.set({ pointer: { ...this.state.pointer, active: false } });
        }, pointerIdleMs);
        return;
      }
      case 'reset':
        this.clearLive();
        return;
    }
  }

  private cancelRelease(id: ChannelId) {
    const t = this.releaseTimers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.releaseTimers.delete(id);
  }

  private livePress(id: ChannelId) {
    this.cancelRelease(id);
    this.pressedAt.set(id, this.clock.now());
    const live = this.state.live;
    if (live.includes(id)) return;
    const c = channelById[id];
    this.set({ live: [...live, id], ripples: this.ripple(c.nx, c.ny, c.tone) });
  }

  private liveRelease(id: ChannelId) {
    this.cancelRelease(id);
    const at = this.pressedAt.get(id);
    const remaining = at === undefined ? 0 : releaseMinimumMs(id) - (this.clock.now() - at);
    const remove = () => {
      this.releaseTimers.delete(id);
      if (this.state.live.includes(id)) this.set({ live: this.state.live.filter((x) => x !== id) });
    };
    // a few milliseconds short of the minimum are not worth a timer
    if (remaining > 12) this.releaseTimers.set(id, setTimeout(remove, remaining));
    else remove();
  }

  /** Clears live channels and the pointer (a reset event, or leaving live or debug mode). */
  clearLive() {
    for (const t of this.releaseTimers.values()) clearTimeout(t);
    this.releaseTimers.clear();
    this.pressedAt.clear();
    if (this.pointerTimer !== null) clearTimeout(this.pointerTimer);
    this.pointerTimer = null;
    const s = this.state;
    if (s.live.length > 0 || s.pointer.active) this.set({ live: [], pointer: { ...s.pointer, active: false } });
  }

  dispose() {
    this.stopDemo();
    this.clearLive();
    if (this.scrollTimer !== null) clearTimeout(this.scrollTimer);
    this.scrollTimer = null;
    this.listeners.clear();
  }
}

// ---- derived display ----

export interface RecordingState {
  recording: boolean;
  macro: boolean;
}

export function recordingState(status: ConnectionStatus | undefined, hud: Pick<HudState, 'phase' | 'mode'> | undefined): RecordingState {
  const recording = status === 'recording' || hud?.phase === 'recording';
  return { recording, macro: recording && hud?.mode === 'macro' };
}

export function activeChannels(s: Pick<StageInputState, 'mode' | 'live' | 'sim' | 'demo'>, rec: RecordingState): ChannelId[] {
  const set = new Set<ChannelId>(s.mode === 'demo' ? s.demo : [...s.live, ...s.sim]);
  if (rec.recording && !rec.macro) set.add('sw1');
  if (rec.recording && rec.macro) set.add('sw2');
  return activeOrder.filter((id) => set.has(id));
}

export function stageAudioLevel(rec: RecordingState, hudLevel: number, active: readonly ChannelId[]): number {
  if (rec.recording) return Math.max(0.25, Number.isFinite(hudLevel) ? hudLevel : 0);
  if (active.includes('sw1')) return 0.62;
  return 0;
}

export interface HeadlineInput {
  active: readonly ChannelId[];
  demo: boolean;
  debug: boolean;
  scrollDir: -1 | 0 | 1;
  status: ConnectionStatus | undefined;
  charging: boolean;
}

export function stageHeadline(i: HeadlineInput): { headline: string; subline: string; tone: StageTone } {
  if (i.active.length === 1) {
    const c = channelById[i.active[0]];
    let headline = c.label + '按住';
    if (c.id === 'sw1') headline = i.debug ? 'SW1 语音键 · 正在聆听' : '语音键按住 · 正在聆听';
    if (c.id === 'sw2') headline = i.debug ? 'SW2 操作键 · 语音宏' : '操作键按住 · 语音宏';
    return { headline, subline: i.demo ? '正在演示真实按键按压、组合与光纹响应。' : c.description, tone: c.tone };
  }
  if (i.active.length > 1) {
    return {
      headline: i.active.map((id) => channelById[id].label).join(' + ') + '按住',
      subline: i.demo ? '多键组合演示 · 机身姿态与多组背景光纹同步叠加。' : '松开按键，对应位置的背景光纹与机身微倾将自然回落。',
      tone: channelById[i.active[0]].tone,
    };
  }
  if (i.scrollDir !== 0) {
    return {
      headline: i.scrollDir < 0 ? '拨环向上滚动' : '拨环向下滚动',
      subline: i.debug ? '光电正交编码器驱动 · 炭黑齿纹拨环随惯性实时旋转。' : '滚轮拨环旋转中 · 炭黑拨环与声学背景光纹同步响应。',
      tone: 'accent',
    };
  }
  if (i.status === 'ota') return { headline: '固件安全升级中', subline: '请保持鼠标电量充足与无线连接稳定，升级期间请勿断电。', tone: 'warm' };
  if (i.status === 'connecting') return { headline: '正在寻找设备', subline: '通过低功耗蓝牙自动探测并重连。', tone: 'warm' };
  if (i.charging) return { headline: 'USB-C 正在充电', subline: '尾部充电指示灯柔和呼吸，可随时拔线或继续使用。', tone: 'warm' };
  if (i.status === 'disconnected') return { headline: '等待连接鼠标', subline: '打开鼠标尾部电源滑块即可自动唤醒并连接蓝牙。', tone: 'idle' };
  return {
    headline: '全部松开',
    subline: i.demo
      ? '正在循环演示 Kestovane 实体按键与拨环的实时视觉反馈。'
      : '操作 Kestovane 鼠标按键、拨环或按住 SW1 语音键，背景与模型将实时响应。',
    tone: 'idle',
  };
}
