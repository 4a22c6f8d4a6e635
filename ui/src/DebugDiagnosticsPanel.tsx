// Engineering diagnostics (debug mode, its own chunk): the snapshot's diagnostics polled every
// second while the window is visible, a redacted JSON export, a key-press and wheel self-test and
// a JSON inspector of the snapshot.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Check, Copy, FileJson, Pause, Play, RefreshCw, RotateCw, ScrollText, Keyboard } from 'lucide-react';
import type { AppViewProps } from './app/context';
import { backendApi, errorText } from './theme/backend';
import type { AppSnapshot } from './theme/types';
import { diagnosticsExport, formatAge, formatSize, formatUptime, recordingsSummary, sanitizeSnapshot } from './debug/format';
import { useTimedKey } from './debug/useFlag';
import { useHud } from './app/hudStore';

export const pollMs = 1000;
export const exportLabel = '完整工程诊断报告 JSON（已脱敏 API Key）';

/**
 * Calls `refresh` every `ms` while the document is visible and `enabled` holds: at once when it
 * starts or the document becomes visible again, never while it is hidden.
 */
export function useVisiblePolling(enabled: boolean, refresh: () => void, ms: number) {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    if (!enabled) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const start = () => {
      stop();
      latest.current();
      timer = setInterval(() => latest.current(), ms);
    };
    const onVisibility = () => (document.visibilityState === 'visible' ? start() : stop());
    if (document.visibilityState === 'visible') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [enabled, ms]);
}

const show = (v: unknown): string => (v === null || v === undefined || v === '' ? '—' : String(v));
const fixed = (v: number | null | undefined, digits: number): string =>
  typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—';

function Figure({ label, value, sub, warm }: { label: string; value: ReactNode; sub: ReactNode; warm?: boolean }) {
  return (
    <div className={'diag-figure' + (warm ? ' warm' : '')}>
      <span className="diag-figure-label">{label}</span>
      <span className="diag-figure-value">{value}</span>
      <span className="diag-figure-sub">{sub}</span>
    </div>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="kv-row">
      <dt className="kv-label">{label}</dt>
      <dd className="kv-value">{children}</dd>
    </div>
  );
}

function Section({ title, kicker, pill, children }: { title: string; kicker: string; pill: ReactNode; children: ReactNode }) {
  return (
    <section className="surface-card diag-section" aria-label={title}>
      <header className="diag-section-head">
        <div>
          <p className="kicker">{kicker}</p>
          <h2 className="card-title">{title}</h2>
        </div>
        <div className="diag-section-pill">{pill}</div>
      </header>
      <dl className="kv-list">{children}</dl>
    </section>
  );
}

interface SelfTest {
  enter: number;
  backspace: number;
  up: number;
  down: number;
  last: string;
}
const selfTestStart = '点击右侧「开始捕获」后，按下 SW3 / SW4 或转动滚轮验证';
const clock = () => new Date().toLocaleTimeString('zh-CN', { hour12: false });

export default function DebugDiagnosticsPanel({ app }: AppViewProps) {
  const { snapshot } = app;
  const [polling, setPolling] = useState(true);
  const [capturing, setCapturing] = useState(false);
  const [test, setTest] = useState<SelfTest>({ enter: 0, backspace: 0, up: 0, down: 0, last: selfTestStart });
  const copied = useTimedKey<string>(1500);
  const refresh = app.refreshSnapshot;

  useVisiblePolling(polling, () => void refresh(), pollMs);

  // While capturing, key presses and wheel turns are seen here first (capture phase on the window).
  useEffect(() => {
    if (!capturing) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        setTest((t) => ({ ...t, enter: t.enter + 1, last: 'SW3 · Enter (0x28) @ ' + clock() }));
      } else if (e.key === 'Backspace') {
        e.preventDefault();
        setTest((t) => ({ ...t, backspace: t.backspace + 1, last: 'SW4 · Backspace (0x2A) @ ' + clock() }));
      }
    };
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY === 0) return;
      const up = e.deltaY < 0;
      const text = `Wheel ${up ? 'UP' : 'DOWN'} (Δy=${Math.round(e.deltaY)}) @ ${clock()}`;
      setTest((t) => (up ? { ...t, up: t.up + 1, last: text } : { ...t, down: t.down + 1, last: text }));
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('wheel', onWheel, { capture: true, passive: true });
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('wheel', onWheel, { capture: true });
    };
  }, [capturing]);

  const copy = useCallback(
    async (text: string, key: string, label?: string) => {
      try {
        await backendApi.copyText(text);
        copied.set(key);
        if (label) app.notify('ok', '已复制 ' + label);
      } catch (e) {
        app.notify('warm', '复制失败：' + errorText(e));
      }
    },
    [app, copied],
  );

  const sanitizedText = useMemo(() => JSON.stringify(sanitizeSnapshot(snapshot), null, 2), [snapshot]);
  const summary = recordingsSummary(app.recordings);

  const reregisterIme = async () => {
    try {
      const status = await backendApi.enableNativeIme();
      app.notify('ok', 'IME 状态已刷新：' + status.detail);
      await refresh();
    } catch (e) {
      app.notify('warm', '注册/启用 IME 失败：' + errorText(e));
    }
  };

  const d = (snapshot.diagnostics ?? {}) as Partial<AppSnapshot['diagnostics']>;
  const env = d.env ?? ({} as Partial<AppSnapshot['diagnostics']['env']>);
  const audio = d.audio ?? ({} as Partial<AppSnapshot['diagnostics']['audio']>);
  const asr = d.asr ?? ({} as Partial<AppSnapshot['diagnostics']['asr']>);
  const transport = d.transport ?? ({} as Partial<AppSnapshot['diagnostics']['transport']>);
  const cfg = snapshot.config;
  const ms = snapshot.mouse_status;
  const ime = snapshot.ime_status;
  const hud = useHud(app);

  const pathRow = (label: string, path: string | undefined, copyLabel: string) => (
    <Row label={label}>
      {path ? (
        <button
          type="button"
          className="path-copy path-text"
          title={'点击复制: ' + path}
          aria-label={copyLabel + ' ' + path}
          onClick={() => void copy(path, copyLabel, copyLabel)}
        >
          <span className="path-copy-text">{path}</span>
          {copied.key === copyLabel && <Check size={11} aria-hidden="true" />}
        </button>
      ) : (
        '—'
      )}
    </Row>
  );

  return (
    <>
      <header className="debug-header">
        <div className="debug-header-text">
          <p className="kicker">ENGINEERING DIAGNOSTICS · DEBUG MODE</p>
          <h1 className="view-title">工程诊断台</h1>
          <p className="card-hint">实时检视无线链路、AudioStream v1 / LC3 帧流、ASR 推理延迟、原生 IME 桥接状态与协议参数。</p>
        </div>
        <div className="debug-header-actions">
          <button
            type="button"
            className={'btn sm' + (polling ? ' live' : '')}
            title="每秒自动刷新后端遥测状态"
            aria-pressed={polling}
            onClick={() => setPolling((p) => !p)}
          >
            {polling ? <Pause size={13} aria-hidden="true" /> : <Play size={13} aria-hidden="true" />}
            {polling ? '实时轮询 1s' : '已暂停轮询'}
          </button>
          <button type="button" className="btn sm" onClick={() => void refresh()}>
            <RefreshCw size={13} aria-hidden="true" /> 立即刷新
          </button>
          <button
            type="button"
            className="btn sm primary"
            onClick={() => void copy(diagnosticsExport(snapshot, app.recordings, new Date()), 'export', exportLabel)}
          >
            {copied.key === 'export' ? <Check size={13} aria-hidden="true" /> : <FileJson size={13} aria-hidden="true" />}
            {copied.key === 'export' ? '已复制 JSON' : '导出诊断 JSON'}
          </button>
        </div>
      </header>

      <div className="diag-figures">
        <Figure
          label="链路状态"
          value={snapshot.connection_status.toUpperCase()}
          sub={`${snapshot.active_transport} · 重连 ${show(transport.connect_attempts)}/${show(transport.disconnect_count)}`}
        />
        <Figure
          label="LC3 累计解码"
          value={`${show(audio.total_frames_decoded)} 帧`}
          sub={`${formatSize(audio.total_bytes_received ?? 0)} · 最近 ${show(audio.last_decode_us)} µs`}
        />
        <Figure
          label="ASR 最近耗时"
          value={asr.last_final_latency_ms != null ? `${asr.last_final_latency_ms} ms` : '—'}
          sub={
            `流式 Partial ${show(asr.stream_partial_count)} 次` +
            (asr.last_partial_latency_ms != null ? ` · ${asr.last_partial_latency_ms} ms` : '')
          }
        />
        <Figure
          label="异常计数"
          value={snapshot.error_count}
          warm={snapshot.error_count > 0}
          sub={`丢序 ${show(audio.sequence_errors)} · 解码 ${show(audio.lc3_decode_errors)} · 超时 ${show(audio.stream_timeouts)}`}
        />
      </div>

      {(snapshot.last_error || asr.last_asr_error) && (
        <div className="diag-error-box" role="note">
          {snapshot.last_error && <p>last_error: {snapshot.last_error}</p>}
          {asr.last_asr_error && <p>last_asr_error: {asr.last_asr_error}</p>}
        </div>
      )}

      <div className="debug-header-actions">
        <button type="button" className="btn sm" disabled={app.reconnecting} onClick={() => void app.reconnect()}>
          <RotateCw size={13} aria-hidden="true" />
          {app.reconnecting ? '重连中…' : '断开并重连链路'}
        </button>
        <button type="button" className="btn sm" onClick={() => app.setView('logs')}>
          <ScrollText size={13} aria-hidden="true" /> 打开运行日志 ({snapshot.logs.length})
        </button>
        {ime.supported && (
          <button type="button" className="btn sm" onClick={() => void reregisterIme()}>
            <Keyboard size={13} aria-hidden="true" /> 重新注册原生 IME
          </button>
        )}
      </div>

      <div className="diag-grid">
        <Section
          title="无线传输与硬件遥测"
          kicker="TRANSPORT & HARDWARE LINK"
          pill={<span className={'pill ' + (transport.transport_task_running ? 'ok' : 'neutral')}>task: {transport.transport_task_running ? 'RUNNING' : 'STOPPED'}</span>}
        >
          <Row label="活动通道">{show(snapshot.active_transport)}</Row>
          <Row label="设备名称">{show(snapshot.device?.name)}</Row>
          <Row label="设备地址">{show(snapshot.device?.address)}</Row>
          <Row label="BLE 锁定">{cfg.ble_address || '(auto scan)'}</Row>
          <Row label="电池 / 充电">
            {typeof ms?.battery_percent === 'number' ? ms.battery_percent : '—'}% · usb_charging={String(ms?.usb_charging ?? false)}
          </Row>
          <Row label="无线 RSSI">{ms ? `${ms.rssi_dbm} dBm` : '—'}</Row>
          <Row label="状态帧计数">
            {show(transport.status_packets_received)} ({formatAge(transport.last_status_age_ms)})
          </Row>
          <Row label="OTA 互斥锁">ota_running={String(transport.ota_running ?? false)}</Row>
        </Section>

        <Section
          title="声学帧流与解码管线"
          kicker="AUDIOSTREAM V1 & LC3 CODEC PIPELINE"
          pill={<span className={'pill ' + (audio.parser_active ? 'ok' : 'neutral')}>parser: {audio.parser_active ? 'ACTIVE' : 'IDLE'}</span>}
        >
          <Row label="协议规格">
            v{show(audio.protocol_version)} · {show(audio.sample_rate_hz)} Hz ·{' '}
            {typeof audio.frame_duration_us === 'number' ? audio.frame_duration_us / 1000 : '—'} ms · {show(audio.frame_bytes)} B ·{' '}
            {show(audio.bitrate_kbps)} kbps
          </Row>
          <Row label="当前会话">
            session={audio.current_session_id ?? 'none'} · trigger={audio.current_trigger ?? '—'}
          </Row>
          <Row label="当前帧数">
            {snapshot.frames} frames · {fixed(snapshot.recording_seconds, 2)}s · chunk={show(audio.stream_decode_frames)}f
          </Row>
          <Row label="累计收包">
            {show(audio.total_packets_received)} pkts · {formatSize(audio.total_bytes_received ?? 0)}
          </Row>
          <Row label="最近收包">
            {show(audio.last_packet_bytes)} B · {formatAge(audio.last_packet_age_ms)}
          </Row>
          <Row label="LC3 耗时">{show(audio.last_decode_us)} µs / frame (budget 10000 µs)</Row>
          <Row label="声学电平">
            RMS {fixed(audio.last_rms, 4)} · {fixed(audio.last_db, 1)} dB · Peak {fixed(audio.peak_db, 1)} dB
          </Row>
          <Row label="完成会话">{snapshot.completed_sessions} sessions</Row>
          <Row label="丢包与异常">
            plc={show(audio.concealed_frames)}f · seq={show(audio.sequence_errors)} · lc3={show(audio.lc3_decode_errors)} · timeout=
            {show(audio.stream_timeouts)}
          </Row>
          <Row label="HUD 状态">
            vis={String(hud.visible)} · {hud.mode}/{hud.phase} · {fixed(hud.seconds, 2)}s
          </Row>
          <div className="hex-bar">
            <span className="kicker">LAST PKT HEX (≤16B)</span>
            <code>{audio.last_packet_hex || '尚未收到音频数据包'}</code>
          </div>
        </Section>

        <Section
          title="语音识别、原生输入法与系统权限"
          kicker="ASR INFERENCE · NATIVE IME · PERMISSIONS"
          pill={
            <span className={'pill ' + (snapshot.model_status.runtime_available ? 'ok' : 'warm')}>
              runtime: {snapshot.model_status.runtime_available ? 'READY' : 'MISSING'}
            </span>
          }
        >
          <Row label="ASR 引擎">
            {cfg.asr.provider} · threads={cfg.asr.threads} · unload={cfg.asr.idle_unload_secs}s
          </Row>
          <Row label="最近状态">
            {show(asr.last_asr_status)} · {show(asr.last_asr_model)}
          </Row>
          <Row label="推理延迟">
            partial={show(asr.last_partial_latency_ms)}ms (#{show(asr.stream_partial_count)}) · final={show(asr.last_final_latency_ms)}ms
          </Row>
          <Row label="最近 Partial">{show(asr.last_partial_text)}</Row>
          <Row label="上屏方式">
            {cfg.injection_mode} → {show(asr.last_injection_method)}
          </Row>
          <Row label="上屏回执">{show(asr.last_injection_note)}</Row>
          <Row label="运行时探测">{show(snapshot.model_status.runtime_hint)}</Row>
          <Row label="Python 路径">{cfg.asr.worker_python || '(auto detect)'}</Row>
          <Row label="系统权限">
            {snapshot.permissions.platform} · ax={String(snapshot.permissions.accessibility_granted)} · hid=
            {String(snapshot.permissions.input_monitoring_granted)}
          </Row>
          <Row label="权限详情">{show(snapshot.permissions.detail)}</Row>
          <Row label="IME 详情">{show(ime.detail)}</Row>
          <div className="ime-flags">
            <span className="kicker">IME BRIDGE FLAGS:</span>
            {(['supported', 'installed', 'registered', 'enabled', 'connected', 'active'] as const).map((f) => (
              <span key={f} className={'pill ' + (ime[f] ? 'ok' : 'neutral')}>
                {f}={String(ime[f])}
              </span>
            ))}
          </div>
        </Section>

        <Section
          title="运行环境、路径与协议常量"
          kicker="RUNTIME ENVIRONMENT & PROTOCOL REGISTRY"
          pill={
            <span className="pill neutral">
              PID {show(env.pid)} · UP {formatUptime(env.uptime_secs ?? 0)}
            </span>
          }
        >
          <Row label="客户端版本">
            v{show(env.app_version)} · {show(env.os)}/{show(env.arch)}
          </Row>
          <Row label="录音索引">
            total={summary.total} (complete={summary.complete}, partial={summary.partial})
          </Row>
          {pathRow('配置文件', env.config_path, '配置文件路径')}
          {pathRow('录音目录', env.recordings_dir, '录音目录路径')}
          {pathRow('模型目录', cfg.asr.model_dir, '模型目录路径')}
          {pathRow('可执行文件', env.exe_path, '可执行文件路径')}
          <Row label="Audio Svc">{show(transport.audio_service_uuid)}</Row>
          <Row label="Stream Chr">{show(transport.audio_stream_uuid)}</Row>
          <Row label="Info Chr">{show(transport.audio_info_uuid)}</Row>
          <Row label="SMP Svc">{show(transport.smp_service_uuid)}</Row>
          <Row label="SMP Chr">{show(transport.smp_char_uuid)}</Row>
        </Section>

        <Section
          title="SW3 / SW4 与光电滚轮实时自检"
          kicker="HID INPUT VERIFICATION · SW3 / SW4 / WHEEL"
          pill={
            <>
              <button type="button" className={'btn sm' + (capturing ? ' primary' : '')} aria-pressed={capturing} onClick={() => setCapturing((c) => !c)}>
                {capturing ? '停止捕获' : '开始捕获'}
              </button>
              <button
                type="button"
                className="btn sm ghost"
                onClick={() => setTest({ enter: 0, backspace: 0, up: 0, down: 0, last: '计数已重置' })}
              >
                清零
              </button>
            </>
          }
        >
          <Row label="SW3 · 确认回车 (P1.04)">HID 0x28 (Enter) · {test.enter} 次</Row>
          <Row label="SW4 · 退格删除 (P1.02)">HID 0x2A (Backspace) · {test.backspace} 次</Row>
          <Row label="光电滚轮 (P1.09/P1.10)">
            ↑ {test.up} / ↓ {test.down}
          </Row>
          <Row label="最近事件">
            <span data-testid="selftest-last">{test.last}</span>
          </Row>
        </Section>
      </div>

      <details className="surface-card json-inspector">
        <summary>
          <span className="card-title">实时 AppSnapshot JSON 检视器</span>
          <span className="pill ok">已脱敏 API Key</span>
        </summary>
        <div className="debug-header-actions">
          <button type="button" className="btn sm" onClick={() => void copy(sanitizedText, 'snapshot', 'Snapshot JSON')}>
            {copied.key === 'snapshot' ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
            {copied.key === 'snapshot' ? '已复制' : '复制 JSON'}
          </button>
        </div>
        <pre className="json-view">{sanitizedText}</pre>
      </details>
    </>
  );
}
