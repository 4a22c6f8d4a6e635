import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import App from '../../src/App';
import { makePreviewSnapshot } from '../../src/theme/preview';
import type { AppSnapshot } from '../../src/theme/types';
import { MockBridge, deferred, type Deferred } from './bridge';

function snapshotWith(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = makePreviewSnapshot();
  s.hud = { ...s.hud, phase: 'idle', visible: false };
  s.config.debug_mode = true;
  change(s);
  return s;
}

async function openGeneral(bridge: MockBridge) {
  bridge.install();
  render(<App />);
  const nav = await screen.findByRole('navigation', { name: '主导航' });
  fireEvent.click(within(nav).getByRole('button', { name: /设置/ }));
  fireEvent.click(screen.getByRole('tab', { name: '通用与外观' }));
  return screen.getByLabelText('BLE 设备地址锁定 (ble_address)') as HTMLInputElement;
}

describe('the override edits', { timeout: 30_000 }, () => {
  it('stay pending when edited again while their save runs, and survive a snapshot event', async () => {
    const replies: Deferred<AppSnapshot>[] = [];
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith(),
      patch_config: () => {
        const d = deferred<AppSnapshot>();
        replies.push(d);
        return d.promise;
      },
    });
    const field = await openGeneral(bridge);
    fireEvent.change(field, { target: { value: 'AA:BB' } });
    fireEvent.click(screen.getByRole('button', { name: '保存覆盖参数' }));
    await waitFor(() => expect(bridge.commands('patch_config')).toHaveLength(1));
    expect(bridge.commands('patch_config')[0].args).toEqual({ patch: { ble_address: 'AA:BB' } });
    // saving: the button is disabled until the reply
    expect((screen.getByRole('button', { name: '保存覆盖参数' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'AA:BB:CC' } });
    await act(async () => replies[0].resolve(snapshotWith((s) => (s.config.ble_address = 'AA:BB'))));
    // the newer edit is kept and still differs from what is stored
    expect(screen.getByText('工程覆盖参数有未保存更改')).toBeTruthy();
    act(() => bridge.emit('kestovane:snapshot', snapshotWith((s) => (s.config.ble_address = 'AA:BB'))));
    fireEvent.blur(field);
    expect(field.value).toBe('AA:BB:CC');

    fireEvent.click(screen.getByRole('button', { name: '保存覆盖参数' }));
    await waitFor(() => expect(bridge.commands('patch_config')).toHaveLength(2));
    expect(bridge.commands('patch_config')[1].args).toEqual({ patch: { ble_address: 'AA:BB:CC' } });
    await act(async () => replies[1].resolve(snapshotWith((s) => (s.config.ble_address = 'AA:BB:CC'))));
    expect(screen.queryByText('工程覆盖参数有未保存更改')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('工程覆盖参数已保存');
  });

  it('stay pending after a failed save', async () => {
    const bridge = new MockBridge({
      get_snapshot: () => snapshotWith(),
      patch_config: () => Promise.reject(new Error(JSON.stringify('设置文件只读'))),
    });
    const field = await openGeneral(bridge);
    fireEvent.change(field, { target: { value: 'AA:BB' } });
    fireEvent.click(screen.getByRole('button', { name: '保存覆盖参数' }));
    expect((await screen.findByRole('alert')).textContent).toBe('保存失败：设置文件只读');
    expect(screen.getByText('工程覆盖参数有未保存更改')).toBeTruthy();
    fireEvent.blur(field);
    expect(field.value).toBe('AA:BB');
  });
});
