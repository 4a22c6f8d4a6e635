// The tab "device": automatic connection, the touchpad pointer gain, the firmware upgrade from a
// file with its four steps, and the cloud updates of the client and of the mouse firmware.
import { useCallback, useEffect, useRef, useState } from 'react';
import { FolderOpen, RefreshCw, Upload } from 'lucide-react';
import type { AppViewProps } from '../../app/context';
import { backendApi, errorText } from '../../theme/backend';
import { SegmentGrid, SettingToggle } from '../../theme/widgets';
import type { ImageSlotInfo } from '../../theme/types';
import { ProgressBar } from './parts';
import { gainText, upgradeStepIndex, upgradeStepState, upgradeSteps, versionAfterUpdate } from './logic';

const firmwareProduct = 'mouse_fw';

/** Reads the mouse's pointer-gain step, lets the user pick another and writes it. */
export function TouchpadGainControl({ address }: { address: string }) {
  const [current, setCurrent] = useState<number | null>(null);
  const [pending, setPending] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // A read on creation and on every retry; a reply for an earlier read is dropped.
  useEffect(() => {
    let live = true;
    setError(null);
    backendApi.touchpadGain(address, null).then(
      (step) => {
        if (!live) return;
        setCurrent(step);
        setPending(step);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [address, retry]);

  const apply = async () => {
    if (pending === null) return;
    setSaving(true);
    try {
      const step = await backendApi.touchpadGain(address, pending);
      if (!alive.current) return;
      setCurrent(step);
      setPending(step);
    } catch (e) {
      if (!alive.current) return;
      setCurrent(null);
      setPending(null);
      setError(errorText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  if (error !== null) {
    return (
      <div className="status-line">
        <span className="status-line-text warm-text" role="alert">
          {error}
        </span>
        <button type="button" className="btn sm" onClick={() => setRetry((n) => n + 1)}>
          重新读取
        </button>
      </div>
    );
  }
  if (current === null || pending === null) return <p className="card-hint">正在读取鼠标设置…</p>;
  return (
    <div className="settings-block">
      <p className="card-hint">1× 为原始速度。调高倍率，同样的滑动距离可以让光标移得更远。</p>
      <div className="gain-row">
        <input
          type="range"
          className="gain-slider"
          min={1}
          max={8}
          step={1}
          value={pending}
          aria-label="触控板指针倍率"
          aria-valuetext={gainText(pending) + ' 倍'}
          onChange={(e) => setPending(Number(e.target.value))}
        />
        <span className="gain-value mono" data-testid="gain-value">
          {gainText(pending)}×
        </span>
        <button type="button" className="btn sm primary" disabled={saving || pending === current} onClick={() => void apply()}>
          {saving ? '正在保存…' : '应用到鼠标'}
        </button>
      </div>
      <p className="card-hint" data-testid="gain-current">
        鼠标当前倍率 {gainText(current)}×
      </p>
    </div>
  );
}

function TouchpadCard({ app }: AppViewProps) {
  const { snapshot } = app;
  const status = snapshot.connection_status;
  const connected = status === 'connected' || status === 'recording';
  const busy = app.deviceTab.flashing || status === 'ota';
  const device = snapshot.device;
  let body;
  if (connected && !busy && device?.supports_touchpad_gain) body = <TouchpadGainControl key={device.address} address={device.address} />;
  else if (busy) body = <p className="card-hint">固件更新完成后即可读取指针倍率。</p>;
  else if (connected && device) body = <p className="card-hint">请先将鼠标固件更新至 0.1.0+2 或更高版本，即可调节指针倍率。</p>;
  else body = <p className="card-hint">连接鼠标后即可查看和调节指针倍率。</p>;
  return (
    <section className="surface-card" aria-label="触控板 DPI">
      <h2 className="card-title">触控板 DPI</h2>
      {body}
    </section>
  );
}

function SlotChip({ slot, debug }: { slot: ImageSlotInfo; debug: boolean }) {
  let pill: string;
  if (debug) {
    pill =
      (slot.active ? 'Active' : 'Standby') +
      ' · ' +
      (slot.confirmed ? 'Confirmed' : 'Pending') +
      (slot.pending ? ' · SwapPending' : '') +
      ' · bootable=' +
      String(slot.bootable);
  } else {
    pill = slot.confirmed ? '正常' : '校验中';
  }
  return (
    <li className="slot-chip">
      <span className="slot-name">{debug ? 'Slot ' + slot.slot : slot.active ? '当前版本' : '备份版本'}</span>
      <span className="mono">v{slot.version}</span>
      <span className={'pill ' + (slot.confirmed ? 'ok' : 'warm')}>{pill}</span>
    </li>
  );
}

function FileUpgradeCard({ app }: AppViewProps) {
  const { debugMode, deviceTab } = app;
  const ota = app.progress.ota;
  const busy = deviceTab.flashing || app.snapshot.connection_status === 'ota';
  const index = upgradeStepIndex(ota, busy);
  const showStepper = debugMode || busy || ota !== null || deviceTab.firmwarePath !== '';

  const setPath = (path: string) => {
    app.patchDeviceTab({ firmwarePath: path, slots: null });
    app.clearOtaProgress();
  };

  const pick = async () => {
    try {
      const path = await backendApi.pickFirmwareFile();
      if (path !== null) setPath(path);
    } catch (e) {
      app.notify('warm', '选择文件失败：' + errorText(e));
    }
  };

  const start = async () => {
    app.patchDeviceTab({ flashing: true, slots: null });
    app.clearOtaProgress();
    app.clearToast();
    try {
      const slots = await backendApi.startBleOta(deviceTab.firmwarePath);
      app.patchDeviceTab({ slots });
      app.notify('ok', debugMode ? 'BLE OTA 安全升级流程已完成' : '鼠标固件更新已完成');
    } catch (e) {
      app.notify('warm', '固件更新：' + errorText(e));
    } finally {
      app.patchDeviceTab({ flashing: false });
    }
  };

  return (
    <section className="surface-card" aria-label="鼠标固件更新">
      <div className="card-head">
        <div>
          {debugMode && <p className="kicker">NRF54L10 · BLE MCUMGR SMP</p>}
          <h2 className="card-title">鼠标固件更新</h2>
        </div>
        {debugMode && <span className="pill neutral">Ed25519 · Swap-Move</span>}
      </div>
      <p className="card-hint">
        {debugMode
          ? '遵循 MCUboot A/B 双槽安全机制，升级异常自动回滚至原可用版本。'
          : '选择官方发布的鼠标固件文件即可无线更新，更新过程具备自动回滚保护。'}
      </p>
      {showStepper && (
        <ol className="ota-steps" aria-label="更新步骤">
          {upgradeSteps.map((s, i) => {
            const state = upgradeStepState(index, i);
            return (
              <li key={s.key} className={'ota-step ' + state} data-state={state} aria-current={state === 'current' ? 'step' : undefined}>
                <span className="ota-step-number">{s.number}</span>
                <span>{debugMode ? s.debugLabel : s.label}</span>
              </li>
            );
          })}
        </ol>
      )}
      <div className="file-row">
        <input
          className="text-input"
          aria-label="固件文件"
          placeholder={debugMode ? '选择签名固件 (zephyr.signed.bin)' : '选择鼠标固件文件…'}
          value={deviceTab.firmwarePath}
          disabled={busy}
          spellCheck={false}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="button" className="btn" disabled={busy} onClick={() => void pick()}>
          <FolderOpen size={14} aria-hidden="true" />
          选择文件
        </button>
        <button type="button" className="btn primary" disabled={busy || deviceTab.firmwarePath === ''} onClick={() => void start()}>
          <Upload size={14} aria-hidden="true" />
          {busy ? '更新中…' : '开始更新'}
        </button>
      </div>
      {ota && (
        <ProgressBar label="固件更新进度" percent={ota.percent} caption={debugMode ? '[' + ota.stage + '] ' + ota.detail : ota.detail} />
      )}
      {deviceTab.slots && deviceTab.slots.length > 0 && (
        <ul className="slot-list" aria-label="固件槽位">
          {deviceTab.slots.map((s) => (
            <SlotChip key={s.slot} slot={s} debug={debugMode} />
          ))}
        </ul>
      )}
    </section>
  );
}

function CloudUpdateCard({ app }: AppViewProps) {
  const { snapshot, debugMode, deviceTab } = app;
  const config = snapshot.config;
  const check = app.progress.firmwareChecks[firmwareProduct] ?? null;
  const status = app.progress.firmware;
  // A file upgrade holds the mouse too, so it blocks the cloud firmware buttons as well.
  const firmwareBusy = deviceTab.firmwareBusy !== null || deviceTab.flashing;
  const percent = app.progress.appUpdatePercent;
  const typed = deviceTab.serviceAddress;

  const saveAddress = () =>
    void app.saveConfig({ cloud_base_url: typed.trim() }, '已保存更新服务地址', () => app.patchDeviceTab({ serviceAddress: '' }));

  const changeChannel = (channel: string) =>
    void app.saveConfig({ update_channel: channel }, undefined, () => {
      app.patchDeviceTab({ appUpdateInfo: null });
      app.clearFirmwareChecks();
    });

  const checkApp = async () => {
    app.patchDeviceTab({ appUpdateBusy: true });
    app.clearToast();
    try {
      const info = await backendApi.checkAppUpdate();
      app.patchDeviceTab({ appUpdateInfo: info });
      if (!info) app.notify('ok', '客户端已是最新版本');
    } catch (e) {
      app.notify('warm', '检查客户端更新失败：' + errorText(e));
    } finally {
      app.patchDeviceTab({ appUpdateBusy: false });
    }
  };

  const installApp = async () => {
    app.patchDeviceTab({ appUpdateBusy: true });
    app.resetAppUpdateProgress(0);
    app.clearToast();
    try {
      await backendApi.installAppUpdate();
    } catch (e) {
      app.notify('warm', '安装客户端更新失败：' + errorText(e));
      app.resetAppUpdateProgress(null);
      app.patchDeviceTab({ appUpdateBusy: false });
    }
  };

  const checkFirmware = async () => {
    app.patchDeviceTab({ firmwareBusy: firmwareProduct });
    app.clearToast();
    try {
      const info = await backendApi.checkFirmwareUpdate(firmwareProduct);
      app.patchDeviceTab({ mouseVersion: info.current_version });
      app.setFirmwareCheck(firmwareProduct, info);
      if (info.blocked) app.notify('warm', info.message);
      else if (info.update_available) app.notify('ok', '鼠标发现新固件 ' + (info.version ?? ''));
      else app.notify('ok', info.message || '鼠标固件已是最新版本');
    } catch (e) {
      app.notify('warm', '检查固件更新失败：' + errorText(e));
    } finally {
      app.patchDeviceTab({ firmwareBusy: null });
    }
  };

  const updateFirmware = async () => {
    app.patchDeviceTab({ firmwareBusy: firmwareProduct });
    app.clearToast();
    try {
      const outcome = await backendApi.startCloudFirmwareUpdate(firmwareProduct);
      app.notify('ok', outcome.detail || '固件更新完成');
      app.patchDeviceTab({ mouseVersion: versionAfterUpdate(outcome.slots, outcome.to_version) });
      app.clearFirmwareChecks(firmwareProduct);
    } catch (e) {
      app.notify('warm', '固件更新：' + errorText(e));
    } finally {
      app.patchDeviceTab({ firmwareBusy: null });
    }
  };

  let checkLine: string | null = null;
  if (check) {
    if (check.update_available) {
      checkLine = '可升级到 ' + (check.version ?? '') + (check.force ? '（必须更新）' : '') + (check.notes ? ' · ' + check.notes : '');
    } else if (check.message) {
      checkLine = check.message;
    }
  }
  const appInfo = deviceTab.appUpdateInfo;

  return (
    <section className="surface-card" aria-label="云端更新">
      <div className="card-head">
        <div>
          {debugMode && <p className="kicker">/v1/app/update · /v1/firmware/check</p>}
          <h2 className="card-title">云端更新</h2>
        </div>
        {debugMode && <span className="pill neutral">SHA-256 · minisign</span>}
      </div>
      <p className="card-hint">
        {debugMode
          ? '从更新服务查询客户端与鼠标固件。固件通过 SHA-256 校验后，经蓝牙 SMP 写入鼠标。'
          : '连接 Kestovane 更新服务，检查客户端与设备固件的新版本。'}
      </p>

      <div className="file-row">
        <input
          className="text-input"
          type="url"
          aria-label="更新服务地址"
          placeholder="https://updates.example.com"
          value={typed !== '' ? typed : config.cloud_base_url}
          spellCheck={false}
          onChange={(e) => app.patchDeviceTab({ serviceAddress: e.target.value })}
        />
        <button type="button" className="btn" disabled={typed.trim() === ''} onClick={saveAddress}>
          保存地址
        </button>
      </div>

      <div className="settings-block">
        <span className="field-label">更新通道</span>
        <SegmentGrid
          label="更新通道"
          columns={2}
          value={config.update_channel}
          disabled={app.saving || firmwareBusy || deviceTab.appUpdateBusy}
          options={[
            { value: 'stable', label: '稳定版' },
            { value: 'beta', label: '测试版' },
          ]}
          onChange={changeChannel}
        />
      </div>

      <div className="update-row" data-testid="app-update-row">
        <div className="update-row-text">
          <span className="update-row-title">客户端</span>
          <span className="mono">v{snapshot.diagnostics?.env?.app_version ?? ''}</span>
          {appInfo && (
            <span className="update-row-note">
              可升级到 {appInfo.version}
              {appInfo.notes ? ' · ' + appInfo.notes : ''}
            </span>
          )}
        </div>
        <div className="update-row-actions">
          <button type="button" className="btn sm" disabled={deviceTab.appUpdateBusy} onClick={() => void checkApp()}>
            <RefreshCw size={13} aria-hidden="true" />
            {deviceTab.appUpdateBusy ? '处理中…' : '检查更新'}
          </button>
          {appInfo && (
            <button type="button" className="btn sm primary" disabled={deviceTab.appUpdateBusy} onClick={() => void installApp()}>
              更新并重启
            </button>
          )}
        </div>
      </div>
      {percent !== null && <ProgressBar label="客户端更新" percent={percent} caption="客户端更新" />}

      <div className="update-row" data-testid="firmware-update-row">
        <div className="update-row-text">
          <span className="update-row-title">鼠标固件</span>
          <span className="mono">{deviceTab.mouseVersion ?? '版本未读取'}</span>
          {checkLine !== null && <span className="update-row-note">{checkLine}</span>}
          {check?.revoked_current && <span className="update-row-note warm-text">当前版本已被撤回，请立即更新</span>}
        </div>
        <div className="update-row-actions">
          <button type="button" className="btn sm" disabled={firmwareBusy} onClick={() => void checkFirmware()}>
            <RefreshCw size={13} aria-hidden="true" />
            {deviceTab.firmwareBusy === firmwareProduct ? '处理中…' : '检查更新'}
          </button>
          {check && check.update_available && !check.blocked && (
            <button type="button" className="btn sm primary" disabled={firmwareBusy} onClick={() => void updateFirmware()}>
              立即更新
            </button>
          )}
        </div>
      </div>
      {status && status.product === firmwareProduct && (
        <ProgressBar
          label="鼠标固件云端更新进度"
          percent={status.percent}
          caption={(debugMode ? '[' + status.phase + '] ' : '') + status.detail}
        />
      )}
    </section>
  );
}

export default function DeviceTab({ app }: AppViewProps) {
  const saveAuto = useCallback((next: boolean) => void app.saveConfig({ auto_connect_on_launch: next }), [app]);
  return (
    <>
      <section className="surface-card" aria-label="蓝牙连接">
        <h2 className="card-title">蓝牙连接</h2>
        <SettingToggle
          label="打开应用时自动连接鼠标"
          description="启动后自动恢复上次使用的连接方式"
          checked={app.snapshot.config.auto_connect_on_launch}
          onChange={saveAuto}
        />
      </section>
      <TouchpadCard app={app} />
      <FileUpgradeCard app={app} />
      <CloudUpdateCard app={app} />
    </>
  );
}
