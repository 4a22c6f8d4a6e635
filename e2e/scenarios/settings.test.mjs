// Settings: a change on a page (the overview's HUD switch, the settings page's delivery mode)
// reaches the settings file; a tray toggle reaches it too and the
// page follows; when the settings cannot be saved, the tray puts its mark back, brings the main
// window forward and the page says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, tool, run } from '../lib/world.mjs';
import { inWorld } from '../lib/scenario.mjs';
import { visibleWindows } from '../lib/x11.mjs';
import { Tray } from '../lib/tray.mjs';

const MAIN_TITLE = 'Kestovane 智能语音鼠标';
const TRAY_HUD = '录音时显示悬浮条';

// The overview's quick switch of the HUD setting, as an element reference.
const HUD_SWITCH = `
  const row = [...document.querySelectorAll('.setting-toggle-row')]
    .find((r) => r.textContent.includes('悬浮提示条'));
  return row ? row.querySelector('[role=switch]') : null;`;

test('the HUD setting goes from page to file, from tray to file and page, and a refused save is undone', () =>
  inWorld('settings', { settings: { show_hud_on_record: true } }, async (w) => {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    const tray = await Tray.find(w);
    const pageSays = async () => {
      const el = await s.execute(HUD_SWITCH);
      if (!el) return null;
      const ref = Object.values(el)[0];
      return s.call('GET', `/element/${ref}/attribute/aria-checked`);
    };
    const trayMark = async () => (await tray.item(TRAY_HUD)).state;
    await eventually(async () => (await pageSays()) === 'true', 'the page to show the HUD on');
    assert.equal(await trayMark(), 1);

    // The page's switch: the file, then the tray.
    await s.click(Object.values(await s.execute(HUD_SWITCH))[0]);
    await eventually(() => w.settings().show_hud_on_record === false, 'the file to say off');
    await eventually(async () => (await trayMark()) === 0, 'the tray mark to follow');

    // The tray's toggle: the file, then the page.
    await tray.click(TRAY_HUD);
    await eventually(() => w.settings().show_hud_on_record === true, 'the file to say on');
    await eventually(async () => (await pageSays()) === 'true', 'the page to follow');

    // Settings that cannot be saved. Without root, a read-only folder; root writes there
    // anyway, so then the file's place is taken by a folder that no rename can replace.
    const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], "the main window");
    await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
    await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
    if (process.getuid() === 0) {
      rmSync(w.settingsFile);
      mkdirSync(w.settingsFile);
      writeFileSync(join(w.settingsFile, 'keep'), '');
    } else {
      chmodSync(w.configDir, 0o500);
    }
    await tray.click(TRAY_HUD);
    await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 1,
      'the main window to come forward');
    await eventually(async () => {
      const toasts = await s.findAll('.toast-strip.warm .toast-text');
      return toasts.length === 1 && (await s.text(toasts[0])).startsWith('保存托盘设置失败：');
    }, 'the page to say the tray setting was not saved');
    await eventually(async () => (await trayMark()) === 1, 'the tray mark to be put back');
    assert.equal(await pageSays(), 'true');
    chmodSync(w.configDir, 0o700);
  }));

test('choosing a delivery mode on the settings page changes the settings file', () =>
  inWorld('settings-delivery', { settings: { injection_mode: 'native_ime' } }, async (w) => {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    const byText = (css, text) => s.execute(
      `return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1])) ?? null`,
      [css, text]);
    const click = async (css, text, what) => {
      const el = await eventually(() => byText(css, text), what);
      await s.click(Object.values(el)[0]);
    };
    await click('.nav-item', '设置', 'the settings entry of the sidebar');
    await click('[role=radiogroup][aria-label="文字上屏方式"] [role=radio]', '仅复制到剪贴板',
      'the delivery modes');
    await eventually(() => w.settings().injection_mode === 'clipboard_only',
      'the file to hold the new delivery mode');
    // The page marks the choice from the saved settings it gets back, which may come a moment
    // after the file is written.
    await eventually(async () => {
      const chosen = await byText('[role=radiogroup][aria-label="文字上屏方式"] [role=radio]', '仅复制到剪贴板');
      return (await s.call('GET', `/element/${Object.values(chosen)[0]}/attribute/aria-checked`)) === 'true';
    }, 'the page to mark the chosen delivery mode');
  }));
