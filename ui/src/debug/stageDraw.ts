// Drawing of the mouse stage's canvas: the static background layer, contour rings, glows and
// ripples. The geometry is split from the canvas calls so it can be checked on its own.
import type { ResolvedTheme } from '../theme/types';
import { rippleLifeMs, toneRgb, type Ripple } from './stage';

export const maxDpr = 2;
export const minStageSize = 240;
const ringSegments = 96;

export function stageDpr(devicePixelRatio: number): number {
  return Math.min(maxDpr, devicePixelRatio > 0 ? devicePixelRatio : 1);
}

/** The canvas size in CSS pixels: its container's, but at least 240 × 240. */
export function stageSize(w: number, h: number): { w: number; h: number } {
  return { w: Math.max(minStageSize, Math.round(w)), h: Math.max(minStageSize, Math.round(h)) };
}

/** Base radius of contour ring i, as a fraction of the stage scale. */
export const ringRadius = (i: number) => 0.072 + 0.038 * i;

/** Outline of one contour ring around the origin (unrotated, unscaled), closed: 97 points. */
export function ringOutline(r: number, t: number): Float64Array {
  const pts = new Float64Array((ringSegments + 1) * 2);
  for (let k = 0; k <= ringSegments; k++) {
    const f = (k / ringSegments) * Math.PI * 2;
    const rr = r * (1 + 0.095 * Math.sin(3 * f + 0.35 + 1.15 * r + 0.25 * t) + 0.04 * Math.cos(5 * f - 1.15 * r - 0.18 * t));
    pts[2 * k] = rr * Math.cos(f);
    pts[2 * k + 1] = rr * 0.78 * Math.sin(f);
  }
  return pts;
}

/** Opacity and width of ring i at strength s: every fifth ring is a stronger one. */
export function ringStroke(i: number, s: number): { alpha: number; width: number } {
  const base = Math.max(0, 1 - ringRadius(i) / 1.16) * s;
  return i % 5 === 0 ? { alpha: base, width: 1.05 } : { alpha: base * 0.54, width: 0.68 };
}

export function drawContours(
  ctx: CanvasRenderingContext2D,
  cx: number,
  cy: number,
  n: number,
  angle: number,
  rgb: string,
  s: number,
  t: number,
  scale: number,
) {
  if (s <= 0.0025) return;
  ctx.save();
  ctx.translate(cx, cy);
  ctx.rotate(angle);
  ctx.scale(scale, scale);
  for (let i = 0; i < n; i++) {
    const { alpha, width } = ringStroke(i, s);
    if (alpha < 0.002) continue;
    const pts = ringOutline(ringRadius(i), t);
    ctx.beginPath();
    ctx.moveTo(pts[0], pts[1]);
    for (let k = 2; k < pts.length; k += 2) ctx.lineTo(pts[k], pts[k + 1]);
    ctx.strokeStyle = `rgba(${rgb}, ${alpha})`;
    ctx.lineWidth = width / scale;
    ctx.stroke();
  }
  ctx.restore();
}

/** Draws the static layer: the radial wash and 24 contour rings. */
export function drawBackground(ctx: CanvasRenderingContext2D, w: number, h: number, theme: ResolvedTheme, overview: boolean) {
  const k = overview ? 1 : 0.42;
  const cx = (overview ? 0.67 : 0.74) * w;
  const cy = (overview ? 0.45 : 0.5) * h;
  const m = Math.max(w, h);
  ctx.clearRect(0, 0, w, h);
  const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, 0.56 * m);
  if (theme === 'light') {
    g.addColorStop(0, `rgba(255, 255, 255, ${0.58 * k})`);
    g.addColorStop(0.55, `rgba(222, 227, 234, ${0.18 * k})`);
    g.addColorStop(1, 'rgba(222, 227, 234, 0)');
  } else {
    g.addColorStop(0, `rgba(112, 146, 132, ${0.085 * k})`);
    g.addColorStop(0.5, `rgba(34, 44, 40, ${0.038 * k})`);
    g.addColorStop(1, 'rgba(34, 44, 40, 0)');
  }
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, w, h);
  const light = theme === 'light';
  drawContours(ctx, cx, cy, 24, -0.36, light ? '44, 52, 62' : '148, 168, 160', (light ? 0.085 : 0.078) * k, 0, 0.94 * m);
}

/**
 * Glows are drawn from sprites: the gradient rendered once at full strength and half resolution,
 * then copied at the glow's opacity. Scaling every stop by one opacity is the same picture, and a
 * copy costs far less than evaluating a large gradient in software every frame.
 */
export class GlowSprites {
  private cache = new Map<string, HTMLCanvasElement>();

  get(rgb: string, radius: number): HTMLCanvasElement | null {
    const r = Math.max(1, Math.round(radius / 2));
    const key = `${rgb}|${r}`;
    let sprite = this.cache.get(key);
    if (sprite) return sprite;
    sprite = document.createElement('canvas');
    sprite.width = sprite.height = 2 * r;
    const c = sprite.getContext('2d');
    if (!c) return null;
    const g = c.createRadialGradient(r, r, 0, r, r, r);
    g.addColorStop(0, `rgba(${rgb}, 1)`);
    g.addColorStop(0.42, `rgba(${rgb}, 0.36)`);
    g.addColorStop(1, `rgba(${rgb}, 0)`);
    c.fillStyle = g;
    c.fillRect(0, 0, 2 * r, 2 * r);
    this.cache.set(key, sprite);
    return sprite;
  }

  /** Forgets every sprite and frees its pixels at once. */
  clear() {
    for (const sprite of this.cache.values()) sprite.width = sprite.height = 0;
    this.cache.clear();
  }
}

export function drawGlow(ctx: CanvasRenderingContext2D, sprites: GlowSprites, x: number, y: number, radius: number, rgb: string, alpha: number) {
  if (alpha <= 0) return;
  const sprite = sprites.get(rgb, radius);
  if (!sprite) return;
  ctx.globalAlpha = Math.min(1, alpha);
  ctx.drawImage(sprite, x - radius, y - radius, radius * 2, radius * 2);
  ctx.globalAlpha = 1;
}

/** A ripple at age `ms`: its radius in px and opacity, or null once it has run out. */
export function rippleAt(ms: number, m: number, theme: ResolvedTheme, g: number): { radius: number; alpha: number } | null {
  const p = Math.max(0, ms) / rippleLifeMs;
  if (p >= 1) return null;
  return { radius: 30 + (1 - (1 - p) ** 3) * 0.42 * m, alpha: (1 - p) * (theme === 'light' ? 0.24 : 0.3) * g };
}

export function drawRipple(ctx: CanvasRenderingContext2D, r: Ripple, now: number, w: number, h: number, theme: ResolvedTheme, g: number): boolean {
  const at = rippleAt(now - r.born, Math.max(w, h), theme, g);
  if (!at) return false;
  ctx.beginPath();
  ctx.arc(r.nx * w, r.ny * h, at.radius, 0, Math.PI * 2);
  ctx.strokeStyle = `rgba(${toneRgb[r.tone][theme]}, ${at.alpha})`;
  ctx.lineWidth = 1.15;
  ctx.stroke();
  return true;
}

/** Moves a channel intensity one frame toward its target (faster up than down). */
export function stepIntensity(v: number, on: boolean): number {
  if (on) {
    const next = v + (1 - v) * 0.24;
    return 1 - next < 0.005 ? 1 : next;
  }
  const next = v - v * 0.12;
  return next < 0.005 ? 0 : next;
}

/** One frame of the dial's spin: the turned angle, the decayed velocity and the sweep opacity. */
export function stepDial(angle: number, velocity: number): { angle: number; velocity: number; sweep: number } {
  const turned = angle + velocity;
  const v = velocity * 0.9;
  if (Math.abs(v) > 0.04) return { angle: turned % 360, velocity: v, sweep: Math.min(0.92, 0.14 * Math.abs(v)) };
  return { angle: turned % 360, velocity: 0, sweep: 0 };
}
