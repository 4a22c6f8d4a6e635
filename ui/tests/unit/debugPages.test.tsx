import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import App from '../../src/App';
import HistoryView from '../../src/views/HistoryView';
import LogsView from '../../src/views/LogsView';
import type { AppContext } from '../../src/app/context';
import { makePreviewRecordings, makePreviewSnapshot } from '../../src/theme/preview';
import type { RecordingItem } from '../../src/theme/types';
import { MockBridge, bridgeFailure } from './bridge';

// The views only use a few of the window's operations; the rest stay unset.
function stubApp(over: Partial<AppContext> = {}): AppContext {
  const snapshot = makePreviewSnapshot();
  return {
    snapshot,
    hud: snapshot.hud,
    debugMode: true,
    recordings: makePreviewRecordings(),
    notify: vi.fn(),
    reloadRecordings: vi.fn(),
    replaceSnapshot: vi.fn(),
    ...over,
  } as unknown as AppContext;
}

const flush = () => act(async () => {});
const card = (name: string) => document.querySelector(`[data-name="${name}"]`) as HTMLElement;

afterEach(() => vi.useRealTimers());

describe('history cards', () => {
  it('arm the delete on the first click for 3000 ms and delete on a second click while armed', async () => {
    vi.useFakeTimers();
    const bridge = new MockBridge({ delete_recording: () => null }).install();
    const app = stubApp();
    render(<HistoryView app={app} />);
    const first = within(card('20261216-104215-s15.wav'));
    fireEvent.click(first.getByRole('button', { name: '删除记录' }));
    expect(first.getByRole('button', { name: '确认删除' }).getAttribute('title')).toBe('再次点击确认删除');
    act(() => vi.advanceTimersByTime(3000));
    // the arm ran out: this click arms again and deletes nothing
    fireEvent.click(first.getByRole('button', { name: '删除记录' }));
    await flush();
    expect(bridge.commands('delete_recording')).toHaveLength(0);
    act(() => vi.advanceTimersByTime(2999));
    fireEvent.click(first.getByRole('button', { name: '确认删除' }));
    await flush();
    expect(bridge.commands('delete_recording')).toEqual([{ cmd: 'delete_recording', args: { name: '20261216-104215-s15.wav' } }]);
    expect(app.reloadRecordings).toHaveBeenCalledTimes(1);
    expect(app.notify).toHaveBeenCalledWith('ok', '已删除该条记录');
  });

  it('re-transcribe with and without auto-paste, and not while queued or processing', async () => {
    const bridge = new MockBridge({
      retranscribe_recording: (args) => (args?.autoPaste ? Promise.reject(bridgeFailure('找不到该录音文件')) : null),
    }).install();
    const items = makePreviewRecordings();
    items[1].transcript.status = 'queued';
    const app = stubApp({ recordings: items });
    render(<HistoryView app={app} />);
    const done = within(card(items[0].name));
    fireEvent.click(done.getByRole('button', { name: '重译' }));
    await flush();
    expect(app.notify).toHaveBeenLastCalledWith('ok', '正在重新识别…');
    fireEvent.click(done.getByRole('button', { name: '重译并上屏' }));
    await flush();
    expect(bridge.commands('retranscribe_recording').map((c) => c.args)).toEqual([
      { name: items[0].name, autoPaste: false },
      { name: items[0].name, autoPaste: true },
    ]);
    expect(app.notify).toHaveBeenLastCalledWith('warm', '重新识别失败：找不到该录音文件');

    const queued = within(card(items[1].name));
    expect((queued.getByRole('button', { name: '重译' }) as HTMLButtonElement).disabled).toBe(true);
    expect((queued.getByRole('button', { name: '重译并上屏' }) as HTMLButtonElement).disabled).toBe(true);
    expect(queued.getByText('排队中…')).toBeTruthy();
    // a partial recording offers neither, nor a copy without text
    const partial = within(card(items[2].name));
    expect(partial.queryByRole('button', { name: '重译' })).toBeNull();
    expect(partial.queryByRole('button', { name: /复制/ })).toBeNull();
    expect(partial.getByText('连接中断，录音片段不完整')).toBeTruthy();
  });

  it.each<[string, Partial<RecordingItem>, Partial<RecordingItem['transcript']>, string[], string]>([
    ['delegated', {}, { status: 'delegated', text: '' }, ['已送至微信输入法'], '暂无文字结果'],
    ['silent', {}, { status: 'empty', text: '' }, ['静音'], '暂无文字结果'],
    ['failed with an error', {}, { status: 'failed', text: '', error: '识别服务超时' }, ['转写失败'], '识别服务超时'],
    ['processing', {}, { status: 'processing' }, ['转写中…'], '明天上午十点开会'],
    ['partial without error', { complete: false }, { status: 'not_started', text: '' }, ['片段不完整'], '连接中断或丢帧，未提交转写'],
  ])('a %s recording shows its pills and body', (_name, rec, transcript, pills, body) => {
    new MockBridge().install();
    const item = makePreviewRecordings()[0];
    Object.assign(item, rec);
    Object.assign(item.transcript, transcript);
    render(<HistoryView app={stubApp({ recordings: [item] })} />);
    const c = within(card(item.name));
    expect(c.getAllByText(/./, { selector: '.pill' }).map((e) => e.textContent)).toEqual(pills);
    expect(c.getByText(body, { selector: '.transcript-body' })).toBeTruthy();
    expect(c.getByText('status=' + item.transcript.status)).toBeTruthy();
  });

  it('shows "已复制" for 1600 ms after a copy, and the copy failure', async () => {
    vi.useFakeTimers();
    let fail = false;
    new MockBridge({ copy_text: () => (fail ? Promise.reject(bridgeFailure('剪贴板不可用')) : null) }).install();
    const app = stubApp();
    render(<HistoryView app={app} />);
    const c = within(card('20261216-104215-s15.wav'));
    fireEvent.click(c.getByRole('button', { name: '复制' }));
    await flush();
    expect(c.getByRole('button', { name: '已复制' })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1599));
    expect(c.getByRole('button', { name: '已复制' })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(c.getByRole('button', { name: '复制' })).toBeTruthy();
    fail = true;
    fireEvent.click(c.getByRole('button', { name: '复制' }));
    await flush();
    expect(app.notify).toHaveBeenCalledWith('warm', '复制失败：剪贴板不可用');
  });

  it('renders back-end text as text, never as markup', () => {
    new MockBridge().install();
    const item = makePreviewRecordings()[0];
    item.transcript.text = '<img src=x onerror="alert(1)">';
    render(<HistoryView app={stubApp({ recordings: [item] })} />);
    expect(screen.getByText('<img src=x onerror="alert(1)">')).toBeTruthy();
    expect(document.querySelector('.recording-card img')).toBeNull();
  });
});

describe('logs view', () => {
  it('clears through the back end and puts the returned snapshot in place', async () => {
    const cleared = makePreviewSnapshot();
    cleared.logs = [{ time: '10:00:00.000', level: 'info', message: '运行日志已清空' }];
    new MockBridge({ clear_logs: () => cleared }).install();
    const app = stubApp();
    render(<LogsView app={app} />);
    fireEvent.click(screen.getByRole('button', { name: '清空' }));
    await flush();
    expect(app.replaceSnapshot).toHaveBeenCalledWith(cleared);
    expect(app.notify).toHaveBeenCalledWith('ok', '运行日志已清空');
  });

  it('copies the shown entries and reports a failed clear', async () => {
    const snapshot = makePreviewSnapshot();
    snapshot.logs = [
      { time: '10:00:00.001', level: 'warn', message: 'seq gap' },
      { time: '10:00:00.002', level: 'INFO', message: 'ok' },
    ];
    const bridge = new MockBridge({ copy_text: () => null, clear_logs: () => Promise.reject(bridgeFailure('引擎忙')) }).install();
    const app = stubApp({ snapshot });
    render(<LogsView app={app} />);
    expect(screen.getByRole('button', { name: 'WARN (1)' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'WARN (1)' }));
    fireEvent.click(screen.getByRole('button', { name: '复制日志' }));
    await flush();
    expect(bridge.commands('copy_text')[0].args).toEqual({ text: '10:00:00.001 [WARN] seq gap' });
    expect(screen.getByRole('button', { name: '已复制' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '清空' }));
    await flush();
    expect(app.notify).toHaveBeenCalledWith('warm', '清空日志失败：引擎忙');
  });
});

describe('history in the main window', () => {
  it('leaving debug mode on the history page shows the overview and empties the list; re-entering loads it again', async () => {
    let debug = true;
    const snap = () => {
      const s = makePreviewSnapshot();
      s.hud = { ...s.hud, phase: 'idle', visible: false };
      s.config.debug_mode = debug;
      return s;
    };
    const bridge = new MockBridge({
      get_snapshot: snap,
      list_recordings: () => makePreviewRecordings(),
      patch_config: (args) => {
        debug = (args as { patch: { debug_mode: boolean } }).patch.debug_mode;
        return snap();
      },
    }).install();
    render(<App />);
    const nav = within(await screen.findByRole('navigation', { name: '主导航' }));
    fireEvent.click(nav.getByRole('button', { name: /语音历史/ }));
    expect(await screen.findAllByRole('listitem')).toHaveLength(3);
    expect(bridge.commands('list_recordings')).toHaveLength(1);

    fireEvent.click(screen.getByRole('button', { name: /退出调试模式/ }));
    await screen.findByText('已返回标准模式');
    expect(nav.getByRole('button', { name: '概览' }).getAttribute('aria-current')).toBe('page');
    expect(screen.queryByRole('heading', { name: '语音历史' })).toBeNull();

    fireEvent.keyDown(document.body, { key: 'D', ctrlKey: true, shiftKey: true });
    await screen.findByText('已进入调试模式');
    await act(async () => {});
    expect(bridge.commands('list_recordings')).toHaveLength(2);
    expect(within(nav.getByRole('button', { name: /语音历史/ })).getByText('3')).toBeTruthy();
  });
});
