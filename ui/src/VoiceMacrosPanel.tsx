// The voice macros view: the list with search and filters, the master switch, the editor with its
// key recorder, trial runs, the two-click delete, the reset to the built-in table and, in debug
// mode, a tester that matches typed text. Every change is written as a whole new `voice_macros`
// list through saveConfig; the panel keeps no copy of the list beyond the open editor.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Check, Keyboard, Pencil, Play, Plus, RotateCcw, Search, Trash2, X } from 'lucide-react';
import type { AppViewProps } from './app/context';
import { backendApi, errorText } from './theme/backend';
import { SettingToggle } from './theme/widgets';
import type { MacroStep, MacroTestResult, VoiceMacro } from './theme/types';
import {
  delayEntry,
  formatStepChip,
  isCustomMacro,
  isTemplateMacro,
  keyChoicesFor,
  listWithMacro,
  macroCounts,
  macroFromTemplate,
  macroName,
  modifierPills,
  moveStep,
  recordKeyPress,
  shownMacros,
  splitTriggers,
  toggleModifier,
  type MacroFilter,
  type MacroKind,
} from './macros/logic';
import './pages-shared.css';
import './macros/macros.css';

/** How long a first click on delete stays armed. */
export const deleteArmMs = 3000;

/**
 * Cards drawn with the view, enough to fill a tall window; the rest of the list follows in
 * steps of as many, one a frame. Styling and laying out the whole built-in list at once took
 * the view's first frame 70 ms and more; the cards below the fold are not seen in that frame.
 */
export const cardsPerFrame = 10;

interface Editing {
  macro: VoiceMacro;
  isNew: boolean;
}

const filters: { value: MacroFilter; label: string }[] = [
  { value: 'all', label: '全部' },
  { value: 'custom', label: '自定义' },
  { value: 'builtin', label: '内置' },
  { value: 'disabled', label: '已停用' },
];

function StepFlow({ steps }: { steps: readonly MacroStep[] }) {
  if (steps.length === 0) return <p className="macro-flow empty">尚未设置动作</p>;
  return (
    <p className="macro-flow" data-testid="step-flow">
      {steps.map((s, i) => (
        <span key={i} className="macro-flow-item">
          {i > 0 && (
            <span className="macro-flow-arrow" aria-hidden="true">
              →
            </span>
          )}
          <span className="chip step-chip">{formatStepChip(s)}</span>
        </span>
      ))}
    </p>
  );
}

/** A number field that keeps what is typed while the stored value follows `store`. */
function DelayField({ label, value, onStore }: { label: string; value: number; onStore: (ms: number) => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      type="number"
      className="text-input macro-delay"
      aria-label={label}
      min={10}
      max={10000}
      step={20}
      value={draft ?? String(value)}
      onFocus={() => setDraft(String(value))}
      onBlur={() => setDraft(null)}
      onChange={(e) => {
        setDraft(e.target.value);
        onStore(delayEntry(e.target.value));
      }}
    />
  );
}

interface StepRowProps {
  step: MacroStep;
  index: number;
  count: number;
  debug: boolean;
  recording: boolean;
  onChange: (step: MacroStep) => void;
  onToggleRecording: () => void;
  onMove: (by: -1 | 1) => void;
  onRemove: () => void;
}

function StepRow({ step, index, count, debug, recording, onChange, onToggleRecording, onMove, onRemove }: StepRowProps) {
  const n = index + 1;
  let controls;
  switch (step.type) {
    case 'key_combo':
      controls = (
        <>
          <button
            type="button"
            className={'btn sm recorder' + (recording ? ' recording' : '')}
            aria-pressed={recording}
            title="点击后直接按下键盘组合键即可录入"
            data-recorder-step={index}
            onClick={onToggleRecording}
          >
            <Keyboard size={13} aria-hidden="true" />
            {recording ? '请按下组合键…' : '按键盘录入'}
          </button>
          <span className="modifier-pills">
            {modifierPills.map((m) => {
              const on = step.modifiers.includes(m.value);
              return (
                <button
                  key={m.value}
                  type="button"
                  className={'modifier-pill' + (on ? ' on' : '')}
                  aria-pressed={on}
                  onClick={() => onChange({ ...step, modifiers: toggleModifier(step.modifiers, m.value) })}
                >
                  {m.label}
                </button>
              );
            })}
          </span>
          <select className="text-input" aria-label={'步骤 ' + n + ' 按键'} value={step.key} onChange={(e) => onChange({ ...step, key: e.target.value })}>
            {keyChoicesFor(step.key).map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
          {debug && (
            <input
              className="text-input macro-key-name"
              aria-label={'步骤 ' + n + ' 按键名称'}
              placeholder="key"
              value={step.key}
              spellCheck={false}
              onChange={(e) => onChange({ ...step, key: e.target.value })}
            />
          )}
        </>
      );
      break;
    case 'open_app':
      controls = (
        <>
          <span className="step-tag">打开应用</span>
          <input
            className="text-input macro-step-text"
            aria-label={'步骤 ' + n + ' 应用名称或路径'}
            placeholder="输入应用名称或路径，例如：微信、VS Code 或 {app}"
            value={step.app}
            onChange={(e) => onChange({ ...step, app: e.target.value })}
          />
        </>
      );
      break;
    case 'type_text':
      controls = (
        <>
          <span className="step-tag">输入文字</span>
          <input
            className="text-input macro-step-text"
            aria-label={'步骤 ' + n + ' 输入文字'}
            placeholder="例如：微信 或 {app}"
            value={step.text}
            onChange={(e) => onChange({ ...step, text: e.target.value })}
          />
        </>
      );
      break;
    case 'delay':
      controls = (
        <>
          <span className="step-tag">等待</span>
          <DelayField label={'步骤 ' + n + ' 等待毫秒'} value={step.ms} onStore={(ms) => onChange({ ...step, ms })} />
          <span className="step-unit">ms</span>
        </>
      );
      break;
  }
  return (
    <li className="step-row" role="group" aria-label={'步骤 ' + n}>
      <span className="step-number mono">{n}</span>
      <div className="step-controls">{controls}</div>
      <div className="step-ops">
        <button type="button" className="btn sm ghost" disabled={index === 0} onClick={() => onMove(-1)}>
          上移
        </button>
        <button type="button" className="btn sm ghost" disabled={index === count - 1} onClick={() => onMove(1)}>
          下移
        </button>
        <button type="button" className="btn sm ghost subtle-danger" onClick={onRemove}>
          移除步骤
        </button>
      </div>
    </li>
  );
}

interface EditorProps {
  macro: VoiceMacro;
  triggerText: string;
  debug: boolean;
  saving: boolean;
  recordingStep: number | null;
  onChange: (macro: VoiceMacro) => void;
  onTriggerText: (text: string) => void;
  onToggleRecording: (index: number) => void;
  onCancel: () => void;
  onSave: () => void;
}

function MacroEditor(p: EditorProps) {
  const { macro } = p;
  const setSteps = (steps: MacroStep[]) => p.onChange({ ...macro, steps });
  const add = (step: MacroStep) => setSteps([...macro.steps, step]);
  return (
    <div className="macro-editor">
      <div className="form-grid">
        <label className="field">
          <span>名称</span>
          <input value={macro.name} placeholder="例如：打开飞书、发送消息" onChange={(e) => p.onChange({ ...macro, name: e.target.value })} />
        </label>
        <label className="field">
          <span>{'语音触发词（多个用逗号分隔，支持 ' + '{app}' + ' 动态词）'}</span>
          <input value={p.triggerText} placeholder="复制，拷贝" onChange={(e) => p.onTriggerText(e.target.value)} />
        </label>
      </div>
      <div className="macro-editor-steps">
        <div className="macro-editor-steps-head">
          <span className="field-label">执行动作</span>
          <div className="macro-add-buttons">
            <button type="button" className="btn sm" onClick={() => add({ type: 'open_app', app: '' })}>
              + 打开应用
            </button>
            <button type="button" className="btn sm" onClick={() => add({ type: 'key_combo', modifiers: ['cmd'], key: 'enter' })}>
              + 快捷键
            </button>
            <button type="button" className="btn sm" onClick={() => add({ type: 'type_text', text: '' })}>
              + 输入文字
            </button>
            <button type="button" className="btn sm" onClick={() => add({ type: 'delay', ms: 220 })}>
              + 等待
            </button>
          </div>
        </div>
        <ol className="step-list">
          {macro.steps.map((s, i) => (
            <StepRow
              key={i}
              step={s}
              index={i}
              count={macro.steps.length}
              debug={p.debug}
              recording={p.recordingStep === i}
              onChange={(step) => setSteps(macro.steps.map((x, j) => (j === i ? step : x)))}
              onToggleRecording={() => p.onToggleRecording(i)}
              onMove={(by) => setSteps(moveStep(macro.steps, i, by))}
              onRemove={() => setSteps(macro.steps.filter((_, j) => j !== i))}
            />
          ))}
        </ol>
      </div>
      <div className="macro-editor-footer">
        <span className="card-hint">{p.debug ? '保存后即可通过 SW2 语音触发' : '保存后按住鼠标操作键说出触发词即可生效'}</span>
        <button type="button" className="btn sm ghost" onClick={p.onCancel}>
          取消
        </button>
        <button type="button" className="btn sm primary" disabled={p.saving} onClick={p.onSave}>
          <Check size={13} aria-hidden="true" />
          {p.saving ? '保存中…' : '保存'}
        </button>
      </div>
    </div>
  );
}

function Tester({ app }: AppViewProps) {
  const [text, setText] = useState('Command+回车');
  const [result, setResult] = useState<MacroTestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const blank = text.trim() === '';

  const test = async (perform: boolean) => {
    if (blank || testing) return;
    setTesting(true);
    try {
      const r = await backendApi.testVoiceMacroUtterance(text.trim(), perform);
      if (alive.current) setResult(r);
      if (perform) app.notify(r.executed ? 'ok' : 'warm', r.message);
    } catch (e) {
      app.notify('warm', '测试失败：' + errorText(e));
    } finally {
      if (alive.current) setTesting(false);
    }
  };

  return (
    <section className="surface-card" aria-label="语音指令匹配测试器（调试工具）">
      <div>
        <h2 className="card-title">语音指令匹配测试器（调试工具）</h2>
        <p className="card-hint">例：Command+回车、全选删除、打开微信</p>
      </div>
      <div className="file-row">
        <input
          className="text-input"
          aria-label="模拟语音文本"
          placeholder="输入模拟语音文本…"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void test(false);
            }
          }}
        />
        <button type="button" className="btn" disabled={testing || blank} onClick={() => void test(false)}>
          测试匹配
        </button>
        <button type="button" className="btn primary" disabled={testing || blank} onClick={() => void test(true)}>
          <Play size={13} aria-hidden="true" />
          匹配并执行
        </button>
      </div>
      {testing && <p className="card-hint">正在测试…</p>}
      {result && (
        <div className={'tester-result ' + (result.matched ? 'good' : 'warm')} data-testid="tester-result">
          <p>{result.message}</p>
          <p className="mono tester-line">
            {'matched=' +
              String(result.matched) +
              ' · executed=' +
              String(result.executed) +
              ' · id=' +
              (result.macro_id ?? 'null') +
              ' · trigger=' +
              (result.matched_trigger ?? 'null') +
              ' · steps=' +
              result.resolved_steps.length}
          </p>
          {result.resolved_steps.length > 0 && (
            <div className="chip-row">
              {result.resolved_steps.map((s, i) => (
                <span key={i} className="chip step-chip">
                  {formatStepChip(s)}
                </span>
              ))}
            </div>
          )}
        </div>
      )}
    </section>
  );
}

interface CardActions {
  toggleEnabled: (m: VoiceMacro) => void;
  trialRun: (m: VoiceMacro) => void;
  toggleEdit: (m: VoiceMacro) => void;
  clickDelete: (m: VoiceMacro) => void;
}

interface MacroCardProps {
  macro: VoiceMacro;
  debug: boolean;
  open: boolean;
  armed: boolean;
  running: boolean;
  /** Stable across renders, so a card is drawn again only when its own props change. */
  actions: CardActions;
  editor: ReactNode;
}

// One card of the list. Memoized: a key typed into an editor, or a search, renders the cards
// whose macro or state changed, not the whole list of built-in macros.
const MacroCard = memo(function MacroCard({ macro: m, debug, open, armed, running, actions, editor }: MacroCardProps) {
  const template = isTemplateMacro(m);
  const name = m.name || '未命名指令';
  return (
    <li className={'surface-card macro-card' + (m.enabled ? '' : ' disabled') + (open ? ' editing' : '')} aria-label={name}>
      <div className="macro-card-head">
        <div className="macro-card-title">
          <h2 className="card-title">{name}</h2>
          {isCustomMacro(m) && <span className="pill accent">自定义</span>}
          {template && <span className="pill warm">动态口令</span>}
          {debug && <span className="pill neutral mono">{m.id + ' · ' + m.steps.length + (m.steps.length === 1 ? ' step' : ' steps')}</span>}
        </div>
        <div className="macro-card-actions">
          <button
            type="button"
            role="switch"
            aria-checked={m.enabled}
            aria-label={'启用或停用「' + name + '」'}
            title="启用或停用"
            className={'switch-track small' + (m.enabled ? ' on' : '')}
            onClick={() => actions.toggleEnabled(m)}
          >
            <span className="switch-thumb" />
          </button>
          <button
            type="button"
            className="btn sm"
            disabled={m.steps.length === 0 || template || running}
            aria-busy={running}
            title={template ? '动态模板请按住操作键说出具体应用名（如「打开微信」）' : '立即试运行'}
            onClick={() => actions.trialRun(m)}
          >
            <Play size={13} aria-hidden="true" /> 试运行
          </button>
          <button type="button" className="btn sm" aria-expanded={open} onClick={() => actions.toggleEdit(m)}>
            <Pencil size={13} aria-hidden="true" />
            {open ? '收起' : '编辑'}
          </button>
          <button
            type="button"
            className={'btn sm subtle-danger' + (armed ? ' armed' : '')}
            title={armed ? '再次点击确认删除' : '删除'}
            onClick={() => actions.clickDelete(m)}
          >
            <Trash2 size={13} aria-hidden="true" />
            {armed ? '确认删除' : '删除'}
          </button>
        </div>
      </div>
      <div className="chip-row">
        {m.triggers.map((t, i) => (
          <span key={i} className="chip">
            「{t}」
          </span>
        ))}
      </div>
      <StepFlow steps={m.steps} />
      {editor}
    </li>
  );
});

export default function VoiceMacrosPanel({ app }: AppViewProps) {
  const { snapshot, debugMode, saving } = app;
  const macros = snapshot.config.voice_macros;
  const [editing, setEditing] = useState<Editing | null>(null);
  const [triggerText, setTriggerText] = useState('');
  const [typeBarOpen, setTypeBarOpen] = useState(false);
  const [recordingStep, setRecordingStep] = useState<number | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [filter, setFilter] = useState<MacroFilter>('all');
  const [search, setSearch] = useState('');
  const [running, setRunning] = useState<string | null>(null);
  const [resetting, setResetting] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const editingRef = useRef<Editing | null>(null);
  editingRef.current = editing;

  const stopArmTimer = () => {
    if (armTimer.current !== null) clearTimeout(armTimer.current);
    armTimer.current = null;
  };
  useEffect(() => stopArmTimer, []);

  const closeEditor = useCallback(() => {
    setEditing(null);
    setRecordingStep(null);
  }, []);

  const startNew = (kind: MacroKind) => {
    const macro = macroFromTemplate(kind, Date.now());
    setEditing({ macro, isNew: true });
    setTriggerText(macro.triggers.join('，'));
    setTypeBarOpen(false);
    setRecordingStep(null);
  };

  const toggleEdit = (m: VoiceMacro) => {
    if (editing && !editing.isNew && editing.macro.id === m.id) {
      closeEditor();
      return;
    }
    setEditing({ macro: structuredClone(m), isNew: false });
    setTriggerText(m.triggers.join('，'));
    setRecordingStep(null);
  };

  // The key recorder: while a step records, every key press in the window is taken before any
  // other handler; a mouse press anywhere (but on that step's own recorder button) stops it.
  useEffect(() => {
    if (recordingStep === null) return;
    const index = recordingStep;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const r = recordKeyPress(e);
      if (r.kind === 'ignore') return;
      if (r.kind === 'set') {
        setEditing((cur) => {
          if (!cur) return cur;
          const steps = cur.macro.steps.map((s, i) => (i === index && s.type === 'key_combo' ? { ...s, modifiers: r.modifiers, key: r.key } : s));
          return { ...cur, macro: { ...cur.macro, steps } };
        });
      }
      setRecordingStep(null);
    };
    const onMouse = (e: MouseEvent) => {
      const t = e.target as Element | null;
      if (t && typeof t.closest === 'function' && t.closest('[data-recorder-step="' + index + '"]')) return;
      setRecordingStep(null);
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onMouse, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onMouse, true);
    };
  }, [recordingStep]);

  const saveEditor = () => {
    if (!editing) return;
    const triggers = splitTriggers(triggerText);
    if (triggers.length === 0) {
      app.notify('warm', '请至少填写一个语音触发词');
      return;
    }
    setRecordingStep(null);
    const name = macroName(editing.macro.name, triggers);
    const macro: VoiceMacro = { ...editing.macro, name, triggers };
    const list = listWithMacro(macros, macro, editing.isNew);
    const okText = (editing.isNew ? '已添加「' : '已保存「') + name + '」';
    // closes when the save settles, also after a failure (App reports that one itself), unless
    // another macro was opened meanwhile
    void app.saveConfig({ voice_macros: list }, okText).finally(() => {
      const cur = editingRef.current;
      if (cur && cur.macro.id === macro.id && cur.isNew === editing.isNew) closeEditor();
    });
  };

  const toggleEnabled = (m: VoiceMacro) =>
    void app.saveConfig({ voice_macros: macros.map((x) => (x.id === m.id ? { ...x, enabled: !x.enabled } : x)) });

  const trialRun = async (m: VoiceMacro) => {
    setRunning(m.id);
    try {
      app.notify('ok', await backendApi.executeVoiceMacro(m.id));
    } catch (e) {
      app.notify('warm', '执行失败：' + errorText(e));
    } finally {
      if (alive.current) setRunning((cur) => (cur === m.id ? null : cur));
    }
  };

  const reset = async () => {
    setResetting(true);
    try {
      await app.resetDefaultMacros();
    } finally {
      if (alive.current) setResetting(false);
    }
  };

  const clickDelete = (m: VoiceMacro) => {
    stopArmTimer();
    if (armed !== m.id) {
      setArmed(m.id);
      armTimer.current = setTimeout(() => {
        armTimer.current = null;
        setArmed(null);
      }, deleteArmMs);
      return;
    }
    setArmed(null);
    if (editing && editing.macro.id === m.id) closeEditor();
    void app.saveConfig({ voice_macros: macros.filter((x) => x.id !== m.id) }, '已删除指令');
  };

  // The cards' handlers change with every render (they read the current list and state); the
  // cards get one stable object that calls the latest of them.
  const latest = useRef<CardActions | null>(null);
  latest.current = { toggleEnabled, trialRun: (m) => void trialRun(m), toggleEdit, clickDelete };
  const cardActions = useMemo<CardActions>(
    () => ({
      toggleEnabled: (m) => latest.current?.toggleEnabled(m),
      trialRun: (m) => latest.current?.trialRun(m),
      toggleEdit: (m) => latest.current?.toggleEdit(m),
      clickDelete: (m) => latest.current?.clickDelete(m),
    }),
    [],
  );

  const counts = macroCounts(macros);
  const shown = shownMacros(macros, filter, search);

  const [drawn, setDrawn] = useState(cardsPerFrame);
  const more = drawn < shown.length;
  useEffect(() => {
    if (!more) return;
    const frame = requestAnimationFrame(() => setDrawn((n) => n + cardsPerFrame));
    return () => cancelAnimationFrame(frame);
  }, [more, drawn]);

  const editorFor = (e: Editing) => (
    <MacroEditor
      macro={e.macro}
      triggerText={triggerText}
      debug={debugMode}
      saving={saving}
      recordingStep={recordingStep}
      onChange={(macro) => setEditing((cur) => (cur ? { ...cur, macro } : cur))}
      onTriggerText={setTriggerText}
      onToggleRecording={(i) => setRecordingStep((cur) => (cur === i ? null : i))}
      onCancel={closeEditor}
      onSave={saveEditor}
    />
  );

  return (
    <>
      <header className="macros-header">
        <div className="macros-header-text">
          {debugMode && <p className="kicker">SW2 VOICE MACROS</p>}
          <h1 className="view-title">{debugMode ? 'SW2 语音宏与自定义' : '语音指令'}</h1>
          {debugMode ? (
            <p className="card-hint">
              {'按住 '}
              <code>SW2</code>
              {' 可直接说出组合键（如'}
              {' '}
              <code>Command+回车</code>
              {'）、连读指令或下方自定义宏。'}
            </p>
          ) : (
            <p className="card-hint">按住鼠标操作键说出指令即可执行对应操作，也支持直接说出组合键（如「Command+回车」）。</p>
          )}
        </div>
        <div className="macros-header-actions">
          <button type="button" className="btn" title="恢复默认内置指令" disabled={resetting} aria-busy={resetting} onClick={() => void reset()}>
            <RotateCcw size={14} aria-hidden="true" /> 恢复默认
          </button>
          <button type="button" className="btn primary" aria-expanded={typeBarOpen} onClick={() => setTypeBarOpen((o) => !o)}>
            <Plus size={14} aria-hidden="true" /> 新建指令
          </button>
        </div>
      </header>

      <section className="surface-card">
        <SettingToggle
          label={debugMode ? '启用 SW2 语音宏' : '启用语音指令'}
          description="开启后，按住鼠标操作键说出口令即可自动执行快捷键、打开应用或输入常用短语"
          checked={snapshot.config.voice_macros_enabled}
          onChange={(next) => void app.saveConfig({ voice_macros_enabled: next })}
        />
        {typeBarOpen && (
          <div className="type-bar" role="group" aria-label="选择指令类型">
            <span className="field-label">选择指令类型：</span>
            <button type="button" className="btn sm" onClick={() => startNew('shortcut')}>
              <Keyboard size={13} aria-hidden="true" /> 快捷键组合
            </button>
            <button type="button" className="btn sm" onClick={() => startNew('app')}>
              <Play size={13} aria-hidden="true" /> 打开应用
            </button>
            <button type="button" className="btn sm" onClick={() => startNew('text')}>
              <Pencil size={13} aria-hidden="true" /> 快捷短语
            </button>
          </div>
        )}
      </section>

      {debugMode && <Tester app={app} />}

      {editing?.isNew && (
        <section className="surface-card macro-card editing" aria-label="新建语音指令">
          <div className="card-head">
            <h2 className="card-title">新建语音指令</h2>
            <span className="pill accent">新建</span>
          </div>
          {editorFor(editing)}
        </section>
      )}

      <div className="macros-toolbar">
        <div className="macro-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            aria-label="搜索指令"
            placeholder={'搜索 ' + macros.length + ' 条指令的名称、口令或快捷键…'}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search !== '' && (
            <button type="button" className="btn sm ghost icon-only" aria-label="清空搜索" onClick={() => setSearch('')}>
              <X size={13} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className="macro-filters" role="group" aria-label="筛选指令">
          {filters.map((f) => (
            <button
              key={f.value}
              type="button"
              className={'filter-pill' + (filter === f.value ? ' active' : '')}
              aria-pressed={filter === f.value}
              onClick={() => setFilter(f.value)}
            >
              {f.value === 'disabled' ? f.label : f.label + ' (' + counts[f.value] + ')'}
            </button>
          ))}
        </div>
      </div>

      {shown.length === 0 ? (
        <section className="surface-card macros-empty">
          {filter === 'custom' ? (
            <>
              <h2 className="card-title">还没有自定义指令</h2>
              <p className="card-hint">点击「新建指令」，可以录入任意快捷键或快捷短语。</p>
              <button type="button" className="btn primary" onClick={() => startNew('shortcut')}>
                <Plus size={14} aria-hidden="true" /> 新建指令
              </button>
            </>
          ) : (
            <>
              <h2 className="card-title">没有找到匹配的指令</h2>
              <p className="card-hint">换个关键词或切换筛选看看。</p>
            </>
          )}
        </section>
      ) : (
        <ul className="macro-list" aria-label="语音指令列表">
          {shown.slice(0, drawn).map((m) => {
            const isOpen = editing !== null && !editing.isNew && editing.macro.id === m.id;
            return (
              <MacroCard
                key={m.id}
                macro={m}
                debug={debugMode}
                open={isOpen}
                armed={armed === m.id}
                running={running === m.id}
                actions={cardActions}
                editor={isOpen && editing ? editorFor(editing) : null}
              />
            );
          })}
        </ul>
      )}
    </>
  );
}
