import type { Page } from '@playwright/test';
import { test, expect } from './fixtures';
import { bridgeCalls, emit, installBackend } from './backend-double';

async function openSettings(page: Page, tab: '语音与输入' | '连接与固件' | '通用与外观' = '语音与输入') {
  await page.goto('/');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
  await page.getByRole('tablist', { name: '设置分类' }).getByRole('tab', { name: tab }).click();
}

test.describe('voice and input', () => {
  test('switching to the cloud recognizer saves at once; its save sends only the asr cloud keys', async ({ page }) => {
    await installBackend(page);
    await openSettings(page);
    await page.getByRole('radiogroup', { name: '语音识别方式' }).getByRole('radio', { name: /云端识别接口/ }).click();
    const base = page.getByLabel('接口地址 (Base URL)');
    await expect(base).toHaveValue('https://api.example.com/v1');
    await expect(page.getByLabel('模型名称')).toHaveValue('whisper-1');
    await expect(page.getByLabel('API Key')).toHaveValue('••••••••');
    expect((await bridgeCalls(page, 'patch_config')).map((c) => c.args)).toEqual([{ patch: { asr: { provider: 'open_ai_compatible' } } }]);

    await expect(page.getByText('云端接口配置有未保存更改')).toHaveCount(0);
    await base.fill('https://api.groq.com/openai/v1');
    await page.getByLabel('模型名称').fill('whisper-large-v3');
    await expect(page.getByText('云端接口配置有未保存更改')).toBeVisible();
    // a change in another tab and back keeps the pending values
    await page.getByRole('tab', { name: '通用与外观' }).click();
    await page.getByRole('tab', { name: '语音与输入' }).click();
    await expect(page.getByLabel('接口地址 (Base URL)')).toHaveValue('https://api.groq.com/openai/v1');
    await page.getByRole('button', { name: '保存云端配置' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('云端接口配置已保存');
    const patches = (await bridgeCalls(page, 'patch_config')).map((c) => c.args);
    expect(patches[1]).toEqual({ patch: { asr: { cloud_base_url: 'https://api.groq.com/openai/v1', cloud_model: 'whisper-large-v3' } } });
    await expect(page.getByText('云端接口配置有未保存更改')).toHaveCount(0);
    await expect(page.getByLabel('接口地址 (Base URL)')).toHaveValue('https://api.groq.com/openai/v1');
  });

  test('"0" threads and an emptied idle field store 1 and 0', async ({ page }) => {
    await installBackend(page, `(s) => { s.config.debug_mode = true; s.config.asr.provider = 'local_sense_voice'; }`);
    await openSettings(page);
    const threads = page.getByLabel('推理线程数 (threads)');
    await threads.fill('0');
    await page.getByLabel('空闲自动释放内存（秒，0 为常驻）').fill('');
    // once the field is left it shows what is stored
    await page.getByLabel('模型目录 (model_dir)').focus();
    await expect(threads).toHaveValue('1');
    await expect(page.getByLabel('空闲自动释放内存（秒，0 为常驻）')).toHaveValue('0');
    await page.getByLabel('sherpa-onnx Python 路径（留空自动探测）').fill('   ');
    await page.getByRole('button', { name: '保存参数' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('本地模型参数已保存');
    const last = (await bridgeCalls(page, 'patch_config')).at(-1)!;
    expect(last.args).toEqual({ patch: { asr: { threads: 1, idle_unload_secs: 0, worker_python: null } } });
  });

  test('with WeChat dictation on the delivery cards hide and the device check runs each time the tab shows', async ({ page }) => {
    await installBackend(
      page,
      `(s) => { s.config.wechat_dictation = true; }`,
      `{ wechat_audio_output: () => 'CABLE Input (VB-Audio Virtual Cable)' }`,
    );
    await openSettings(page);
    await expect(page.getByTestId('wechat-device')).toHaveText('鼠标音频输出 · CABLE Input (VB-Audio Virtual Cable)');
    await expect(page.getByRole('heading', { name: '语音宏与历史录音的识别方式' })).toBeVisible();
    await expect(page.getByText('文字上屏方式')).toHaveCount(0);
    await expect(page.getByRole('button', { name: '安装虚拟麦克风' })).toHaveCount(0);
    await page.getByRole('tab', { name: '连接与固件' }).click();
    await page.getByRole('tab', { name: '语音与输入' }).click();
    await expect.poll(async () => (await bridgeCalls(page, 'wechat_audio_output')).length).toBe(2);
    await page.getByRole('button', { name: '重新检测' }).click();
    await expect.poll(async () => (await bridgeCalls(page, 'wechat_audio_output')).length).toBe(3);
  });

  test('in preview the device check fails and the driver install shows its warm toast', async ({ page }) => {
    await page.goto('/');
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
    await page.getByRole('switch', { name: '用微信输入法听写' }).click();
    await expect(page.getByTestId('wechat-device')).toHaveText('请在桌面客户端检测虚拟音频设备');
    await expect(page.getByText('切换到微信输入法，在语音设置里把长按快捷键设为右 Option', { exact: false })).toBeVisible();
    await page.getByRole('button', { name: '安装虚拟麦克风' }).click();
    await expect(page.locator('.toast-strip.warm')).toHaveText('请在桌面客户端安装驱动');
    await expect(page.getByRole('button', { name: '安装虚拟麦克风' })).toBeEnabled();
  });

  test('an input method that is supported but not enabled offers to enable it', async ({ page }) => {
    await installBackend(
      page,
      `(s) => { s.ime_status = { supported: true, installed: true, registered: true, enabled: false, connected: false, active: false, detail: 'ime: registered' }; }`,
      `{ enable_native_ime: () => ({ ...state.ime_status, enabled: true }) }`,
    );
    await openSettings(page);
    await expect(page.getByTestId('ime-line')).toHaveText('尚未在系统中启用 Kestovane 语音输入法');
    await page.getByRole('button', { name: '一键启用输入法' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('已启用 Kestovane 语音输入法');
  });
});

test.describe('general', () => {
  test('an emptied ble_address saves null', async ({ page }) => {
    await installBackend(page, `(s) => { s.config.debug_mode = true; s.config.ble_address = 'AA:BB:CC:DD:EE:FF'; }`);
    await openSettings(page, '通用与外观');
    const field = page.getByLabel('BLE 设备地址锁定 (ble_address)');
    await expect(field).toHaveValue('AA:BB:CC:DD:EE:FF');
    await field.fill('  ');
    await page.getByRole('button', { name: '保存覆盖参数' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('工程覆盖参数已保存');
    expect((await bridgeCalls(page, 'patch_config')).at(-1)!.args).toEqual({ patch: { ble_address: null } });
    await expect(page.getByText('工程覆盖参数有未保存更改')).toHaveCount(0);
    await expect(field).toHaveValue('');
  });

  test('theme, finish and debug mode', async ({ page }) => {
    await page.goto('/');
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '通用与外观' }).click();
    await page.getByRole('radiogroup', { name: '界面主题' }).getByRole('radio', { name: /浅色模式/ }).click();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await page.getByRole('radiogroup', { name: '概览鼠标配色' }).getByRole('radio', { name: '哑光深空灰' }).click();
    expect(await page.evaluate(() => localStorage.getItem('kestovane.mouse_finish'))).toBe('gray');
    await page.getByRole('switch', { name: '调试模式' }).click();
    await expect(page.getByText('DEBUG ON')).toBeVisible();
    await expect(page.getByText('PREFERENCES & SYSTEM')).toBeVisible();
    await expect(page.getByLabel('录音与转写目录 (recordings_dir)')).toBeVisible();
  });

  test('the tabs move with the arrow keys', async ({ page }) => {
    await page.goto('/');
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '语音与输入' }).focus();
    await page.keyboard.press('ArrowRight');
    await expect(page.getByRole('tab', { name: '连接与固件' })).toBeFocused();
    await expect(page.getByRole('tab', { name: '连接与固件' })).toHaveAttribute('aria-selected', 'true');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await expect(page.getByRole('tab', { name: '通用与外观' })).toHaveAttribute('aria-selected', 'true');
  });
});

test.describe('connection and firmware', () => {
  test('the slider at step 1 shows 0.5×; apply stays disabled until the slider leaves the current step', async ({ page }) => {
    await page.goto('/');
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '连接与固件' }).click();
    const slider = page.getByRole('slider', { name: '触控板指针倍率' });
    await expect(slider).toHaveValue('2');
    await expect(slider).toHaveAttribute('aria-valuetext', '1 倍');
    const apply = page.getByRole('button', { name: '应用到鼠标' });
    await expect(apply).toBeDisabled();
    await slider.focus();
    await page.keyboard.press('ArrowLeft');
    await expect(page.getByTestId('gain-value')).toHaveText('0.5×');
    await expect(apply).toBeEnabled();
    await page.keyboard.press('ArrowRight');
    await expect(apply).toBeDisabled();
    await page.keyboard.press('ArrowLeft');
    await apply.click();
    await expect(page.getByTestId('gain-current')).toHaveText('鼠标当前倍率 0.5×');
    await expect(apply).toBeDisabled();
  });

  test('a failed gain read shows the error and reads again on request', async ({ page }) => {
    await installBackend(
      page,
      '(s) => {}',
      `{ touchpad_gain: (a) => { window.__gainReads = (window.__gainReads || 0) + 1;
          if (window.__gainReads === 1) return Promise.reject(new Error(JSON.stringify('鼠标设置请求超时')));
          return a.gain === null ? 6 : a.gain; } }`,
    );
    await openSettings(page, '连接与固件');
    await expect(page.getByRole('alert')).toHaveText('鼠标设置请求超时');
    await page.getByRole('button', { name: '重新读取' }).click();
    await expect(page.getByTestId('gain-current')).toHaveText('鼠标当前倍率 3×');
    const reads = await bridgeCalls(page, 'touchpad_gain');
    expect(reads.map((c) => c.args)).toEqual([
      { address: 'AA:BB:CC:DD:EE:FF', gain: null },
      { address: 'AA:BB:CC:DD:EE:FF', gain: null },
    ]);
  });

  test('while the status is "ota" the touchpad card waits and both file buttons are disabled', async ({ page }) => {
    await installBackend(page, `(s) => { s.connection_status = 'ota'; }`);
    await openSettings(page, '连接与固件');
    await expect(page.getByRole('region', { name: '触控板 DPI' })).toContainText('固件更新完成后即可读取指针倍率。');
    await expect(page.getByRole('slider')).toHaveCount(0);
    const card = page.getByRole('region', { name: '鼠标固件更新' });
    await expect(card.getByRole('button', { name: '选择文件' })).toBeDisabled();
    await expect(card.getByRole('button', { name: '更新中…' })).toBeDisabled();
    await expect(card.getByLabel('固件文件')).toBeDisabled();
    // busy with firmware shows the stepper at its first step
    await expect(card.getByRole('list', { name: '更新步骤' }).locator('li').first()).toHaveAttribute('data-state', 'current');
    expect(await bridgeCalls(page, 'touchpad_gain')).toEqual([]);
  });

  test('the touchpad card tells an old firmware and a missing mouse apart', async ({ page }) => {
    await installBackend(page, `(s) => { s.device.supports_touchpad_gain = false; }`);
    await openSettings(page, '连接与固件');
    await expect(page.getByRole('region', { name: '触控板 DPI' })).toContainText('请先将鼠标固件更新至 0.1.0+2 或更高版本，即可调节指针倍率。');
    await emit(page, 'kestovane:snapshot', await page.evaluate(() => {
      const s = JSON.parse(JSON.stringify((window as unknown as { __state: Record<string, unknown> }).__state));
      s.connection_status = 'disconnected';
      s.device = null;
      return s;
    }));
    await expect(page.getByRole('region', { name: '触控板 DPI' })).toContainText('连接鼠标后即可查看和调节指针倍率。');
  });

  test('the stepper: hidden in standard mode until a file is chosen, then driven by the progress words', async ({ page }) => {
    await installBackend(
      page,
      '(s) => {}',
      `{ 'framework:dialog.open': () => ['/home/u/zephyr.signed.bin'],
         start_ble_ota: () => new Promise((resolve) => { window.__finishOta = () => resolve([
           { slot: 0, version: '0.2.0', active: true, confirmed: true, pending: false, bootable: true },
           { slot: 1, version: '0.1.0', active: false, confirmed: true, pending: false, bootable: true }]); }) }`,
    );
    await openSettings(page, '连接与固件');
    const card = page.getByRole('region', { name: '鼠标固件更新' });
    const steps = card.getByRole('list', { name: '更新步骤' }).locator('li');
    await expect(steps).toHaveCount(0);
    await card.getByRole('button', { name: '选择文件' }).click();
    await expect(card.getByLabel('固件文件')).toHaveValue('/home/u/zephyr.signed.bin');
    await expect(steps).toHaveCount(4);
    await expect(steps.nth(0)).toHaveAttribute('data-state', 'idle');
    const dialog = (await bridgeCalls(page, 'framework:dialog.open'))[0].args;
    expect(dialog).toEqual({ title: '选择 Kestovane 签名固件 (.signed.bin)', filters: [{ name: 'Signed Firmware', extensions: ['bin'] }] });

    await card.getByRole('button', { name: '开始更新' }).click();
    await expect(card.getByRole('button', { name: '更新中…' })).toBeDisabled();
    expect((await bridgeCalls(page, 'start_ble_ota'))[0].args).toEqual({ firmwarePath: '/home/u/zephyr.signed.bin' });
    await emit(page, 'kestovane:ota-progress', { stage: 'uploading', percent: 40, detail: '正在写入固件' });
    await expect(steps.nth(0)).toHaveAttribute('data-state', 'done');
    await expect(steps.nth(1)).toHaveAttribute('data-state', 'current');
    await expect(steps.nth(2)).toHaveAttribute('data-state', 'pending');
    await expect(card.getByRole('progressbar', { name: '固件更新进度' })).toHaveAttribute('aria-valuenow', '40');
    await expect(card).toContainText('正在写入固件');
    await emit(page, 'kestovane:ota-progress', { stage: 'working', percent: 85, detail: '请稍候' });
    await expect(steps.nth(2)).toHaveAttribute('data-state', 'current');
    await emit(page, 'kestovane:ota-progress', { stage: 'done', percent: 100, detail: '完成' });
    await expect(steps.nth(3)).toHaveAttribute('data-state', 'done');
    await page.evaluate(() => (window as unknown as { __finishOta: () => void }).__finishOta());
    await expect(page.locator('.toast-strip.ok')).toHaveText('鼠标固件更新已完成');
    await expect(card.getByRole('list', { name: '固件槽位' })).toContainText('当前版本v0.2.0正常');
    await expect(card.getByRole('list', { name: '固件槽位' })).toContainText('备份版本v0.1.0正常');
    // typing a new path clears the slots and the progress
    await card.getByLabel('固件文件').fill('/tmp/other.bin');
    await expect(card.getByRole('list', { name: '固件槽位' })).toHaveCount(0);
    await expect(card.getByRole('progressbar')).toHaveCount(0);
    await expect(steps.nth(0)).toHaveAttribute('data-state', 'idle');
  });

  test('in debug mode the stepper shows four idle steps; a refused upgrade shows its error', async ({ page }) => {
    await installBackend(page, `(s) => { s.config.debug_mode = true; }`, `{ start_ble_ota: () => Promise.reject(new Error(JSON.stringify('bluetooth error: 已有固件升级任务'))) }`);
    await openSettings(page, '连接与固件');
    const card = page.getByRole('region', { name: '鼠标固件更新' });
    const steps = card.getByRole('list', { name: '更新步骤' }).locator('li');
    await expect(steps).toHaveText(['01暂停音频流', '02上传至 B 槽', '03标记 Test 试运行', '0430s 健康自确认']);
    for (let i = 0; i < 4; i++) await expect(steps.nth(i)).toHaveAttribute('data-state', 'idle');
    await card.getByLabel('固件文件').fill('/tmp/zephyr.signed.bin');
    await card.getByRole('button', { name: '开始更新' }).click();
    await expect(page.locator('.toast-strip.warm')).toHaveText('固件更新：bluetooth error: 已有固件升级任务');
    await expect(card.getByRole('button', { name: '开始更新' })).toBeEnabled();
  });

  test('a blocked firmware check shows its warm toast and offers no update', async ({ page }) => {
    await installBackend(
      page,
      '(s) => {}',
      `{ check_firmware_update: ({ product }) => ({ product, current_version: '0.1.0+1', update_available: true, version: '0.2.0+1',
          force: false, min_from_version: null, blocked: true, revoked_current: false, notes: '', message: '当前客户端版本过低，请先升级客户端', artifact: null }) }`,
    );
    await openSettings(page, '连接与固件');
    const row = page.getByTestId('firmware-update-row');
    await expect(row).toContainText('版本未读取');
    await row.getByRole('button', { name: '检查更新' }).click();
    const toast = page.locator('.toast-strip.warm');
    await expect(toast).toHaveText('当前客户端版本过低，请先升级客户端');
    await expect(row).toContainText('0.1.0+1');
    await expect(row.getByRole('button', { name: '立即更新' })).toHaveCount(0);
    expect((await bridgeCalls(page, 'check_firmware_update'))[0].args).toEqual({ product: 'mouse_fw' });
  });

  test('a cloud firmware update shows its progress and takes the active slot as the new version', async ({ page }) => {
    await installBackend(
      page,
      `(s) => { s.config.debug_mode = true; }`,
      `{ check_firmware_update: ({ product }) => ({ product, current_version: '0.1.0+1', update_available: true, version: '0.2.0+1',
          force: true, min_from_version: null, blocked: false, revoked_current: true, notes: '修复连接', message: '', artifact: null }),
         start_cloud_firmware_update: ({ product }) => new Promise((resolve) => { window.__finishCloud = () => resolve({ product, result: 'success',
          detail: '', from_version: '0.1.0+1', to_version: '0.2.0+1',
          slots: [{ slot: 0, version: '0.1.0+1', active: false, confirmed: true, pending: false, bootable: true },
                  { slot: 1, version: '0.2.0+2', active: true, confirmed: true, pending: false, bootable: true }] }); }) }`,
    );
    await openSettings(page, '连接与固件');
    const row = page.getByTestId('firmware-update-row');
    await row.getByRole('button', { name: '检查更新' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('鼠标发现新固件 0.2.0+1');
    await expect(row).toContainText('可升级到 0.2.0+1（必须更新） · 修复连接');
    await expect(row).toContainText('当前版本已被撤回，请立即更新');
    await row.getByRole('button', { name: '立即更新' }).click();
    await expect(row.getByRole('button', { name: '处理中…' })).toBeDisabled();
    await emit(page, 'kestovane:firmware-update', { product: 'mouse_fw', phase: 'downloading', percent: 30, detail: '正在下载固件', info: null });
    await expect(page.getByRole('progressbar', { name: '鼠标固件云端更新进度' })).toHaveAttribute('aria-valuenow', '30');
    await expect(page.getByText('[downloading] 正在下载固件')).toBeVisible();
    await page.evaluate(() => (window as unknown as { __finishCloud: () => void }).__finishCloud());
    await expect(page.locator('.toast-strip.ok')).toHaveText('固件更新完成');
    await expect(row).toContainText('0.2.0+2');
    await expect(row).not.toContainText('可升级到');
  });

  test('changing the channel after a check removes the upgrade line until the next check', async ({ page }) => {
    await page.goto('/');
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '连接与固件' }).click();
    const row = page.getByTestId('firmware-update-row');
    await row.getByRole('button', { name: '检查更新' }).click();
    await expect(row).toContainText('可升级到 0.2.0+1 · 预览模式：模拟发现新版本');
    const client = page.getByTestId('app-update-row');
    await client.getByRole('button', { name: '检查更新' }).click();
    await expect(client).toContainText('可升级到 0.2.0 · 预览模式：模拟发现新版本');
    await page.getByRole('radiogroup', { name: '更新通道' }).getByRole('radio', { name: '测试版' }).click();
    await expect(page.getByRole('radiogroup', { name: '更新通道' }).getByRole('radio', { name: '测试版' })).toHaveAttribute('aria-checked', 'true');
    await expect(row).not.toContainText('可升级到');
    await expect(client).not.toContainText('可升级到');
    await expect(row.getByRole('button', { name: '立即更新' })).toHaveCount(0);
  });

  test('the service address field shows the stored address until typed, and saves the trimmed text', async ({ page }) => {
    await installBackend(page);
    await openSettings(page, '连接与固件');
    const field = page.getByLabel('更新服务地址');
    await expect(field).toHaveValue('https://updates.example.com');
    const save = page.getByRole('button', { name: '保存地址' });
    await expect(save).toBeDisabled();
    await field.fill(' https://updates.kestovane.example/ ');
    await save.click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('已保存更新服务地址');
    expect((await bridgeCalls(page, 'patch_config')).at(-1)!.args).toEqual({ patch: { cloud_base_url: 'https://updates.kestovane.example/' } });
  });

  test('installing the client update shows its progress; a failure clears it', async ({ page }) => {
    await installBackend(
      page,
      '(s) => {}',
      `{ check_app_update: () => ({ version: '0.3.0', notes: '', date: null }),
         install_app_update: () => new Promise((_, reject) => { window.__failInstall = () => reject(new Error(JSON.stringify('签名校验失败'))); }) }`,
    );
    await openSettings(page, '连接与固件');
    const client = page.getByTestId('app-update-row');
    await client.getByRole('button', { name: '检查更新' }).click();
    await expect(client).toContainText('可升级到 0.3.0');
    await client.getByRole('button', { name: '更新并重启' }).click();
    await emit(page, 'kestovane:app-update', { phase: 'downloading', chunk: 50, total: 200 });
    await expect(page.getByRole('progressbar', { name: '客户端更新' })).toHaveAttribute('aria-valuenow', '25');
    await page.evaluate(() => (window as unknown as { __failInstall: () => void }).__failInstall());
    await expect(page.locator('.toast-strip.warm')).toHaveText('安装客户端更新失败：签名校验失败');
    await expect(page.getByRole('progressbar', { name: '客户端更新' })).toHaveCount(0);
    await expect(client.getByRole('button', { name: '检查更新' })).toBeEnabled();
  });
});

// The platform is the back end's (`permissions.platform`): the desktop's own words on Linux, the
// product's texts elsewhere.
for (const { platform, theme, shortcut } of [
  { platform: 'linux', theme: '自动匹配桌面外观', shortcut: 'Ctrl+Shift+D' },
  { platform: 'macos', theme: '自动匹配 macOS 外观', shortcut: '⌘⇧D' },
  { platform: 'windows', theme: '自动匹配 macOS 外观', shortcut: '⌘⇧D' },
]) {
  test(`on ${platform} the theme hint and the debug shortcut read "${theme}" and "${shortcut}"`, async ({ page }) => {
    await installBackend(page, `(s) => { s.permissions.platform = ${JSON.stringify(platform)}; }`);
    await openSettings(page, '通用与外观');
    const system = page.getByRole('radiogroup', { name: '界面主题' }).getByRole('radio', { name: /跟随系统/ });
    await expect(system.locator('.segment-hint')).toHaveText(theme);
    const debug = page.locator('.setting-toggle-row').filter({ has: page.getByRole('switch', { name: '调试模式' }) });
    await expect(debug.locator('.setting-toggle-desc')).toHaveText(`面向开发与硬件测试：开启后显示按键矩阵检测、底层协议遥测、工程诊断台与运行日志（快捷键 ${shortcut}）`);
    await page.getByRole('switch', { name: '调试模式' }).click();
    const exit = page.getByRole('button', { name: /退出调试模式/ });
    await expect(exit.locator('kbd')).toHaveText(shortcut);
    await expect(exit).toHaveAttribute('title', `点击返回标准用户模式（快捷键 ${shortcut}）`);
    const words = await page.locator('body').innerText();
    if (platform === 'linux') expect(words).not.toMatch(/macOS|⌘/);
  });
}
