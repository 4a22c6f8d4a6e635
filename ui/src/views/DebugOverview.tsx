// The overview in debug mode: which keys are held (live events, the key chips or the scripted
// demo), a telemetry ribbon and the link and pipeline cards. The stage backdrop behind it shares
// the same state (`app.stage`).
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';
import { Activity, ArrowRight, Link2, Plug, RotateCw, ScrollText, Unplug } from 'lucide-react';
import type { AppViewProps } from '../app/context';
import { statusDotClass, statusName } from '../app/Sidebar';
import { isBatteryLow } from '../app/logic';
import { backendApi, errorText } from '../theme/backend';
import { WaveMeter } from '../theme/widgets';
import type { ChannelId } from '../debug/stage';
import type { StageFocus } from '../debug/useMouseStageChannels';
import { useHud } from '../app/hudStore';

interface Chip {
  label: string;
  focus: StageFocus;
  channel?: ChannelId;
}
const chips: Chip[] = [
  { label: 'DIAL', focus: 'dial' },
  { label: 'SW1', focus: 'sw1', channel: 'sw1' },
  { label: 'SW2', focus: 'sw2', channel: 'sw2' },
  { label: 'SW3', focus: 'rocker', channel: 'sw3' },
  { label: 'SW4', focus: 'rocker', channel: 'sw4' },
  { label: 'USB-C', focus: 'tail' },
];

export default function DebugOverview({ app }: AppViewProps) {
  const { snapshot, stage } = app;
  const hud = useHud(app);
  const status = snapshot.connection_status;
  const transportActive = snapshot.active_transport !== 'none' && snapshot.active_transport !== '';
  const address = snapshot.device?.address;
  const ms = snapshot.mouse_status;
  const battery = typeof ms?.battery_percent === 'number' ? ms.battery_percent : null;
  const charging = ms?.usb_charging === true;
  const batteryWarm = charging || isBatteryLow(ms);
  const linked = status === 'connected' || status === 'connecting' || status === 'recording';
  const diag = snapshot.diagnostics ?? ({} as Partial<typeof snapshot.diagnostics>);
  const audio = diag.audio;
  const asr = diag.asr;
  const sw1 = stage.active.includes('sw1');
  const newest = app.recordings.find((r) => r.complete && (r.transcript?.text ?? '').trim() !== '');

  const disconnect = async () => {
    try {
      await backendApi.disconnectDevice();
      await app.refreshSnapshot();
    } catch (e) {
      app.notify('warm', '连接操作失败：' + errorText(e));
    }
  };

  const chipKey = (c: Chip, pressed: boolean) => (e: ReactKeyboardEvent) => {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    e.preventDefault();
    if (pressed && e.repeat) return;
    if (c.channel) stage.simulate(c.channel, pressed);
    else if (c.label === 'DIAL' && pressed) stage.scrollPulse(-1);
  };

  let pipelinePill: string;
  if (stage.recording) pipelinePill = `REC ${hud.seconds.toFixed(2)}s`;
  else if (sw1) pipelinePill = 'SW1 SIM';
  else
    pipelinePill = `${audio ? audio.sample_rate_hz / 1000 : '—'} kHz / ${audio ? audio.frame_duration_us / 1000 : '—'} ms LC3`;

  return (
    <div className="debug-overview">
      <div className="debug-topbar">
        <span className="debug-topbar-status">
          <span className={statusDotClass(status)} aria-hidden="true" />
          <span>{statusName(status)}</span>
          {transportActive && (
            <>
              <span aria-hidden="true">·</span>
              <span className="mono">BLE GATT</span>
            </>
          )}
          {address && (
            <>
              <span aria-hidden="true">·</span>
              <span className="mono">{address}</span>
            </>
          )}
        </span>
        <div className="mode-switch" role="group" aria-label="视觉触发模式">
          <button type="button" className={'btn sm' + (stage.mode === 'live' ? ' primary' : ' ghost')} aria-pressed={stage.mode === 'live'} onClick={() => stage.setMode('live')}>
            实时
          </button>
          <button type="button" className={'btn sm' + (stage.mode === 'demo' ? ' primary' : ' ghost')} aria-pressed={stage.mode === 'demo'} onClick={() => stage.setMode('demo')}>
            演示
          </button>
        </div>
      </div>

      <div className="debug-title-block">
        <h1 className="hero-title">Kestovane</h1>
        <p className="hero-subtitle">{snapshot.device?.name || 'Kestovane Voice Mouse'}</p>
        <span className="pill warm">V1.2 · DEBUG</span>
      </div>

      <section className={'stage-live tone-' + stage.tone} aria-label="HID 按键与实时状态">
        <p className="kicker">HID 按键与实时状态</p>
        <p className="stage-headline" aria-live="polite" data-testid="stage-headline">
          {stage.headline}
        </p>
        <p className="stage-subline">{stage.subline}</p>
      </section>

      <div className="debug-metrics">
        <div className={'debug-metric' + (batteryWarm ? ' warm' : '')}>
          <span className="debug-metric-label">电量</span>
          <span className="debug-metric-value">{battery !== null ? battery + '%' : '—'}</span>
          <span className="debug-metric-sub">{charging ? '充电中' : battery !== null ? '电池供电' : '待同步'}</span>
          <div className="progress-rail" aria-hidden="true">
            <div className={'progress-fill' + (batteryWarm ? ' warm' : '')} style={{ width: (battery ?? 0) + '%' }} />
          </div>
        </div>
        <div className="debug-metric">
          <span className="debug-metric-label">链路</span>
          <span className="debug-metric-value">{transportActive ? 'BLE GATT' : '待机'}</span>
          <span className="debug-metric-sub">{transportActive && ms ? `${ms.rssi_dbm} dBm` : '未连接'}</span>
        </div>
        <div className="debug-metric">
          <span className="debug-metric-label">会话</span>
          <span className="debug-metric-value">{snapshot.completed_sessions}</span>
          <span className="debug-metric-sub">{snapshot.frames}f</span>
        </div>
      </div>

      <div className="hero-actions">
        {linked ? (
          <>
            <button type="button" className="btn primary" onClick={() => app.setView('diagnostics')}>
              <Activity size={14} aria-hidden="true" /> 工程诊断
            </button>
            <button type="button" className="btn" onClick={() => app.setView('logs')}>
              <ScrollText size={14} aria-hidden="true" />
              运行日志 ({snapshot.logs.length})
            </button>
            <button type="button" className="btn" disabled={app.reconnecting} onClick={() => void app.reconnect()}>
              <RotateCw size={14} aria-hidden="true" />
              重连
            </button>
            <button type="button" className="btn subtle-danger" onClick={() => void disconnect()}>
              <Unplug size={14} aria-hidden="true" />
              断开
            </button>
          </>
        ) : (
          <>
            <button type="button" className="btn primary" onClick={() => void app.connectToggle()}>
              <Plug size={14} aria-hidden="true" />
              连接鼠标
            </button>
            <button type="button" className="btn" onClick={() => app.setView('diagnostics')}>
              <Activity size={14} aria-hidden="true" />
              工程诊断
            </button>
          </>
        )}
      </div>

      <section className="key-bar" aria-label="硬件结构与实时按键预览">
        <div className="key-bar-head">
          <span className="kicker">硬件结构与实时按键预览</span>
          <span className="card-hint">HID 通道自检 · 悬停定位 / 按住模拟</span>
        </div>
        <div className="key-chips">
          {chips.map((c) => {
            const lit =
              c.label === 'DIAL' ? stage.scrolling : c.label === 'USB-C' ? charging : c.channel ? stage.active.includes(c.channel) : false;
            const warm = c.label === 'SW2' || (c.label === 'USB-C' && charging);
            const release = c.channel ? () => stage.simulate(c.channel!, false) : undefined;
            return (
              <button
                key={c.label}
                type="button"
                className={'key-chip' + (lit ? ' lit' : '') + (warm ? ' warm' : '')}
                aria-pressed={c.channel ? stage.active.includes(c.channel) : undefined}
                data-stage-ignore=""
                onMouseEnter={() => stage.setFocus(c.focus)}
                onMouseLeave={() => stage.setFocus(null)}
                onFocus={() => stage.setFocus(c.focus)}
                onBlur={() => {
                  stage.setFocus(null);
                  release?.();
                }}
                onPointerDown={c.channel ? () => stage.simulate(c.channel!, true) : undefined}
                onPointerUp={release}
                onPointerCancel={release}
                onPointerLeave={release}
                onClick={c.label === 'DIAL' ? () => stage.scrollPulse(-1) : undefined}
                onKeyDown={c.channel ? chipKey(c, true) : undefined}
                onKeyUp={c.channel ? chipKey(c, false) : undefined}
              >
                {c.label}
              </button>
            );
          })}
        </div>
      </section>

      <div className="telemetry-ribbon" role="group" aria-label="TELEMETRY">
        <span className="kicker">TELEMETRY</span>
        <span className="mono">link={transportActive ? 'ble' : 'off'}</span>
        <span className="mono">
          ime={snapshot.ime_status.enabled ? 'EN' : 'OFF'}/{snapshot.ime_status.connected ? 'CONN' : 'DISC'}
        </span>
        <span className="mono">lc3={audio?.last_decode_us ?? '—'}µs</span>
        <span className="mono">asr={asr?.last_final_latency_ms != null ? asr.last_final_latency_ms + 'ms' : '—'}</span>
        <span className="mono">pkts={audio?.total_packets_received ?? 0}</span>
        {snapshot.last_error && (
          <span className="mono warm-text" title={snapshot.last_error}>
            err={snapshot.error_count}
          </span>
        )}
        <button type="button" className="btn sm ghost ribbon-more" onClick={() => app.setView('diagnostics')}>
          详情 <ArrowRight size={12} aria-hidden="true" />
        </button>
      </div>

      <div className="overview-quick-grid">
        <section className="surface-card glass" aria-label="实时声学管线">
          <h2 className="card-title">
            实时声学管线 <span className={'pill ' + (stage.recording || sw1 ? 'accent' : 'neutral')}>{pipelinePill}</span>
          </h2>
          <WaveMeter values={hud.waveform} active={stage.recording || sw1} compact />
          <p className="live-text">
            {stage.recording
              ? hud.text
              : newest
                ? '最近：' + newest.transcript.text.trim()
                : '等待 AudioStream v1 音频帧输入。'}
          </p>
        </section>
        <section className="surface-card glass" aria-label="蓝牙链路">
          <h2 className="card-title">
            <Link2 size={15} aria-hidden="true" /> 蓝牙链路 <span className={'pill ' + (transportActive ? 'ok' : 'neutral')}>{transportActive ? '已连接' : '待连接'}</span>
          </h2>
          <p className="card-hint">
            {transportActive
              ? '低功耗蓝牙 GATT 已建立，音频、电量与 HID 共用同一条链路。' + (address ? ' ' + address : '')
              : '正在广播搜索 Kestovane Mouse，连接后自动启用音频与 HID 通道。'}
          </p>
        </section>
      </div>
    </div>
  );
}
