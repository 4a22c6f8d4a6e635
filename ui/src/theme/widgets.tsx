// Widgets several pages share: a labelled switch row, a radio group of option cards and the level
// meter drawn from the HUD waveform.
import { useId, type ReactNode } from 'react';

export interface SettingToggleProps {
  label: string;
  description?: ReactNode;
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
}

export function SettingToggle({ label, description, checked, onChange, disabled }: SettingToggleProps) {
  const id = useId();
  return (
    <div className="setting-toggle-row">
      <div className="setting-toggle-text">
        <span className="setting-toggle-label" id={id}>
          {label}
        </span>
        {description !== undefined && <span className="setting-toggle-desc">{description}</span>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-labelledby={id}
        className={'switch-track' + (checked ? ' on' : '')}
        disabled={disabled}
        onClick={() => onChange(!checked)}
      >
        <span className="switch-thumb" />
      </button>
    </div>
  );
}

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
  hint?: ReactNode;
  icon?: ReactNode;
}

export interface SegmentGridProps<T extends string> {
  value: T;
  options: SegmentOption<T>[];
  onChange: (value: T) => void;
  columns?: number;
  label?: string;
  disabled?: boolean;
}

export function SegmentGrid<T extends string>({ value, options, onChange, columns = 3, label, disabled }: SegmentGridProps<T>) {
  return (
    <div
      className="segment-grid"
      role="radiogroup"
      aria-label={label}
      style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}
    >
      {options.map((o) => {
        const active = o.value === value;
        return (
          <button
            key={o.value}
            type="button"
            role="radio"
            aria-checked={active}
            className={'segment-card' + (active ? ' active' : '')}
            disabled={disabled}
            onClick={() => onChange(o.value)}
          >
            <span className="segment-label">
              {o.icon}
              {o.label}
            </span>
            {o.hint !== undefined && <span className="segment-hint">{o.hint}</span>}
          </button>
        );
      })}
    </div>
  );
}

export interface WaveBar {
  /** Percent of the meter's height, one decimal. */
  height: string;
  opacity: number;
}

/** The bars of a meter: heights and opacities from the values and the centre-weighted envelope. */
export function waveBars(values: readonly number[], active: boolean, compact: boolean): WaveBar[] {
  const list = values.length > 0 ? values : new Array<number>(32).fill(0);
  const n = list.length;
  return list.map((value, i) => {
    const p = n === 1 ? 0.5 : i / (n - 1);
    const e = 0.42 + 0.58 * Math.sin(p * Math.PI);
    let pct: number;
    let opacity: number;
    if (active) {
      pct = Math.max(12, Math.min(100, value * 100 * e + 10));
      opacity = 0.45 + 0.55 * e;
    } else {
      pct = compact ? 14 + 4 * Math.sin(0.65 * i) : 10 + 5 * Math.sin(0.55 * i);
      opacity = 0.22 + 0.16 * e;
    }
    return { height: pct.toFixed(1) + '%', opacity };
  });
}

export interface WaveMeterProps {
  values: readonly number[];
  active: boolean;
  compact?: boolean;
}

export function WaveMeter({ values, active, compact = false }: WaveMeterProps) {
  const bars = waveBars(values, active, compact);
  return (
    <div className={'wave-meter' + (compact ? ' compact' : '') + (active ? ' active' : ' idle')} aria-hidden="true">
      {bars.map((b, i) => (
        <span key={i} className="wave-bar-unit" style={{ height: b.height, opacity: b.opacity }} />
      ))}
    </div>
  );
}
