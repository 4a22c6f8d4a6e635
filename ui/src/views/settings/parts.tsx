// Small pieces the settings tabs share: a labelled field that keeps what is being typed while the
// stored value follows its rule, a progress bar, a save bar and a read-only row.
import { useCallback, useState, type ReactNode } from 'react';
import type { AppContext } from '../../app/context';
import { afterEditSetSaved, editSetPatch, type EditSet } from './logic';

export interface EditFieldProps {
  label: string;
  /** The edited value as the field shows it when it is not being typed in. */
  value: string;
  /** Called with the raw text of every change; the caller stores it by its rule. */
  onEdit: (text: string) => void;
  type?: 'text' | 'number' | 'password' | 'url';
  placeholder?: string;
  min?: number;
  max?: number;
  step?: number;
  full?: boolean;
  disabled?: boolean;
}

/**
 * A field whose stored value may differ from the typed text ("0" threads stores 1, a blank path
 * stores null): while it has the focus it shows what was typed, afterwards the stored value.
 */
export function EditField({ label, value, onEdit, type = 'text', placeholder, min, max, step, full, disabled }: EditFieldProps) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <label className={'field' + (full ? ' full' : '')}>
      <span>{label}</span>
      <input
        type={type}
        value={draft ?? value}
        placeholder={placeholder}
        min={min}
        max={max}
        step={step}
        disabled={disabled}
        spellCheck={false}
        autoComplete="off"
        onFocus={() => setDraft(value)}
        onBlur={() => setDraft(null)}
        onChange={(e) => {
          setDraft(e.target.value);
          onEdit(e.target.value);
        }}
      />
    </label>
  );
}

export function ProgressBar({ percent, caption, label }: { percent: number; caption?: ReactNode; label: string }) {
  const pct = Math.max(0, Math.min(100, Math.round(percent)));
  return (
    <div className="settings-progress">
      <div className="progress-rail" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div className="progress-fill" style={{ width: pct + '%' }} />
      </div>
      <div className="settings-progress-caption">
        <span>{caption}</span>
        <span className="mono">{pct}%</span>
      </div>
    </div>
  );
}

export function SaveBar({ text, children }: { text: string; children: ReactNode }) {
  return (
    <div className="save-bar" role="region" aria-label={text}>
      <span className="save-bar-text">{text}</span>
      {children}
    </div>
  );
}

export function ReadRow({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="read-row">
      <span className="read-row-label">{label}</span>
      <span className="kv-value path-text">{value}</span>
    </div>
  );
}

/** Saves one edit set and empties it afterwards unless it was edited again meanwhile. */
export function useEditSetSave(app: AppContext) {
  return useCallback(
    (set: EditSet, okText: string) => {
      const sent = app.pendingEdits[set];
      void app.saveConfig(editSetPatch(app.pendingEdits, set), okText).then((ok) => {
        if (ok) app.setPendingEdits((prev) => afterEditSetSaved(prev, set, sent));
      });
    },
    [app],
  );
}
