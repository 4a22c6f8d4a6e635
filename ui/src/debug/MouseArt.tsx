// The vector top view of the mouse (280 × 280 units): shell, buttons, dial, touch disc, side keys,
// tail and status light, lit from the stage's channels. The dial's spin is set from the stage's
// animation loop through `dialRef`, without a render per frame.
import { useImperativeHandle, type Ref } from 'react';
import { useRef } from 'react';
import type { ResolvedTheme } from '../theme/types';
import { artColors, toneRgb, type ChannelId } from './stage';
import type { MouseStageChannels } from './useMouseStageChannels';

export interface DialHandle {
  set(angle: number, sweep: number): void;
}

const dial = { x: 140, y: 74 };
const centre = { x: 140, y: 150 };
const ticks = Array.from({ length: 72 }, (_, i) => i);

const shell =
  'M140 30 C187 30 209 64 211 112 C213 162 207 212 191 236 C177 256 160 262 140 262 ' +
  'C120 262 103 256 89 236 C73 212 67 162 69 112 C71 64 93 30 140 30 Z';

// Side keys and the tail; positions on the shell outline.
const caps: { id: ChannelId | 'tail'; d: string; callout?: { x: number; y: number; text: string } }[] = [
  { id: 'sw1', d: 'M209 86 q6 2 6 10 v16 q0 8 -5 9', callout: { x: 226, y: 104, text: 'SW1' } },
  { id: 'sw2', d: 'M212 134 q6 2 6 10 v16 q0 8 -6 9', callout: { x: 229, y: 156, text: 'SW2' } },
  { id: 'sw3', d: 'M71 86 q-6 2 -6 10 v16 q0 8 5 9', callout: { x: 32, y: 104, text: 'SW3' } },
  { id: 'sw4', d: 'M68 134 q-6 2 -6 10 v16 q0 8 6 9', callout: { x: 29, y: 156, text: 'SW4' } },
  { id: 'tail', d: 'M128 262 h24' },
];

export function MouseArt({ stage, theme, debug, dialRef }: { stage: MouseStageChannels; theme: ResolvedTheme; debug: boolean; dialRef: Ref<DialHandle | null> }) {
  const dialGroup = useRef<SVGGElement>(null);
  const sweep = useRef<SVGPathElement>(null);
  useImperativeHandle(dialRef, () => ({
    set(angle, opacity) {
      dialGroup.current?.setAttribute('transform', `rotate(${angle.toFixed(2)} ${dial.x} ${dial.y})`);
      if (sweep.current) sweep.current.style.opacity = String(opacity);
    },
  }));

  const accent = artColors.accent[theme];
  const warm = artColors.warm[theme];
  const neutral = `rgb(${toneRgb.neutral[theme]})`;
  const held = new Set(stage.active);
  const left = held.has('left');
  const right = held.has('right');
  const anyButton = left || right || held.has('middle');
  const tilt = -13 + (right ? 1.25 : 0) - (left ? 1.25 : 0);
  const f = stage.focus;
  const dialLit = held.has('middle') || f === 'dial';
  const capColor = (id: ChannelId | 'tail'): string | null => {
    if (id === 'tail') return stage.charging || f === 'tail' ? warm : null;
    const lit = held.has(id) || f === id || ((id === 'sw3' || id === 'sw4') && f === 'rocker');
    if (!lit) return null;
    return id === 'sw2' ? warm : id === 'sw1' ? accent : neutral;
  };
  const level = stage.audioLevel;
  const sw1 = held.has('sw1');
  const ringScale = 1 + Math.min(0.42, 0.58 * level);
  const guideScale = 1 + Math.min(0.12, 0.16 * level);
  const s = stage.status;
  const light =
    held.has('sw2') || s === 'connecting' || s === 'ota' ? warm : s === 'connected' || s === 'recording' || stage.recording ? accent : 'var(--text-tertiary)';

  return (
    <svg className="mouse-art" viewBox="0 0 280 280" aria-hidden="true" data-tilt={tilt} data-lit={stage.active.join(' ')}>
      <circle
        cx={centre.x}
        cy={centre.y}
        r={126}
        className="mouse-art-guide"
        stroke={sw1 ? accent : 'currentColor'}
        transform={`translate(${centre.x} ${centre.y}) scale(${sw1 ? guideScale : 1}) translate(${-centre.x} ${-centre.y})`}
      />
      <g transform={`rotate(${tilt} 140 146) translate(0 ${anyButton ? 2.5 : 0})`}>
        <path d={shell} className="mouse-art-shell" />
        {left && <path d="M140 32 C96 32 73 62 71 112 Q104 124 138 124 V32 Z" fill={accent} opacity={0.16} />}
        {right && <path d="M140 32 C184 32 207 62 209 112 Q176 124 142 124 V32 Z" fill={accent} opacity={0.16} />}
        {stage.charging && <ellipse cx={140} cy={246} rx={42} ry={14} fill={warm} opacity={0.18} />}
        <path d="M140 32 V60 M140 88 V122 M72 114 Q140 134 208 114" className="mouse-art-line" />
        <g>
          <circle cx={dial.x} cy={dial.y} r={15} className="mouse-art-dial" stroke={dialLit ? accent : undefined} />
          <g ref={dialGroup}>
            {ticks.map((i) => {
              const a = (i / 72) * Math.PI * 2;
              const major = i % 6 === 0;
              const r0 = major ? 10 : 11.5;
              return (
                <line
                  key={i}
                  x1={dial.x + r0 * Math.cos(a)}
                  y1={dial.y + r0 * Math.sin(a)}
                  x2={dial.x + 13.5 * Math.cos(a)}
                  y2={dial.y + 13.5 * Math.sin(a)}
                  stroke={dialLit ? accent : 'currentColor'}
                  strokeWidth={major ? 1.1 : 0.55}
                  opacity={major ? 0.8 : 0.45}
                />
              );
            })}
            <path ref={sweep} d={`M${dial.x} ${dial.y - 15} A15 15 0 0 1 ${dial.x + 15} ${dial.y}`} stroke={accent} strokeWidth={2.2} fill="none" style={{ opacity: 0 }} />
          </g>
          <circle cx={dial.x} cy={dial.y} r={7} className="mouse-art-dial-core" />
        </g>
        <circle cx={centre.x} cy={160} r={26} className="mouse-art-disc" stroke={held.has('middle') ? accent : undefined} />
        {stage.pointer.active && <circle cx={centre.x + stage.pointer.x * 26} cy={160 + stage.pointer.y * 26} r={3.5} fill={accent} />}
        {sw1 && (
          <g fill="none" stroke={accent}>
            <circle cx={centre.x} cy={160} r={34} strokeWidth={1.2} opacity={0.7} transform={`translate(140 160) scale(${ringScale}) translate(-140 -160)`} />
            <circle cx={centre.x} cy={160} r={44} strokeWidth={0.9} opacity={0.4} transform={`translate(140 160) scale(${ringScale}) translate(-140 -160)`} />
          </g>
        )}
        {caps.map((c) => {
          const color = capColor(c.id);
          return (
            <g key={c.id}>
              <path d={c.d} className="mouse-art-cap" stroke={color ?? undefined} strokeWidth={color ? 3.2 : 2.4} />
              {debug && color && c.callout && (
                <text x={c.callout.x} y={c.callout.y} className="mouse-art-callout" fill={color} textAnchor="middle">
                  {c.callout.text}
                </text>
              )}
            </g>
          );
        })}
        <circle cx={140} cy={232} r={2.6} fill={light} className="mouse-art-light" />
      </g>
    </svg>
  );
}
