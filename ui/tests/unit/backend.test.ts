import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backendApi, errorText, inDesktopShell, onBackendEvent, previewState, resetPreviewState } from '../../src/theme/backend';
import { previewWaveform } from '../../src/theme/preview';
import { MockBridge, bridgeFailure } from './bridge';

beforeEach(() => resetPreviewState());

describe('preview mode', () => {
  it('is on without the bridge object and off with it', () => {
    expect(inDesktopShell()).toBe(false);
    new MockBridge().install();
    expect(inDesktopShell()).toBe(true);
  });

  it('touchpad gain needs the BLE transport and the preview address', async () => {
    await expect(backendApi.touchpadGain('AA:BB', null)).rejects.toThrow('请先连接鼠标');
    expect(await backendApi.touchpadGain('BLE GATT', null)).toBe(2);
    expect(await backendApi.touchpadGain('BLE GATT', 6)).toBe(6);
    expect(await backendApi.touchpadGain('BLE GATT', null)).toBe(6);
    await backendApi.disconnectDevice();
    for (const gain of [null, 3]) await expect(backendApi.touchpadGain('BLE GATT', gain)).rejects.toThrow('请先连接鼠标');
    await backendApi.connectDevice();
    expect(await backendApi.touchpadGain('BLE GATT', null)).toBe(6);
  });

  it('connect and disconnect set the preview status and transport', async () => {
    await backendApi.disconnectDevice();
    let s = await backendApi.getSnapshot();
    expect([s.connection_status, s.active_transport]).toEqual(['disconnected', 'none']);
    await backendApi.connectDevice();
    s = await backendApi.getSnapshot();
    expect([s.connection_status, s.active_transport]).toEqual(['connected', 'ble']);
  });

  it('the main window sees an idle HUD; the HUD route sees the recording one', async () => {
    const main = await backendApi.getSnapshot();
    expect(main.hud).toMatchObject({ phase: 'idle', visible: false, level: 0, seconds: 0 });
    expect(main.mouse_status?.battery_percent).toBe(86);
    window.location.hash = '#/hud';
    const hud = await backendApi.getSnapshot();
    expect(hud.hud).toMatchObject({ phase: 'recording', visible: true, seconds: 2.4, level: 0.68, db: -18.4 });
    const [h, theme] = await backendApi.getHudView();
    expect(h.waveform).toEqual(previewWaveform);
    expect(theme).toBe('system');
  });

  it('snapshots are copies: changing one leaves the preview state alone', async () => {
    const s = await backendApi.getSnapshot();
    s.config.debug_mode = true;
    s.logs.length = 0;
    const again = await backendApi.getSnapshot();
    expect(again.config.debug_mode).toBe(false);
    expect(again.logs).toHaveLength(5);
  });

  it('patches merge top-level keys and asr one level deeper', async () => {
    const s = await backendApi.patchConfig({ debug_mode: true, asr: { provider: 'open_ai_compatible' } });
    expect(s.config.debug_mode).toBe(true);
    expect(s.config.asr.provider).toBe('open_ai_compatible');
    expect(s.config.asr.threads).toBe(4);
    expect(s.config.asr.cloud_model).toBe('whisper-1');
    expect(previewState().snapshot.config.asr.idle_unload_secs).toBe(300);
  });

  it('clearing the logs leaves one entry', async () => {
    const s = await backendApi.clearLogs();
    expect(s.logs).toEqual([{ time: '00:00:00.000', level: 'info', message: '运行日志已清空' }]);
  });

  it('deletes a recording by name', async () => {
    expect(await backendApi.listRecordings()).toHaveLength(3);
    await backendApi.deleteRecording('20261216-103807-s14.wav');
    expect((await backendApi.listRecordings()).map((r) => r.name)).toEqual([
      '20261216-104215-s15.wav',
      '20261216-103512-s13.partial.wav',
    ]);
  });

  it('answers the macro, WeChat, firmware and update commands with the sample facts', async () => {
    expect(await backendApi.executeVoiceMacro('builtin-copy')).toBe('预览模式：已模拟执行宏 (builtin-copy)');
    const t = await backendApi.testVoiceMacroUtterance('打开微信', true);
    expect(t).toMatchObject({ matched: true, executed: true, macro_id: 'builtin-open-wechat', matched_trigger: '打开微信' });
    expect(t.message).toBe('预览模式：模拟匹配「打开微信」');
    await expect(backendApi.wechatAudioOutput()).rejects.toThrow('请在桌面客户端检测虚拟音频设备');
    await expect(backendApi.installWechatAudioDriver()).rejects.toThrow('请在桌面客户端安装驱动');
    expect(await backendApi.pickFirmwareFile()).toBe('build-ota/firmware/zephyr/zephyr.signed.bin');
    const slots = await backendApi.startBleOta('x.bin');
    expect(slots.map((s) => [s.slot, s.version, s.active, s.pending])).toEqual([
      [0, '1.4.0', true, false],
      [1, '1.3.2', false, false],
    ]);
    const info = await backendApi.checkFirmwareUpdate('mouse_fw');
    expect(info).toMatchObject({ product: 'mouse_fw', update_available: true, version: '0.2.0+1' });
    expect(info.artifact).toMatchObject({ size: 1048576, sha256: '0'.repeat(64) });
    expect(await backendApi.checkAppUpdate()).toEqual({ version: '0.2.0', notes: '预览模式：模拟发现新版本', date: null });
  });

  it('events resolve to a no-op unsubscribe', async () => {
    const off = await onBackendEvent('kestovane:hud', () => {});
    expect(() => off()).not.toThrow();
  });
});

describe('in the desktop shell', () => {
  it.each([
    ['getSnapshot', [], 'get_snapshot', {}],
    ['getHudView', [], 'get_hud_view', {}],
    ['touchpadGain', ['AA:BB', null], 'touchpad_gain', { address: 'AA:BB', gain: null }],
    ['touchpadGain', ['AA:BB', 5], 'touchpad_gain', { address: 'AA:BB', gain: 5 }],
    ['patchConfig', [{ debug_mode: true }], 'patch_config', { patch: { debug_mode: true } }],
    ['retranscribe', ['a.wav'], 'retranscribe_recording', { name: 'a.wav', autoPaste: false }],
    ['retranscribe', ['a.wav', true], 'retranscribe_recording', { name: 'a.wav', autoPaste: true }],
    ['deleteRecording', ['a.wav'], 'delete_recording', { name: 'a.wav' }],
    ['copyText', ['hi'], 'copy_text', { text: 'hi' }],
    ['startBleOta', ['/tmp/f.bin'], 'start_ble_ota', { firmwarePath: '/tmp/f.bin' }],
    ['executeVoiceMacro', ['m1'], 'execute_voice_macro', { macroId: 'm1' }],
    ['testVoiceMacroUtterance', ['复制', false], 'test_voice_macro_utterance', { utterance: '复制', execute: false }],
    ['checkFirmwareUpdate', ['mouse_fw'], 'check_firmware_update', { product: 'mouse_fw' }],
    ['startCloudFirmwareUpdate', ['mouse_fw'], 'start_cloud_firmware_update', { product: 'mouse_fw' }],
    ['dismissHud', [], 'dismiss_hud', {}],
    ['installAppUpdate', [], 'install_app_update', {}],
  ] as const)('%s(%j) invokes %s with %j', async (method, args, cmd, expected) => {
    const bridge = new MockBridge({ [cmd]: () => null }).install();
    await (backendApi[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(bridge.calls).toEqual([{ cmd, args: expected }]);
  });

  it('a failure rejects with the back end text, unquoted', async () => {
    new MockBridge({
      touchpad_gain: () => {
        throw bridgeFailure('增益必须在 1 到 8 之间');
      },
    }).install();
    await expect(backendApi.touchpadGain('AA', 9)).rejects.toThrow(/^增益必须在 1 到 8 之间$/);
  });

  it('the file dialog gives one path or null', async () => {
    for (const [reply, path] of [
      ['/a.bin', '/a.bin'],
      [['/b.bin'], '/b.bin'],
      [['/a.bin', '/b.bin'], null],
      [null, null],
    ] as const) {
      const bridge = new MockBridge({ open_file_dialog: () => reply }).install();
      expect(await backendApi.pickFirmwareFile()).toBe(path);
      expect(bridge.calls[0].args).toEqual({
        title: '选择 Kestovane 签名固件 (.signed.bin)',
        multiple: false,
        filters: [{ name: 'Signed Firmware', extensions: ['bin'] }],
      });
    }
  });

  it('subscribes through listen and unsubscribes through what it returned', async () => {
    const bridge = new MockBridge().install();
    const seen = vi.fn();
    const off = await onBackendEvent('kestovane:hud', seen);
    bridge.emit('kestovane:hud', { phase: 'done' });
    off();
    bridge.emit('kestovane:hud', { phase: 'idle' });
    expect(seen.mock.calls).toEqual([[{ phase: 'done' }]]);
  });
});

describe('errorText', () => {
  it.each([
    [new Error('"请先连接鼠标"'), '请先连接鼠标'],
    [new Error('plain text'), 'plain text'],
    ['"quoted"', 'quoted'],
    ['"not json', '"not json'],
    [{ message: 'obj' }, 'obj'],
    [42, '42'],
  ])('%j → %s', (input, text) => expect(errorText(input)).toBe(text));
});
