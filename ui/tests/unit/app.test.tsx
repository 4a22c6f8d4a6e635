import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import App, { useToast } from '../../src/App';
import { makePreviewSnapshot } from '../../src/theme/preview';
import type { AppSnapshot } from '../../src/theme/types';
import { MockBridge, bridgeFailure, deferred, type Deferred } from './bridge';

// Counts the sidebar's renders: it stands for the window's own tree, which a HUD reading must
// leave alone.
const sidebarRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../../src/app/Sidebar', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/app/Sidebar')>();
  return {
    ...real,
    Sidebar: (props: Parameters<typeof real.Sidebar>[0]) => {
      sidebarRenders.count++;
      return real.Sidebar(props);
    },
  };
});

function snapshotWith(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = makePreviewSnapshot();
  s.hud = { ...s.hud, phase: 'idle', visible: false };
  change(s);
  return s;
}

async function renderApp(bridge: MockBridge) {
  bridge.install();
  const view = render(<App />);
  await screen.findByRole('navigation', { name: '主导航' });
  return view;
}

afterEach(() => {
  vi.useRealTimers();
});

describe('settings changes', () => {
  it('are sent one after another: the second waits for the slow first reply, the last reply wins', async () => {
    const replies: Deferred<AppSnapshot>[] = [];
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith(),
      patch_config: () => {
        const d = deferred<AppSnapshot>();
        replies.push(d);
        return d.promise;
      },
    });
    await renderApp(bridge);
    fireEvent.click(screen.getByRole('switch', { name: '悬浮提示条' }));
    fireEvent.click(screen.getByRole('switch', { name: '启用语音指令' }));
    await waitFor(() => expect(bridge.commands('patch_config')).toHaveLength(1));
    expect(bridge.commands('patch_config')[0].args).toEqual({ patch: { show_hud_on_record: false } });
    // the second flip has not gone out while the first is unanswered
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.commands('patch_config')).toHaveLength(1);

    replies[0].resolve(snapshotWith((s) => (s.config.show_hud_on_record = false)));
    await waitFor(() => expect(bridge.commands('patch_config')).toHaveLength(2));
    expect(bridge.commands('patch_config')[1].args).toEqual({ patch: { voice_macros_enabled: false } });
    replies[1].resolve(
      snapshotWith((s) => {
        s.config.show_hud_on_record = false;
        s.config.voice_macros_enabled = false;
      }),
    );
    await screen.findByText('已关闭');
    expect(screen.getByRole('switch', { name: '悬浮提示条' }).getAttribute('aria-checked')).toBe('false');
  });

  it('a rejected save shows a warm toast and the next change still goes out', async () => {
    let n = 0;
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith(),
      patch_config: () => {
        n += 1;
        if (n === 1) throw bridgeFailure('配置文件写入失败');
        return snapshotWith((s) => (s.config.voice_macros_enabled = false));
      },
    });
    await renderApp(bridge);
    fireEvent.click(screen.getByRole('switch', { name: '悬浮提示条' }));
    fireEvent.click(screen.getByRole('switch', { name: '启用语音指令' }));
    const toast = await screen.findByRole('alert');
    expect(toast.textContent).toBe('保存失败：配置文件写入失败');
    await screen.findByText('已关闭');
  });
});

describe('toasts', () => {
  it('an "ok" toast closes after 3200 ms, restarted by a replacement; a "warm" one stays', () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToast());
    act(() => result.current.notify('ok', 'first'));
    act(() => vi.advanceTimersByTime(2000));
    act(() => result.current.notify('ok', 'second'));
    act(() => vi.advanceTimersByTime(3199));
    expect(result.current.toast).toEqual({ tone: 'ok', text: 'second' });
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.toast).toBeNull();

    act(() => result.current.notify('ok', 'third'));
    act(() => result.current.notify('warm', 'stays'));
    act(() => vi.advanceTimersByTime(60_000));
    expect(result.current.toast).toEqual({ tone: 'warm', text: 'stays' });
    act(() => result.current.clearToast());
    expect(result.current.toast).toBeNull();
  });

  it('a tray settings error arrives as a warm toast with a close button', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    act(() => bridge.emit('kestovane:config-error', '设置文件被占用'));
    const toast = await screen.findByRole('alert');
    expect(toast.textContent).toBe('保存托盘设置失败：设置文件被占用');
    fireEvent.click(within(toast).getByRole('button', { name: '关闭提示' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('back-end text is shown as text, never as markup', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    act(() => bridge.emit('kestovane:config-error', '<img src=x onerror="window.__pwned=1"><b>x</b>'));
    const toast = await screen.findByRole('alert');
    expect(toast.querySelector('img, b')).toBeNull();
    expect(toast.textContent).toContain('<img src=x');
  });
});

describe('boot', () => {
  it('an unreachable back end shows the boot error and a retry that boots', async () => {
    let fail = true;
    new MockBridge({
      get_snapshot: () => {
        if (fail) throw bridgeFailure('engine not running');
        return snapshotWith();
      },
    }).install();
    render(<App />);
    await screen.findByText('无法连接客户端后台服务：engine not running');
    expect(screen.getByRole('img', { name: 'KESTOVANE' })).toBeTruthy();
    const retry = screen.getByRole('button', { name: '重试' });
    expect(retry.textContent).toBe(' 重试');
    fail = false;
    fireEvent.click(retry);
    await screen.findByRole('navigation', { name: '主导航' });
  });

  it('a snapshot event before the first reply is kept', async () => {
    const first = deferred<AppSnapshot>();
    const bridge = new MockBridge({ get_snapshot: () => first.promise }).install();
    render(<App />);
    expect(screen.getByText('正在启动…')).toBeTruthy();
    await waitFor(() => expect(bridge.listenerCount('kestovane:snapshot')).toBe(1));
    act(() => bridge.emit('kestovane:snapshot', snapshotWith((s) => (s.mouse_status!.battery_percent = 55))));
    await screen.findByRole('group', { name: '电量 55%' });
    first.resolve(snapshotWith());
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.getByRole('group', { name: '电量 55%' })).toBeTruthy();
  });

  it('holds snapshot events while the window is hidden and draws the newest when it shows', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    try {
      const renders = sidebarRenders.count;
      const battery = (n: number) => snapshotWith((s) => (s.mouse_status!.battery_percent = n));
      act(() => bridge.emit('kestovane:snapshot', battery(55)));
      act(() => bridge.emit('kestovane:snapshot', battery(54)));
      expect(sidebarRenders.count).toBe(renders);
      expect(screen.queryByRole('group', { name: '电量 54%' })).toBeNull();
      state.mockReturnValue('visible');
      // drawn within the visibility change itself, before the window's first frame
      document.dispatchEvent(new Event('visibilitychange'));
      expect(screen.getByRole('group', { name: '电量 54%' })).toBeTruthy();
      expect(screen.queryByRole('group', { name: '电量 55%' })).toBeNull();
      // a newer snapshot the page read itself is not overwritten by one held before it
      state.mockReturnValue('hidden');
      act(() => bridge.emit('kestovane:snapshot', battery(40)));
      bridge.handlers.get_snapshot = () => battery(30);
      act(() => void window.dispatchEvent(new Event('focus')));
      await screen.findByRole('group', { name: '电量 30%' });
      state.mockReturnValue('visible');
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
      expect(screen.getByRole('group', { name: '电量 30%' })).toBeTruthy();
    } finally {
      state.mockRestore();
    }
  });

  it('a HUD event after a held snapshot stays: the snapshot shown later does not bring its HUD back', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    try {
      const recording = snapshotWith((s) => (s.hud = { ...makePreviewSnapshot().hud, phase: 'recording' }));
      act(() => bridge.emit('kestovane:snapshot', recording));
      act(() => bridge.emit('kestovane:hud', { ...recording.hud, phase: 'idle', visible: false }));
      state.mockReturnValue('visible');
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
      expect(screen.getByTestId('hero-status').textContent).not.toContain('正在聆听');
    } finally {
      state.mockRestore();
    }
  });

  it('holds HUD readings while the window is hidden and draws the newest when it shows', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    try {
      const hud = makePreviewSnapshot().hud;
      act(() => bridge.emit('kestovane:hud', { ...hud, phase: 'recording', visible: true }));
      expect(screen.getByTestId('hero-status').textContent).not.toContain('正在聆听');
      act(() => bridge.emit('kestovane:hud', { ...hud, phase: 'recording', visible: true, level: 0.5 }));
      state.mockReturnValue('visible');
      // drawn within the visibility change itself, before the window's first frame
      document.dispatchEvent(new Event('visibilitychange'));
      expect(screen.getByTestId('hero-status').textContent).toContain('正在聆听');
      // a snapshot held after a reading brings its own, newer HUD state
      state.mockReturnValue('hidden');
      act(() => bridge.emit('kestovane:hud', { ...hud, phase: 'recording', visible: true }));
      act(() => bridge.emit('kestovane:snapshot', snapshotWith((s) => (s.hud = { ...hud, phase: 'idle', visible: false }))));
      state.mockReturnValue('visible');
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
      expect(screen.getByTestId('hero-status').textContent).not.toContain('正在聆听');
    } finally {
      state.mockRestore();
    }
  });

  it('releases every subscription on unmount', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    const view = await renderApp(bridge);
    const events = [...bridge.listeners.keys()];
    expect(events).toEqual(
      expect.arrayContaining([
        'kestovane:snapshot',
        'kestovane:hud',
        'kestovane:ota-progress',
        'kestovane:model-progress',
        'kestovane:firmware-update',
        'kestovane:app-update',
        'kestovane:config-error',
      ]),
    );
    view.unmount();
    await new Promise((r) => setTimeout(r, 0));
    expect(events.map((e) => bridge.listenerCount(e))).toEqual(events.map(() => 0));
  });
});

describe('debug mode', () => {
  it('Ctrl+Shift+D leaves debug mode from the logs page and lands on the overview', async () => {
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => (s.config.debug_mode = true)),
      list_recordings: () => [],
      patch_config: (args) => snapshotWith((s) => Object.assign(s.config, (args as { patch: object }).patch)),
    });
    await renderApp(bridge);
    // the sidebar's entry (the debug overview has a logs button of its own)
    const nav = within(screen.getByRole('navigation', { name: '主导航' }));
    fireEvent.click(nav.getByRole('button', { name: /运行日志/ }));
    expect(nav.getByRole('button', { name: /运行日志/ }).getAttribute('aria-current')).toBe('page');
    // not from a text field
    const field = document.createElement('input');
    document.body.appendChild(field);
    fireEvent.keyDown(field, { key: 'D', ctrlKey: true, shiftKey: true });
    expect(bridge.commands('patch_config')).toHaveLength(0);
    field.remove();

    fireEvent.keyDown(document.body, { key: 'D', ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(bridge.commands('patch_config')).toHaveLength(1));
    expect(bridge.commands('patch_config')[0].args).toEqual({ patch: { debug_mode: false } });
    await screen.findByText('已返回标准模式');
    expect(screen.getByRole('button', { name: '概览' }).getAttribute('aria-current')).toBe('page');
    expect(screen.queryByRole('button', { name: /运行日志/ })).toBeNull();
  });

  it('loads the recordings in debug mode and keeps only the latest load', async () => {
    const loads: Deferred<unknown>[] = [];
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => (s.config.debug_mode = true)),
      list_recordings: () => {
        const d = deferred<unknown>();
        loads.push(d);
        return d.promise;
      },
    });
    await renderApp(bridge);
    await waitFor(() => expect(loads).toHaveLength(1));
    act(() => bridge.emit('kestovane:recordings-changed', null));
    expect(loads).toHaveLength(2);
    const item = (name: string) => ({ name, path: name, seconds: 1, bytes: 1, complete: true, modified_ms: 0, transcript: {} });
    loads[1].resolve([item('b.wav')]);
    await waitFor(() => expect(within(screen.getByRole('button', { name: /语音历史/ })).getByText('1')).toBeTruthy());
    loads[0].resolve([item('a.wav'), item('c.wav')]);
    loads[2]?.resolve([]);
    await new Promise((r) => setTimeout(r, 10));
    expect(within(screen.getByRole('button', { name: /语音历史/ })).getByText('1')).toBeTruthy();
  });
});

describe('overview', () => {
  it.each([
    ['low battery', { battery_percent: 20, usb_charging: false }, '电量 20%', '20%', '电量偏低', true],
    ['charging', { battery_percent: 20, usb_charging: true }, '电量 20%', '20%', ' 充电中', true],
    ['unknown', { battery_percent: null, usb_charging: false }, '电量未知', '—', null, false],
    ['normal', { battery_percent: 86, usb_charging: false }, '电量 86%', '86%', null, false],
  ] as const)('%s battery', async (_name, status, label, value, note, warm) => {
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => Object.assign(s.mouse_status!, status)),
    });
    await renderApp(bridge);
    const block = screen.getByRole('group', { name: label });
    expect(block.querySelector('.battery-value')!.textContent).toBe(value);
    expect(block.querySelector('.battery-note')?.textContent ?? null).toBe(note);
    expect(block.classList.contains('warm')).toBe(warm);
  });

  it.each([
    ['accessibility missing', (s: AppSnapshot) => (s.permissions.accessibility_granted = false),
      '需要授予系统权限，才能在任意应用中自动输入语音文字。', ['授权辅助功能']],
    ['both permissions missing', (s: AppSnapshot) => {
      s.permissions.accessibility_granted = false;
      s.permissions.input_monitoring_granted = false;
      s.model_status.installed = false;
    }, '需要授予系统权限，才能在任意应用中自动输入语音文字。', ['授权辅助功能', '授权输入监控']],
    ['input method needed', (s: AppSnapshot) => {
      s.ime_status.enabled = false;
      s.model_status.runtime_available = false;
    }, '启用 Kestovane 原生语音输入法后，说话即可直接在光标处上字。', ['启用输入法']],
    ['model needed', (s: AppSnapshot) => (s.model_status.installed = false),
      '准备离线模型和推理环境后，即可断网听写。', ['准备离线语音']],
    ['Linux: the portal refused input', (s: AppSnapshot) => {
      s.permissions.platform = 'linux';
      s.permissions.accessibility_granted = false;
      s.permissions.input_route = 'RemoteDesktop portal';
      s.permissions.portal_input_granted = false;
      s.permissions.action = '在系统弹窗中允许远程交互';
    }, '在系统弹窗中允许远程交互', ['重新请求输入权限']],
    ['Linux: the portal not asked yet', (s: AppSnapshot) => {
      s.permissions.platform = 'linux';
      s.permissions.accessibility_granted = false;
      s.permissions.input_route = 'RemoteDesktop portal';
      s.permissions.portal_input_granted = null;
      s.permissions.action = '首次输入时桌面会询问是否允许远程交互';
    }, '首次输入时桌面会询问是否允许远程交互', ['请求输入权限']],
    ['Linux: no route at all', (s: AppSnapshot) => {
      s.permissions.platform = 'linux';
      s.permissions.accessibility_granted = false;
      s.permissions.input_route = '';
      s.permissions.action = '请在桌面会话中启动';
    }, '请在桌面会话中启动', []],
    ['nothing on Linux with a working route', (s: AppSnapshot) => {
      s.permissions.platform = 'linux';
      s.permissions.accessibility_granted = true;
      s.permissions.input_route = 'Wayland virtual keyboard';
    }, null, []],
    ['nothing on other platforms', (s: AppSnapshot) => {
      s.permissions.platform = 'windows';
      s.permissions.accessibility_granted = false;
    }, null, []],
    ['nothing with WeChat dictation', (s: AppSnapshot) => {
      s.config.wechat_dictation = true;
      s.ime_status.enabled = false;
      s.model_status.installed = false;
    }, null, []],
  ])('setup banner: %s', async (_name, change, text, buttons) => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith(change) });
    await renderApp(bridge);
    const banner = screen.queryByRole('region', { name: '准备提醒' });
    if (text === null) {
      expect(banner).toBeNull();
      return;
    }
    expect(banner!.querySelector('.setup-text')!.textContent).toBe(text);
    expect(within(banner!).queryAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
  });

  it('preparing the offline model disables its button until the reply', async () => {
    const reply = deferred<null>();
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => (s.model_status.installed = false)),
      download_local_model: () => reply.promise,
    });
    await renderApp(bridge);
    fireEvent.click(screen.getByRole('button', { name: '准备离线语音' }));
    const busy = await screen.findByRole('button', { name: '正在准备…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    reply.resolve(null);
    await screen.findByText('本地离线识别已就绪');
  });

  it('a HUD reading renders only what shows it: the sidebar and the rest of the window stay', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    const reading = (seconds: number, level: number) => ({
      ...makePreviewSnapshot().hud,
      seconds,
      waveform: new Array(32).fill(level),
    });
    act(() => bridge.emit('kestovane:hud', reading(1.0, 0.2)));
    await screen.findByText('1.0s');
    const renders = sidebarRenders.count;
    for (let i = 1; i <= 5; i++) act(() => bridge.emit('kestovane:hud', reading(1.0 + i / 10, 0.2 + i / 10)));
    expect(document.querySelector('.live-badge')!.textContent).toBe('正在聆听 1.5s');
    const heights = [...document.querySelectorAll<HTMLElement>('.surface-card .wave-meter .wave-bar-unit')].map((b) => b.style.height);
    expect(heights[16]).not.toBe('');
    expect(sidebarRenders.count).toBe(renders);
    // a change of phase is news for the window: the hero says so
    act(() => bridge.emit('kestovane:hud', { ...reading(1.6, 0), phase: 'done' }));
    expect(screen.getByTestId('hero-status').textContent).toContain('已连接');
  });

  it('shows the live HUD while recording: badge, meter and partial text', async () => {
    const bridge = new MockBridge({ get_snapshot: () => snapshotWith() });
    await renderApp(bridge);
    act(() =>
      bridge.emit('kestovane:hud', {
        ...makePreviewSnapshot().hud,
        seconds: 3.14,
        text: '明天上午',
      }),
    );
    await screen.findByText('明天上午');
    expect(document.querySelector('.live-badge')!.textContent).toBe('正在聆听 3.1s');
    expect(screen.getByTestId('hero-status').textContent).toContain('正在聆听');
    expect(document.querySelectorAll('.surface-card .wave-meter.active .wave-bar-unit')).toHaveLength(32);
  });
});

describe('actions', () => {
  it.each([
    ['connected', 'disconnect_device', '断开连接'],
    ['recording', 'disconnect_device', '断开连接'],
    ['connecting', 'disconnect_device', '取消连接'],
    ['disconnected', 'connect_device', '连接鼠标'],
  ] as const)('the connect toggle when %s calls %s, then reads the snapshot', async (status, cmd, label) => {
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => (s.connection_status = status)),
      connect_device: () => null,
      disconnect_device: () => null,
    });
    await renderApp(bridge);
    const reads = bridge.commands('get_snapshot').length;
    fireEvent.click(screen.getByRole('button', { name: label }));
    await waitFor(() => expect(bridge.commands('get_snapshot').length).toBe(reads + 1));
    expect(bridge.calls.filter((c) => c.cmd.endsWith('_device')).map((c) => c.cmd)).toEqual([cmd]);
  });

  it('a failed connect shows its error', async () => {
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => (s.connection_status = 'disconnected')),
      connect_device: () => {
        throw bridgeFailure('未找到蓝牙适配器');
      },
    });
    await renderApp(bridge);
    fireEvent.click(screen.getByRole('button', { name: '连接鼠标' }));
    expect((await screen.findByRole('alert')).textContent).toBe('连接操作失败：未找到蓝牙适配器');
  });

  it.each([
    ['授权辅助功能', 'open_accessibility_settings', '已打开系统辅助功能设置，授权后返回将自动生效'],
    ['授权输入监控', 'open_input_monitoring_settings', '已打开系统输入监控设置，授权后可能需要重启客户端'],
  ])('%s opens the system settings and says so', async (label, cmd, text) => {
    const bridge = new MockBridge({
      get_snapshot: () =>
        snapshotWith((s) => {
          s.permissions.accessibility_granted = false;
          s.permissions.input_monitoring_granted = false;
        }),
      [cmd]: () => null,
    });
    await renderApp(bridge);
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect((await screen.findByRole('status')).textContent).toBe(text);
    expect(bridge.commands(cmd)).toHaveLength(1);
  });

  it('asking for input access again waits for the desktop, then shows its answer in the banner', async () => {
    const refused = (s: AppSnapshot) => {
      s.permissions.platform = 'linux';
      s.permissions.accessibility_granted = false;
      s.permissions.input_route = 'RemoteDesktop portal';
      s.permissions.portal_input_granted = false;
      s.permissions.action = '在系统弹窗中允许远程交互';
    };
    let granted = false;
    let answer = deferred<unknown>();
    const bridge = new MockBridge({
      get_snapshot: () =>
        snapshotWith((s) => {
          refused(s);
          if (granted) {
            s.permissions.accessibility_granted = true;
            s.permissions.portal_input_granted = true;
            s.permissions.action = '';
          }
        }),
      request_input_access: () => answer.promise,
    });
    await renderApp(bridge);
    fireEvent.click(screen.getByRole('button', { name: '重新请求输入权限' }));
    const waiting = await screen.findByRole('button', { name: '等待桌面答复…' });
    expect((waiting as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.commands('request_input_access')).toHaveLength(1);
    // the user refuses again: the reason, and the button to ask once more
    answer.reject(bridgeFailure('RemoteDesktop portal: the user refused input access'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      '未获得输入权限：RemoteDesktop portal: the user refused input access',
    );
    await screen.findByRole('button', { name: '重新请求输入权限' });
    // then allows it: the banner goes once the snapshot says so
    answer = deferred<unknown>();
    fireEvent.click(screen.getByRole('button', { name: '重新请求输入权限' }));
    granted = true;
    answer.resolve({});
    expect((await screen.findByRole('status')).textContent).toBe('桌面已允许输入文字');
    await waitFor(() => expect(screen.queryByRole('region', { name: '准备提醒' })).toBeNull());
    expect(bridge.commands('request_input_access')).toHaveLength(2);
  });

  it('enabling the input method toasts, then refreshes; a failure says why', async () => {
    let fail = false;
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith((s) => (s.ime_status.enabled = false)),
      enable_native_ime: () => {
        if (fail) throw bridgeFailure('输入法未安装');
        return {};
      },
    });
    await renderApp(bridge);
    const reads = bridge.commands('get_snapshot').length;
    fireEvent.click(screen.getByRole('button', { name: '启用输入法' }));
    expect((await screen.findByRole('status')).textContent).toBe('已启用 Kestovane 语音输入法');
    await waitFor(() => expect(bridge.commands('get_snapshot').length).toBe(reads + 1));
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: '启用输入法' }));
    expect((await screen.findByRole('alert')).textContent).toBe('启用失败：输入法未安装');
  });

  it('a focus refresh reads the snapshot; its failure after boot keeps the page', async () => {
    let fail = false;
    const bridge = new MockBridge({
      get_snapshot: () => {
        if (fail) throw bridgeFailure('timeout');
        return snapshotWith((s) => (s.mouse_status!.battery_percent = 70));
      },
    });
    await renderApp(bridge);
    const reads = bridge.commands('get_snapshot').length;
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(bridge.commands('get_snapshot').length).toBe(reads + 1));
    fail = true;
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(bridge.commands('get_snapshot').length).toBe(reads + 2));
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.getByRole('group', { name: '电量 70%' })).toBeTruthy();
    expect(screen.queryByText('正在启动…')).toBeNull();
  });
});

describe('sidebar', () => {
  it('counts enabled macros, recordings and logs, and flags errors in debug mode', async () => {
    const bridge = new MockBridge({
      get_snapshot: () =>
        snapshotWith((s) => {
          s.config.debug_mode = true;
          s.config.voice_macros[0].enabled = false;
          s.error_count = 3;
        }),
      list_recordings: () => [],
    });
    await renderApp(bridge);
    const nav = screen.getByRole('navigation', { name: '主导航' });
    expect(within(nav).getByRole('button', { name: /SW2 语音宏/ }).textContent).toBe('SW2 语音宏2');
    expect(within(nav).getByRole('button', { name: /运行日志/ }).textContent).toBe('运行日志5');
    expect(within(nav).getByRole('button', { name: /语音历史/ }).textContent).toBe('语音历史');
    expect(within(nav).getByTitle('累计异常 3')).toBeTruthy();
    expect(screen.getByTitle('查看设备概览').textContent).toBe('已连接 · BLE86%');
  });
});
