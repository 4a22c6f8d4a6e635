// The HUD window's page: a capsule with the live level bars and the elapsed time while the user
// speaks, then a short outcome, until the back end hides the window or the user dismisses it.
// It renders the engine's HUD state as received; its one timer is the frame the pacer waits
// out.
//
// While the user speaks a state arrives about ten times a second (the back end sends a
// recording's readings with each tenth of its timer). The capsule renders one only when
// something it shows changes (the timer's tenth of a second, a bar, the phase, the text), and
// at most once per frame: a state that comes within the frame of the last render waits for the
// next frame, where only the newest one is drawn. A new phase or mode is drawn at
// once. A reading that changes only the live parts of a recording (the bars, the timer, the
// breathing emblem) is written straight to those nodes: React renders the capsule only when
// its make-up changes.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { flushSync } from 'react-dom';
import { Check, Mic, TriangleAlert, Zap } from 'lucide-react';
import { backendApi, onBackendEvent, releaseAll } from './theme/backend';
import { useResolvedTheme } from './theme/useResolvedTheme';
import { WaveMeter, waveBars } from './theme/widgets';
import type { HudState, ResolvedTheme, ThemeMode } from './theme/types';

export const initialHud: HudState = {
  visible: true,
  mode: 'voice',
  phase: 'recording',
  seconds: 0,
  level: 0,
  db: -96,
  waveform: [0, 0, 0, 0, 0, 0, 0, 0],
  text: '',
  note: null,
};

const permissionWord = '辅助功能';

/** Done, outside macro mode, with a note about the missing accessibility permission. */
export function isMissingPermission(hud: HudState): boolean {
  return hud.phase === 'done' && hud.mode !== 'macro' && (hud.note ?? '').includes(permissionWord);
}

/** The short state text of phase "done". */
export function doneText(hud: HudState): string {
  const note = hud.note ?? '';
  if (hud.mode === 'macro') return hud.text ? hud.text.slice(0, 6) : '已执行';
  if (note.includes(permissionWord)) return '缺权限';
  if (hud.mode === 'wechat') return '已送达';
  if (note.includes('剪贴板')) return '已复制';
  return '已上屏';
}

export interface HudColours {
  tone: string;
  warm: string;
  emblem: string;
}

export function hudColours(hud: HudState, theme: ResolvedTheme): HudColours {
  const light = theme === 'light';
  const accent = light ? '#00A85D' : '#00FF93';
  const warm = light ? '#E25B00' : '#FF6700';
  const tone = hud.mode === 'macro' ? warm : accent;
  let emblem = tone;
  if (hud.phase === 'error') emblem = warm;
  else if (hud.phase === 'idle') emblem = light ? 'rgba(28,28,30,0.4)' : 'rgba(255,255,255,0.45)';
  return { tone, warm, emblem };
}

/** The recording emblem's opacity at `ms`: 1 → 0.42 → 1 over 1.4 s, eased in and out. */
export function breathOpacity(ms: number): number {
  const p = (((ms % 1400) + 1400) % 1400) / 1400;
  const half = p < 0.5 ? p * 2 : (1 - p) * 2;
  return 1 - 0.58 * half * half * (3 - 2 * half);
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** What the capsule shows of a state: two states with the same key draw the same pixels. */
export function hudViewKey(hud: HudState): string {
  const base = [hud.phase, hud.mode, hud.seconds.toFixed(1), hud.note ?? ''];
  switch (hud.phase) {
    case 'recording':
      return [...base, waveBars(hud.waveform.slice(-8), true, true).map((b) => b.height).join(',')].join('|');
    case 'done':
      return [...base, doneText(hud)].join('|');
    default:
      return base.join('|');
  }
}

/**
 * What React renders of a state besides the live readings of a recording (bars, timer, the
 * emblem's breath): two recording states with the same frame key differ only in those.
 */
export function hudFrameKey(hud: HudState): string {
  const bars = hud.phase === 'recording' ? String(hud.waveform.slice(-8).length) : '';
  return [hud.phase, hud.mode, hud.text, hud.note ?? '', bars].join('|');
}

const timerText = (hud: HudState) => hud.seconds.toFixed(1) + 's';
const emblemOpacity = () => breathOpacity(performance.now()).toFixed(2);

/**
 * Writes a recording state's live readings into a capsule React drew for the same frame key:
 * each bar's height, the timer and the emblem's opacity, each only when it changed. Answers
 * false, writing nothing, when the capsule does not hold the nodes the state needs.
 */
export function writeLiveReadings(stage: HTMLElement | null, hud: HudState): boolean {
  if (!stage || hud.phase !== 'recording') return false;
  const bars = stage.querySelectorAll<HTMLElement>('.hud-center .wave-bar-unit');
  const timer = stage.querySelector<HTMLElement>('.hud-timer');
  const emblem = stage.querySelector<HTMLElement>('.hud-emblem.breathe');
  const shapes = waveBars(hud.waveform.slice(-8), true, true);
  if (!timer || !emblem || bars.length !== shapes.length) return false;
  // Read back, "12.0%" comes as "12%": compared as numbers.
  shapes.forEach((b, i) => {
    if (parseFloat(bars[i].style.height) !== parseFloat(b.height)) bars[i].style.height = b.height;
  });
  const text = timerText(hud);
  if (timer.textContent !== text) timer.textContent = text;
  if (emblem.style.opacity !== '') {
    const o = emblemOpacity();
    if (emblem.style.opacity !== o) emblem.style.opacity = o;
  }
  return true;
}

/**
 * How the pacer waits out one frame: a timer of a 60 Hz frame rather than an animation frame.
 * Drawn without a GPU, with readings ten times a second, the timer costs the HUD's web process
 * about a fifth less CPU than asking for a frame after each render (WebKit's display-refresh
 * ticks go on for a while after each frame asked for). The page draws into the next frame
 * anyway.
 */
export const hudFrame = {
  wait(next: () => void) {
    setTimeout(next, 16);
  },
};

/**
 * Hands states to `render` as hudViewKey and the frames allow (one frame: `hudFrame`): an
 * unchanged view is dropped, a change of phase or mode and the first change in a frame render
 * at once, later ones in the same frame wait for the next frame (only the newest is kept).
 */
export function createHudPacer(render: (h: HudState) => void, shown: HudState) {
  let shownKey = hudViewKey(shown);
  let shownPhase = shown.phase + '|' + shown.mode;
  let frameBusy = false;
  let pending: HudState | null = null;
  const draw = (h: HudState) => {
    shownKey = hudViewKey(h);
    shownPhase = h.phase + '|' + h.mode;
    render(h);
  };
  const onFrame = () => {
    if (pending) {
      const h = pending;
      pending = null;
      draw(h);
      hudFrame.wait(onFrame);
    } else {
      frameBusy = false;
    }
  };
  return {
    push(h: HudState) {
      if (hudViewKey(h) === shownKey) {
        pending = null;
        return;
      }
      if (frameBusy && h.phase + '|' + h.mode === shownPhase) {
        pending = h;
        return;
      }
      pending = null;
      draw(h);
      if (!frameBusy) {
        frameBusy = true;
        hudFrame.wait(onFrame);
      }
    },
    /** A state from elsewhere (the first read) is on screen. */
    shown(h: HudState) {
      shownKey = hudViewKey(h);
      shownPhase = h.phase + '|' + h.mode;
    },
  };
}

export default function HudView() {
  // The state on screen. A React render always draws the newest (live readings written
  // between renders included); `setDrawn` only asks for one.
  const latest = useRef<HudState>(initialHud);
  const [, setDrawn] = useState(0);
  const stageRef = useRef<HTMLDivElement>(null);
  const hud = latest.current;
  const [themeMode, setThemeMode] = useState<ThemeMode | null>(null);
  const theme = useResolvedTheme(themeMode);
  const hudSeen = useRef(false);
  const themeSeen = useRef(false);

  useEffect(() => {
    let alive = true;
    const root = document.documentElement;
    root.classList.add('hud-root');
    document.body.classList.add('hud-body');
    // Rendered before the listener returns: a live state is on screen with the frame that
    // follows it, not after the scheduler's next turn.
    const draw = (h: HudState) => {
      if (!alive) return;
      const before = latest.current;
      latest.current = h;
      if (hudFrameKey(h) === hudFrameKey(before) && writeLiveReadings(stageRef.current, h)) return;
      flushSync(() => setDrawn((n) => n + 1));
    };
    const pacer = createHudPacer(draw, initialHud);
    const subs = [
      onBackendEvent('kestovane:hud', (h) => {
        if (!alive) return;
        hudSeen.current = true;
        pacer.push(h);
      }),
      onBackendEvent('kestovane:theme', (t) => {
        if (!alive) return;
        themeSeen.current = true;
        setThemeMode(t);
      }),
    ];
    // The first read is slower than live events: it only fills what no event has set yet.
    Promise.all(subs)
      .then(() => (alive ? backendApi.getHudView() : null))
      .then(
        (pair) => {
          if (!alive || !pair) return;
          const [h, t] = pair;
          if (!hudSeen.current) {
            pacer.shown(h);
            latest.current = h;
            setDrawn((n) => n + 1);
          }
          if (!themeSeen.current) setThemeMode(t);
        },
        () => {},
      );
    return () => {
      alive = false;
      root.classList.remove('hud-root');
      document.body.classList.remove('hud-body');
      releaseAll(subs);
    };
  }, []);

  const missing = isMissingPermission(hud);

  const activate = useCallback(async () => {
    if (missing) {
      try {
        await backendApi.openAccessibilitySettings();
      } catch {
        // the back end hides the window whatever happens here
      }
    }
    try {
      await backendApi.dismissHud();
    } catch {
      // as above
    }
  }, [missing]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape' || e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar') {
      e.preventDefault();
      void activate();
    }
  };

  const colours = hudColours(hud, theme);
  const label = missing ? '缺少辅助功能权限，点击前往系统设置授权' : '语音状态悬浮条，点击收起';
  const tooltip = missing ? '点击前往系统设置授予辅助功能权限' : hud.note || '点击收起';

  const capsuleClass = ['hud-capsule', 'phase-' + hud.phase, hud.mode ? 'mode-' + hud.mode : 'voice'].join(' ');

  let emblem;
  if (hud.phase === 'done') emblem = <Check size={13} color={colours.tone} strokeWidth={2.6} aria-hidden="true" />;
  else if (hud.phase === 'error') emblem = <TriangleAlert size={13} color={colours.warm} strokeWidth={2.4} aria-hidden="true" />;
  else if (hud.mode === 'macro') emblem = <Zap size={13} color={colours.emblem} strokeWidth={2.4} aria-hidden="true" />;
  else emblem = <Mic size={13} color={colours.emblem} strokeWidth={2.4} aria-hidden="true" />;
  const emblemClass = 'hud-emblem' + (hud.phase === 'recording' ? ' breathe' : hud.phase === 'transcribing' ? ' pulse' : '');
  // While recording the emblem breathes with the renders the readings bring anyway (the timer
  // alone changes ten times a second): a CSS animation would add frames of its own.
  const emblemStyle = hud.phase === 'recording' && !reducedMotion() ? { opacity: emblemOpacity() } : undefined;

  let centre;
  switch (hud.phase) {
    case 'recording':
      centre = <WaveMeter values={hud.waveform.slice(-8)} active compact />;
      break;
    case 'transcribing':
      centre = (
        <div className="hud-rail">
          <div className="hud-rail-bar" />
        </div>
      );
      break;
    case 'done':
      centre = <span className="hud-state-text">{doneText(hud)}</span>;
      break;
    case 'error':
      centre = (
        <span className="hud-state-text warm" style={{ color: colours.warm }}>
          {hud.note || '未完成'}
        </span>
      );
      break;
    default:
      centre = <WaveMeter values={hud.waveform.slice(-8)} active={false} compact />;
  }

  return (
    <div
      ref={stageRef}
      className="hud-stage"
      role="button"
      tabIndex={0}
      aria-live="polite"
      aria-label={label}
      title={tooltip}
      data-theme-resolved={theme}
      onClick={() => void activate()}
      onKeyDown={onKeyDown}
    >
      <div className={capsuleClass}>
        <span className="hud-slit" aria-hidden="true" />
        <span className={emblemClass} style={emblemStyle}>
          {emblem}
        </span>
        <div className="hud-center">{centre}</div>
        <span className="hud-timer">{timerText(hud)}</span>
      </div>
    </div>
  );
}
