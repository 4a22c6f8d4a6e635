import { describe, expect, it } from 'vitest';
import {
  delayEntry,
  formatStepChip,
  isCustomMacro,
  isTemplateMacro,
  keyChoices,
  keyChoicesFor,
  listWithMacro,
  macroCounts,
  macroFromTemplate,
  macroName,
  moveStep,
  recordKeyPress,
  shownMacros,
  splitTriggers,
  toggleModifier,
} from '../../src/macros/logic';
import type { MacroStep, VoiceMacro } from '../../src/theme/types';

const combo = (modifiers: string[], key: string): MacroStep => ({ type: 'key_combo', modifiers, key });

describe('formatStepChip', () => {
  it.each<[MacroStep, string]>([
    [combo(['cmd'], 'enter'), '⌘ + ↵'],
    [combo(['cmd', 'shift'], 'return'), '⌘ + ⇧ + ↵'],
    [combo(['ctrl', 'alt'], 'delete'), 'Ctrl + ⌥ + DELETE'],
    [combo(['ctrl'], 'c'), 'Ctrl + C'],
    [combo([], 'space'), 'Space'],
    [combo([], 'escape'), 'Esc'],
    [combo(['shift'], 'backspace'), '⇧ + ⌫'],
    [combo([], 'tab'), '⇥'],
    [combo(['win'], 'win'), 'win + Win'],
    [combo(['alt'], 'f4'), '⌥ + F4'],
    [combo(['cmd'], '  '), '⌘'],
    [combo([], ''), '空按键'],
    [{ type: 'open_app', app: '飞书' }, '打开应用「飞书」'],
    [{ type: 'type_text', text: 'name@example.com' }, '输入「name@example.com」'],
    [{ type: 'delay', ms: 220 }, '等待 220ms'],
  ])('%j → %s', (step, chip) => expect(formatStepChip(step)).toBe(chip));
});

describe('triggers and names', () => {
  it.each([
    ['复制，拷贝', ['复制', '拷贝']],
    ['发送、发出去；寄出', ['发送', '发出去', '寄出']],
    [' a , b ;c;；、 ', ['a', 'b', 'c']],
    ['打开{app}', ['打开{app}']],
    ['，、；', []],
    ['', []],
  ])('%j splits into %j', (text, triggers) => expect(splitTriggers(text)).toEqual(triggers));

  it('names a macro by its trimmed name, else its first trigger, else "未命名指令"', () => {
    expect(macroName('  发送消息 ', ['发送'])).toBe('发送消息');
    expect(macroName('   ', ['打开飞书', '飞书'])).toBe('打开飞书');
    expect(macroName('', [])).toBe('未命名指令');
  });
});

const m = (id: string, over: Partial<VoiceMacro> = {}): VoiceMacro => ({ id, name: id, enabled: true, triggers: [id], steps: [], ...over });

describe('the list', () => {
  const list = [
    m('builtin-copy', { name: '复制', triggers: ['复制', '拷贝'], steps: [combo(['ctrl'], 'c')] }),
    m('builtin-send', { name: '发送', triggers: ['发送'], steps: [combo(['cmd'], 'enter')] }),
    m('custom-1', { name: '全选删除', triggers: ['全选删除'], steps: [combo(['cmd'], 'a'), combo([], 'backspace')], enabled: false }),
    m('custom-2', { name: '打开任意应用', triggers: ['打开{app}'], steps: [{ type: 'open_app', app: '{app}' }] }),
    m('builtin-mail', { name: '邮箱', triggers: ['输入邮箱'], steps: [{ type: 'type_text', text: 'Name@Example.com' }] }),
  ];

  it('tells custom from built-in and templates by a "{" in a trigger', () => {
    expect(list.map(isCustomMacro)).toEqual([false, false, true, true, false]);
    expect(list.map(isTemplateMacro)).toEqual([false, false, false, true, false]);
    expect(macroCounts(list)).toEqual({ all: 5, custom: 2, builtin: 3 });
  });

  it.each<[string, Parameters<typeof shownMacros>[1], string, string[]]>([
    ['all', 'all', '', ['builtin-copy', 'builtin-send', 'custom-1', 'custom-2', 'builtin-mail']],
    ['custom', 'custom', '', ['custom-1', 'custom-2']],
    ['built-in', 'builtin', '', ['builtin-copy', 'builtin-send', 'builtin-mail']],
    ['disabled', 'disabled', '', ['custom-1']],
    ['"⌘" finds every cmd combination', 'all', '⌘', ['builtin-send', 'custom-1']],
    ['a trigger', 'all', '拷贝', ['builtin-copy']],
    ['a key chip in any case', 'all', 'ctrl + c', ['builtin-copy']],
    ['a typed text in any case', 'all', ' name@example ', ['builtin-mail']],
    ['an app step', 'all', '打开应用「', ['custom-2']],
    ['search within a filter', 'builtin', '⌘', ['builtin-send']],
    ['nothing', 'all', 'zzz', []],
  ])('%s', (_name, filter, search, ids) => expect(shownMacros(list, filter, search).map((x) => x.id)).toEqual(ids));

  it('puts a new macro first and replaces an edited one in place', () => {
    const added = listWithMacro(list, m('custom-9'), true);
    expect(added.map((x) => x.id)).toEqual(['custom-9', ...list.map((x) => x.id)]);
    const edited = listWithMacro(list, { ...list[1], name: '发出' }, false);
    expect(edited.map((x) => x.name)).toEqual(['复制', '发出', '全选删除', '打开任意应用', '邮箱']);
  });
});

describe('templates and editor values', () => {
  it('makes enabled macros with a "custom-" time id', () => {
    expect(macroFromTemplate('shortcut', 1765000000000)).toEqual({
      id: 'custom-1765000000000',
      name: '自定义快捷键',
      enabled: true,
      triggers: ['发送'],
      steps: [combo(['cmd'], 'enter')],
    });
    expect(macroFromTemplate('app', 5).steps).toEqual([{ type: 'open_app', app: '飞书' }]);
    expect(macroFromTemplate('text', 5).triggers).toEqual(['输入邮箱']);
  });

  it.each([
    ['220', 220],
    ['-40', 0],
    ['', 0],
    ['x', 0],
    ['12000', 12000],
    ['99.6', 100],
  ])('delay %j stores %d', (text, ms) => expect(delayEntry(text)).toBe(ms));

  it('lists the key choices in order and adds an unknown key as one more', () => {
    expect(keyChoices.slice(0, 3).map((c) => c.label)).toEqual(['C', 'V', 'X']);
    expect(keyChoices.at(-1)).toEqual({ value: 'win', label: 'Win / Super' });
    expect(keyChoices).toHaveLength(20 + 14 + 3 + 5 + 3 + 1);
    expect(keyChoicesFor('enter')).toBe(keyChoices);
    expect(keyChoicesFor('f9').at(-1)).toEqual({ value: 'f9', label: 'f9' });
  });

  it('moves and toggles', () => {
    const steps: MacroStep[] = [{ type: 'delay', ms: 1 }, { type: 'delay', ms: 2 }, { type: 'delay', ms: 3 }];
    expect(moveStep(steps, 0, 1).map((s) => (s as { ms: number }).ms)).toEqual([2, 1, 3]);
    expect(moveStep(steps, 0, -1)).toEqual(steps);
    expect(moveStep(steps, 2, 1)).toEqual(steps);
    expect(toggleModifier(['shift'], 'cmd')).toEqual(['cmd', 'shift']);
    expect(toggleModifier(['cmd', 'shift'], 'cmd')).toEqual(['shift']);
  });
});

describe('the key recorder', () => {
  const press = (init: KeyboardEventInit) => recordKeyPress(new KeyboardEvent('keydown', init));
  it.each<[string, KeyboardEventInit, ReturnType<typeof recordKeyPress>]>([
    ['Ctrl+Shift+K', { key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true }, { kind: 'set', modifiers: ['ctrl', 'shift'], key: 'k' }],
    ['all modifiers in order', { key: 'a', code: 'KeyA', shiftKey: true, altKey: true, metaKey: true, ctrlKey: true }, { kind: 'set', modifiers: ['cmd', 'ctrl', 'alt', 'shift'], key: 'a' }],
    ['a letter by its physical key', { key: 'å', code: 'KeyA', altKey: true }, { kind: 'set', modifiers: ['alt'], key: 'a' }],
    ['a digit with Shift', { key: '!', code: 'Digit1', shiftKey: true }, { kind: 'set', modifiers: ['shift'], key: '1' }],
    ['F5', { key: 'F5', code: 'F5' }, { kind: 'set', modifiers: [], key: 'f5' }],
    ['F12', { key: 'F12', code: 'F12' }, { kind: 'set', modifiers: [], key: 'f12' }],
    ['Enter', { key: 'Enter', code: 'Enter', metaKey: true }, { kind: 'set', modifiers: ['cmd'], key: 'enter' }],
    ['Space', { key: ' ', code: 'Space' }, { kind: 'set', modifiers: [], key: 'space' }],
    ['Tab', { key: 'Tab', code: 'Tab' }, { kind: 'set', modifiers: [], key: 'tab' }],
    ['Escape with a modifier', { key: 'Escape', code: 'Escape', ctrlKey: true }, { kind: 'set', modifiers: ['ctrl'], key: 'escape' }],
    ['Backspace', { key: 'Backspace', code: 'Backspace' }, { kind: 'set', modifiers: [], key: 'backspace' }],
    ['Delete', { key: 'Delete', code: 'Delete' }, { kind: 'set', modifiers: [], key: 'delete' }],
    ['an arrow', { key: 'ArrowLeft', code: 'ArrowLeft', altKey: true }, { kind: 'set', modifiers: ['alt'], key: 'left' }],
    ['PageDown', { key: 'PageDown', code: 'PageDown' }, { kind: 'set', modifiers: [], key: 'pagedown' }],
    ['Home', { key: 'Home', code: 'Home' }, { kind: 'set', modifiers: [], key: 'home' }],
    ['a punctuation key', { key: '=', code: 'Equal', metaKey: true }, { kind: 'set', modifiers: ['cmd'], key: '=' }],
    ['Escape alone cancels', { key: 'Escape', code: 'Escape' }, { kind: 'cancel' }],
    ['Shift alone keeps waiting', { key: 'Shift', code: 'ShiftLeft', shiftKey: true }, { kind: 'ignore' }],
    ['Control alone keeps waiting', { key: 'Control', code: 'ControlLeft', ctrlKey: true }, { kind: 'ignore' }],
    ['Meta alone keeps waiting', { key: 'Meta', code: 'MetaLeft', metaKey: true }, { kind: 'ignore' }],
    ['Alt alone keeps waiting', { key: 'Alt', code: 'AltLeft', altKey: true }, { kind: 'ignore' }],
    ['an unnamed key is ignored', { key: 'CapsLock', code: 'CapsLock' }, { kind: 'ignore' }],
  ])('%s', (_name, init, result) => expect(press(init)).toEqual(result));
});
