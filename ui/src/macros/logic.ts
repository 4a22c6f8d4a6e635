// Rules of the voice macros panel kept apart from the components: step labels, templates, the
// key choices, filters and search, trigger splitting and the key recorder's reading of a key press.
import type { MacroStep, VoiceMacro } from '../theme/types';

export type MacroKind = 'shortcut' | 'app' | 'text';
export type MacroFilter = 'all' | 'custom' | 'builtin' | 'disabled';
export type Modifier = 'cmd' | 'ctrl' | 'alt' | 'shift';

export const modifierOrder: readonly Modifier[] = ['cmd', 'ctrl', 'alt', 'shift'];

export const modifierPills: { value: Modifier; label: string }[] = [
  { value: 'cmd', label: '⌘ Cmd' },
  { value: 'ctrl', label: '⌃ Ctrl' },
  { value: 'alt', label: '⌥ Alt' },
  { value: 'shift', label: '⇧ Shift' },
];

export function isCustomMacro(m: VoiceMacro): boolean {
  return !m.id.startsWith('builtin-');
}

export function isTemplateMacro(m: VoiceMacro): boolean {
  return m.triggers.some((t) => t.includes('{'));
}

const chipModifiers: Record<string, string> = { cmd: '⌘', ctrl: 'Ctrl', alt: '⌥', shift: '⇧' };
const chipKeys: Record<string, string> = {
  space: 'Space',
  enter: '↵',
  return: '↵',
  escape: 'Esc',
  backspace: '⌫',
  tab: '⇥',
  win: 'Win',
};

/** The one-line label of a step. */
export function formatStepChip(step: MacroStep): string {
  switch (step.type) {
    case 'key_combo': {
      const parts = step.modifiers.map((m) => chipModifiers[m] ?? m);
      if (step.key.trim() !== '') parts.push(chipKeys[step.key] ?? step.key.toUpperCase());
      return parts.length > 0 ? parts.join(' + ') : '空按键';
    }
    case 'open_app':
      return '打开应用「' + step.app + '」';
    case 'type_text':
      return '输入「' + step.text + '」';
    case 'delay':
      return '等待 ' + step.ms + 'ms';
  }
}

/** The example address the "text" template types. */
export const templateEmail = 'name@example.com';

/** A new macro of one kind, enabled, with the id "custom-" and the time in milliseconds. */
export function macroFromTemplate(kind: MacroKind, now: number): VoiceMacro {
  const id = 'custom-' + now;
  switch (kind) {
    case 'shortcut':
      return { id, name: '自定义快捷键', enabled: true, triggers: ['发送'], steps: [{ type: 'key_combo', modifiers: ['cmd'], key: 'enter' }] };
    case 'app':
      return { id, name: '打开应用', enabled: true, triggers: ['打开飞书'], steps: [{ type: 'open_app', app: '飞书' }] };
    case 'text':
      return { id, name: '常用短语', enabled: true, triggers: ['输入邮箱'], steps: [{ type: 'type_text', text: templateEmail }] };
  }
}

/** The key selector's choices (value, label) in their order. */
export const keyChoices: readonly { value: string; label: string }[] = [
  ...'cvxzaswtfkpbiunrqmhl'.split('').map((c) => ({ value: c, label: c.toUpperCase() })),
  { value: 'space', label: 'Space (空格)' },
  { value: 'enter', label: 'Enter (回车)' },
  { value: 'tab', label: 'Tab' },
  { value: 'escape', label: 'Escape (Esc)' },
  { value: 'backspace', label: 'Backspace' },
  { value: 'delete', label: 'Delete' },
  { value: 'up', label: '↑ 上' },
  { value: 'down', label: '↓ 下' },
  { value: 'left', label: '← 左' },
  { value: 'right', label: '→ 右' },
  { value: 'home', label: 'Home' },
  { value: 'end', label: 'End' },
  { value: 'pageup', label: 'PageUp' },
  { value: 'pagedown', label: 'PageDown' },
  ...['4', '3', '0'].map((d) => ({ value: d, label: d })),
  { value: '=', label: '= / +' },
  ...['-', '[', ']', '.'].map((k) => ({ value: k, label: k })),
  { value: 'f4', label: 'F4' },
  { value: 'f5', label: 'F5' },
  { value: 'f11', label: 'F11' },
  { value: 'win', label: 'Win / Super' },
];

/** The choices for a step's key: a key outside the list is one more choice holding the key itself. */
export function keyChoicesFor(key: string): readonly { value: string; label: string }[] {
  return keyChoices.some((c) => c.value === key) ? keyChoices : [...keyChoices, { value: key, label: key }];
}

export interface MacroCounts {
  all: number;
  custom: number;
  builtin: number;
}

export function macroCounts(macros: readonly VoiceMacro[]): MacroCounts {
  const custom = macros.filter(isCustomMacro).length;
  return { all: macros.length, custom, builtin: macros.length - custom };
}

/** The macros shown for a filter and a search text (name, triggers and step labels, any case). */
export function shownMacros(macros: readonly VoiceMacro[], filter: MacroFilter, search: string): VoiceMacro[] {
  let list = macros.filter((m) => {
    switch (filter) {
      case 'custom':
        return isCustomMacro(m);
      case 'builtin':
        return !isCustomMacro(m);
      case 'disabled':
        return !m.enabled;
      default:
        return true;
    }
  });
  const q = search.trim().toLowerCase();
  if (q !== '') {
    const has = (text: string) => text.toLowerCase().includes(q);
    list = list.filter((m) => has(m.name) || m.triggers.some(has) || m.steps.some((s) => has(formatStepChip(s))));
  }
  return list;
}

/** The editor's trigger text as triggers: split at , ， 、 ; ；, trimmed, empty parts dropped. */
export function splitTriggers(text: string): string[] {
  return text
    .split(/[,，、;；]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

/** The name a saved macro gets: the trimmed name, else the first trigger, else "未命名指令". */
export function macroName(name: string, triggers: readonly string[]): string {
  return name.trim() || triggers[0] || '未命名指令';
}

/** The list after saving `macro`: a new one goes first, an edited one replaces the entry with its id. */
export function listWithMacro(list: readonly VoiceMacro[], macro: VoiceMacro, isNew: boolean): VoiceMacro[] {
  if (isNew) return [macro, ...list];
  return list.map((m) => (m.id === macro.id ? macro : m));
}

/** An entry of the delay field: max(0, value) in whole milliseconds; unreadable gives 0. */
export function delayEntry(text: string): number {
  const n = text.trim() === '' ? NaN : Number(text);
  return Number.isFinite(n) ? Math.max(0, Math.round(n)) : 0;
}

export type RecordedKey = { kind: 'ignore' } | { kind: 'cancel' } | { kind: 'set'; modifiers: Modifier[]; key: string };

const namedKeys: Record<string, string> = {
  Enter: 'enter',
  ' ': 'space',
  Spacebar: 'space',
  Tab: 'tab',
  Escape: 'escape',
  Backspace: 'backspace',
  Delete: 'delete',
  ArrowUp: 'up',
  ArrowDown: 'down',
  ArrowLeft: 'left',
  ArrowRight: 'right',
  PageUp: 'pageup',
  PageDown: 'pagedown',
  Home: 'home',
  End: 'end',
};

const modifierKeys = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS', 'AltGraph']);

type KeyPress = Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'>;

/** What one key press means to the key recorder. */
export function recordKeyPress(e: KeyPress): RecordedKey {
  const modifiers: Modifier[] = [];
  if (e.metaKey) modifiers.push('cmd');
  if (e.ctrlKey) modifiers.push('ctrl');
  if (e.altKey) modifiers.push('alt');
  if (e.shiftKey) modifiers.push('shift');
  if (e.key === 'Escape' && modifiers.length === 0) return { kind: 'cancel' };
  if (modifierKeys.has(e.key)) return { kind: 'ignore' };
  const key = keyName(e);
  return key === null ? { kind: 'ignore' } : { kind: 'set', modifiers, key };
}

function keyName(e: KeyPress): string | null {
  // Letters and digits by the physical key, so Shift or Option do not change what is recorded.
  const letter = /^Key([A-Z])$/.exec(e.code ?? '');
  if (letter) return letter[1].toLowerCase();
  const digit = /^Digit([0-9])$/.exec(e.code ?? '');
  if (digit) return digit[1];
  if (/^F([1-9]|1[0-2])$/.test(e.key)) return e.key.toLowerCase();
  if (e.code === 'Space') return 'space';
  const named = namedKeys[e.key];
  if (named) return named;
  if ([...e.key].length === 1) return e.key.toLowerCase();
  return null;
}

/** The step list with one step moved up (−1) or down (+1); out-of-range moves change nothing. */
export function moveStep(steps: readonly MacroStep[], index: number, by: -1 | 1): MacroStep[] {
  const to = index + by;
  const next = [...steps];
  if (index < 0 || index >= steps.length || to < 0 || to >= steps.length) return next;
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}

export function toggleModifier(modifiers: readonly string[], m: Modifier): string[] {
  if (modifiers.includes(m)) return modifiers.filter((x) => x !== m);
  // kept in the usual order, so the chip reads the same as a recorded one
  const known: string[] = modifierOrder.filter((x) => x === m || modifiers.includes(x));
  return known.concat(modifiers.filter((x) => !modifierOrder.includes(x as Modifier)));
}
