// Start: the main window at its size in the middle of the screen, the HUD hidden, the mouse
// connected, and the tray item registered with its menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually } from '../lib/world.mjs';
import { inWorld } from '../lib/scenario.mjs';
import { visibleWindows, geometry } from '../lib/x11.mjs';
import { Tray } from '../lib/tray.mjs';

export const MAIN_TITLE = 'Kestovane 智能语音鼠标';
export const HUD_TITLE = 'Kestovane Voice HUD';

test('the client starts with its main window centred, the HUD hidden and the mouse connected', () =>
  inWorld('start', {}, async (w) => {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');

    const [main] = await eventually(async () => {
      const ids = await visibleWindows(w, MAIN_TITLE);
      return ids.length ? ids : null;
    }, 'the main window to show');
    // 1020 × 700 on the 1280 × 800 screen: centred.
    assert.deepEqual(await geometry(w, main), { x: 130, y: 50, width: 1020, height: 700 });
    assert.deepEqual(await visibleWindows(w, HUD_TITLE), []);

    // The client reached the simulated mouse and listens to its audio.
    await w.mouseReady();

    // The overview shows the connected mouse and its battery.
    await eventually(async () => (await s.text(await s.find('[data-testid="hero-status"]'))).includes('已连接'),
      'the overview to show the mouse connected');
    const battery = await s.find('[data-testid="battery"]');
    await eventually(async () => (await s.call('GET', `/element/${battery}/attribute/aria-label`)) === '电量 87%',
      'the overview to show the battery');

    // The tray's status line says the same.
    const tray = await Tray.find(w);
    await tray.item('鼠标 · 已连接 · 87%');
    const labels = (await tray.items()).map((i) => i.label);
    for (const want of ['打开 Kestovane 控制面板', '退出 Kestovane', '录音时显示悬浮条']) {
      assert.ok(labels.includes(want), `${want} not in ${labels.join(', ')}`);
    }
  }));
