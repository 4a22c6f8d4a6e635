import { test, expect, installBridge } from './fixtures';

// Handlers run in the page; makeSnapshot() builds a connected snapshot there.
const snapshotSource = `function makeSnapshot(over) {
  const s = {
    connection_status: 'connected', active_transport: 'ble',
    device: { name: 'Kestovane Voice Mouse', address: 'AA:BB:CC:DD:EE:FF', transport: 'ble', supports_touchpad_gain: true },
    mouse_status: { battery_percent: 64, usb_charging: false, rssi_dbm: -50 },
    frames: 0, recording_seconds: 0, completed_sessions: 0, error_count: 0, last_error: null, needs_pairing: false,
    hud: { visible: false, mode: 'voice', phase: 'idle', seconds: 0, level: 0, db: -96, waveform: [], text: '', note: null },
    config: { ble_address: null, recordings_dir: '/tmp/rec', injection_mode: 'clipboard_only', wechat_dictation: false,
      show_hud_on_record: true, auto_connect_on_launch: true, theme_mode: 'dark', debug_mode: false,
      voice_macros_enabled: true, macro_preset_version: 3, voice_macros: [],
      asr: { provider: 'disabled', model_dir: '/m', threads: 4, worker_python: null, idle_unload_secs: 300,
        cloud_base_url: '', cloud_api_key: '', cloud_model: 'whisper-1' },
      cloud_base_url: '', update_channel: 'stable', install_id: '', telemetry_enabled: false },
    model_status: { installed: true, model_dir: '/m', runtime_available: true, runtime_hint: '' },
    permissions: { platform: 'linux', accessibility_granted: true, input_monitoring_granted: true, detail: '' },
    ime_status: { supported: false, installed: false, registered: false, enabled: false, connected: false, active: false, detail: '' },
    logs: [], diagnostics: {},
  };
  return Object.assign(s, over || {});
}`;

test('a HUD event that arrives before the getHudView reply is kept', async ({ page }) => {
  await installBridge(
    page,
    `() => {
      window.__releaseHudRead = null;
      return {
        get_hud_view: () => new Promise((resolve) => {
          window.__releaseHudRead = () => resolve([{ visible: true, mode: 'voice', phase: 'recording', seconds: 0.1,
            level: 0.2, db: -30, waveform: [0.1, 0.2], text: '', note: null }, 'dark']);
        }),
        dismiss_hud: () => null,
      };
    }`,
  );
  await page.goto('/index.html#/hud');
  await page.waitForFunction(() => typeof (window as unknown as { __releaseHudRead: unknown }).__releaseHudRead === 'function');
  await page.evaluate(() =>
    (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('kestovane:hud', {
      visible: true, mode: 'macro', phase: 'done', seconds: 1.6, level: 0, db: -96, waveform: [], text: '打开微信', note: null,
    }),
  );
  await expect(page.locator('.hud-state-text')).toHaveText('打开微信');
  await page.evaluate(() => (window as unknown as { __releaseHudRead: () => void }).__releaseHudRead());
  // let the late reply settle in the page before looking again
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await expect(page.locator('.hud-state-text')).toHaveText('打开微信');
  await expect(page.locator('.hud-timer')).toHaveText('1.6s');
  // a theme event turns the capsule light at once
  await page.evaluate(() => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('kestovane:theme', 'light'));
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
  const bg = await page.locator('.hud-capsule').evaluate((e) => getComputedStyle(e).backgroundColor);
  expect(bg).toBe('rgba(255, 255, 255, 0.96)');
  // clicking dismisses
  await page.locator('.hud-stage').click();
  await expect.poll(() => page.evaluate(() => (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.map((c) => c.cmd))).toContain('dismiss_hud');
});

test('a tray settings error shows a warm toast that stays until closed', async ({ page }) => {
  await installBridge(page, `() => { ${snapshotSource}; return { get_snapshot: () => makeSnapshot() }; }`);
  await page.clock.install();
  await page.goto('/');
  await expect(page.getByRole('navigation', { name: '主导航' })).toBeVisible();
  await page.evaluate(() =>
    (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('kestovane:config-error', '无法写入设置文件'),
  );
  const toast = page.locator('.toast-strip.warm');
  await expect(toast).toHaveText('保存托盘设置失败：无法写入设置文件');
  await page.clock.runFor(10_000);
  await expect(toast).toBeVisible();
  await toast.getByRole('button', { name: '关闭提示' }).click();
  await expect(toast).toHaveCount(0);
});

test('a rejected save shows its error and leaves the switch as it was', async ({ page }) => {
  await installBridge(
    page,
    `() => { ${snapshotSource}; return {
      get_snapshot: () => makeSnapshot(),
      patch_config: () => Promise.reject(new Error(JSON.stringify('设置文件只读'))),
    }; }`,
  );
  await page.goto('/');
  const sw = page.getByRole('switch', { name: '悬浮提示条' });
  await expect(sw).toHaveAttribute('aria-checked', 'true');
  await sw.click();
  await expect(page.locator('.toast-strip.warm')).toHaveText('保存失败：设置文件只读');
  await expect(sw).toHaveAttribute('aria-checked', 'true');
  const calls = await page.evaluate(() => (window as unknown as { __bridgeCalls: unknown[] }).__bridgeCalls);
  expect(calls).toContainEqual(expect.objectContaining({ cmd: 'patch_config', args: { patch: { show_hud_on_record: false } } }));
});

test('an unreachable back end shows the boot screen with a retry', async ({ page }) => {
  await installBridge(
    page,
    `() => { ${snapshotSource}; let n = 0; return {
      get_snapshot: () => (++n === 1 ? Promise.reject(new Error(JSON.stringify('后台未启动'))) : makeSnapshot()),
    }; }`,
  );
  await page.goto('/');
  await expect(page.getByText('无法连接客户端后台服务：后台未启动')).toBeVisible();
  await expect(page.getByRole('img', { name: 'KESTOVANE' })).toBeVisible();
  await page.getByRole('button', { name: '重试' }).click();
  await expect(page.getByRole('group', { name: '电量 64%' })).toBeVisible();
});
