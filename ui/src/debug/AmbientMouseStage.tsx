// The animated backdrop of debug mode: canvas glow fields behind a vector top view of the mouse.
// Frames are requested only while something moves and the window is visible; any change of
// input, theme or visibility starts the loop again, so an idle or hidden stage costs nothing, and
// a hidden one holds no pixels either.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ResolvedTheme } from '../theme/types';
import { channels, toneRgb } from './stage';
import {
  drawBackground,
  drawContours,
  drawGlow,
  GlowSprites,
  drawRipple,
  stageDpr,
  stageSize,
  stepDial,
  stepIntensity,
} from './stageDraw';
import { MouseArt, type DialHandle } from './MouseArt';
import type { MouseStageChannels } from './useMouseStageChannels';

export interface AmbientMouseStageProps {
  stage: MouseStageChannels;
  theme: ResolvedTheme;
  /** Full strength on the overview, weaker behind the other views. */
  overview: boolean;
  debug: boolean;
}

function useReducedMotion(): boolean {
  const query = '(prefers-reduced-motion: reduce)';
  const get = () => typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia(query).matches;
  const [reduced, setReduced] = useState(get);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const mq = window.matchMedia(query);
    const on = () => setReduced(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return reduced;
}

const glowScale = 4;
const dimBlurPx = 2.5;

export function AmbientMouseStage({ stage, theme, overview, debug }: AmbientMouseStageProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const dialRef = useRef<DialHandle | null>(null);
  const reduced = useReducedMotion();
  const props = useRef({ stage, theme, overview, reduced });
  props.current = { stage, theme, overview, reduced };

  const loop = useRef({
    raf: 0,
    w: 0,
    h: 0,
    dpr: 1,
    ctx: null as CanvasRenderingContext2D | null,
    bg: null as HTMLCanvasElement | null,
    bgKey: '',
    sprites: new GlowSprites(),
    glow: null as HTMLCanvasElement | null,
    intensity: new Float64Array(channels.length),
    dialAngle: 0,
    dialVelocity: 0,
    scrollSum: stage.scrollSum,
  });

  const frame = useCallback((ts: number) => {
    const L = loop.current;
    L.raf = 0;
    const { stage: s, theme: th, overview: ov, reduced: rm } = props.current;
    const ctx = L.ctx;
    if (!ctx) return;
    const { w, h, dpr } = L;
    const m = Math.max(w, h);
    const g = ov ? 1 : 0.34;
    const t = rm ? 0 : ts / 1000;
    const light = th === 'light';
    let moving = false;

    const key = `${w}x${h}@${dpr}:${th}:${ov}`;
    if (!L.bg || L.bgKey !== key) {
      L.bg = L.bg ?? document.createElement('canvas');
      L.bg.width = Math.round(w * dpr);
      L.bg.height = Math.round(h * dpr);
      const bctx = L.bg.getContext('2d');
      if (bctx) {
        bctx.setTransform(dpr, 0, 0, dpr, 0, 0);
        drawBackground(bctx, w, h, th, ov);
      }
      L.bgKey = key;
      L.sprites.clear();
    }
    // "copy" replaces every pixel with the static layer, so no separate clearing pass is needed
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalCompositeOperation = 'copy';
    ctx.drawImage(L.bg, 0, 0);
    ctx.globalCompositeOperation = 'source-over';
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);

    // Glows are soft: they are drawn into a quarter-resolution layer, which is then scaled up
    // once over the background, before the rings.
    const gw = Math.max(1, Math.round(w / glowScale));
    const gh = Math.max(1, Math.round(h / glowScale));
    L.glow = L.glow ?? document.createElement('canvas');
    if (L.glow.width !== gw || L.glow.height !== gh) {
      L.glow.width = gw;
      L.glow.height = gh;
    }
    const gctx = L.glow.getContext('2d');
    gctx?.setTransform(1, 0, 0, 1, 0, 0);
    gctx?.clearRect(0, 0, gw, gh);
    gctx?.setTransform(1 / glowScale, 0, 0, 1 / glowScale, 0, 0);
    let glowing = false;
    const rings: (() => void)[] = [];

    const active = new Set(s.active);
    channels.forEach((c, i) => {
      const on = active.has(c.id) || (c.id === 'sw1' && s.status === 'recording');
      const before = L.intensity[i];
      const v = stepIntensity(before, on);
      L.intensity[i] = v;
      if (v !== before || (v > 0 && !rm)) moving = true;
      if (v <= 0) return;
      const rgb = toneRgb[c.tone][th];
      const sw1 = c.id === 'sw1';
      let alpha = (light ? 0.14 : 0.19) * v * g;
      if (sw1) alpha *= 1 + Math.min(0.45, 0.55 * s.audioLevel);
      if (gctx) drawGlow(gctx, L.sprites, c.nx * w, c.ny * h, (sw1 ? 0.56 : 0.45) * m, rgb, alpha);
      glowing = true;
      rings.push(() =>
        drawContours(ctx, c.nx * w, c.ny * h, 18, c.angle, rgb, (light ? 0.22 : 0.27) * v * g, (sw1 ? 1.45 : 0.45) * t, 0.94 * m),
      );
    });

    // The dial: every new scroll pulse adds to its spin, which then decays frame by frame.
    if (s.scrollSum !== L.scrollSum) {
      L.dialVelocity += 11.5 * (s.scrollSum - L.scrollSum);
      L.scrollSum = s.scrollSum;
    }
    if (L.dialVelocity !== 0) {
      const d = stepDial(L.dialAngle, L.dialVelocity);
      L.dialAngle = d.angle;
      L.dialVelocity = d.velocity;
      dialRef.current?.set(d.angle, d.sweep);
      if (d.velocity !== 0) moving = true;
    }

    if (s.charging) {
      const breathe = rm ? 0.85 : 0.72 + 0.28 * Math.sin(2.2 * t);
      if (gctx) drawGlow(gctx, L.sprites, (ov ? 0.62 : 0.72) * w, 0.74 * h, 0.34 * m, toneRgb.warm[th], 0.14 * breathe * g);
      glowing = true;
      if (!rm) moving = true;
    }
    if (glowing) ctx.drawImage(L.glow, 0, 0, w, h);
    for (const draw of rings) draw();

    const now = performance.now();
    let finished = false;
    for (const r of s.ripples) {
      if (drawRipple(ctx, r, now, w, h, th, g)) moving = true;
      else finished = true;
    }
    if (finished) s.pruneRipples(now);

    // Behind the other views the stage is blurred. Baked into the frame here, not a CSS filter
    // on the backdrop: a filter on that layer is redone on every composite of the window, which
    // without a GPU makes each small change anywhere on the page cost a full-window blur.
    if (!ov) {
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalCompositeOperation = 'copy';
      ctx.filter = `blur(${dimBlurPx * dpr}px)`;
      ctx.drawImage(ctx.canvas, 0, 0);
      ctx.restore();
    }

    if (moving && document.visibilityState === 'visible') L.raf = requestAnimationFrame(frame);
  }, []);

  const kick = useCallback(() => {
    const L = loop.current;
    if (L.raf !== 0 || !L.ctx || document.visibilityState !== 'visible') return;
    L.raf = requestAnimationFrame(frame);
  }, [frame]);

  // Canvas size follows the container (at least 240 × 240, device pixels capped at 2×). While the
  // page is hidden (its window hidden) and once the stage is gone, no canvas keeps
  // its pixels: each is set to 0 × 0, which frees its backing store at once rather than whenever
  // the collector gets to it, and the stage is drawn afresh when it is shown again.
  useEffect(() => {
    const box = boxRef.current;
    const canvas = canvasRef.current;
    if (!box || !canvas) return;
    const L = loop.current;
    L.ctx = canvas.getContext('2d');
    const fit = () => {
      if (document.visibilityState !== 'visible') return;
      const rect = box.getBoundingClientRect();
      const { w, h } = stageSize(rect.width, rect.height);
      const dpr = stageDpr(window.devicePixelRatio || 1);
      if (w === L.w && h === L.h && dpr === L.dpr) return;
      L.w = w;
      L.h = h;
      L.dpr = dpr;
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
      canvas.style.width = w + 'px';
      canvas.style.height = h + 'px';
      kick();
    };
    const release = () => {
      if (L.raf !== 0) cancelAnimationFrame(L.raf);
      L.raf = 0;
      for (const c of [canvas, L.bg, L.glow]) {
        if (c) c.width = c.height = 0;
      }
      L.bg = null;
      L.bgKey = '';
      L.glow = null;
      L.sprites.clear();
      L.w = L.h = 0;
    };
    if (document.visibilityState === 'visible') fit();
    else release();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(fit) : null;
    ro?.observe(box);
    const onVisibility = () => {
      if (document.visibilityState === 'visible') fit();
      else release();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      ro?.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
      release();
      L.ctx = null;
    };
  }, [kick]);

  // Any change of what is drawn starts the loop again.
  const activeKey = stage.active.join(',');
  useEffect(() => {
    kick();
  }, [kick, activeKey, stage.ripples, stage.scrollSum, stage.charging, stage.status, stage.audioLevel, theme, overview, reduced]);

  return (
    <div className="mouse-stage" ref={boxRef}>
      <canvas ref={canvasRef} className="mouse-stage-canvas" />
      <MouseArt stage={stage} theme={theme} debug={debug} dialRef={dialRef} />
    </div>
  );
}
