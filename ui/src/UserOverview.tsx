// The overview of standard mode: the mouse with its state, battery and finish, what still needs
// setting up, the voice card and a few quick settings.
import { Bluetooth, BatteryCharging, Mic, Settings2 } from 'lucide-react';
import type { AppContext, AppViewProps } from './app/context';
import { useHud, useHudValue } from './app/hudStore';
import { finishes, isBatteryLow } from './app/logic';
import { statusDotClass } from './app/Sidebar';
import { SettingToggle, WaveMeter } from './theme/widgets';
import type { AppSnapshot, HudState } from './theme/types';
import black460 from './assets/mouse-black-460.png';
import black920 from './assets/mouse-black-920.png';
import gray460 from './assets/mouse-gray-460.png';
import gray920 from './assets/mouse-gray-920.png';
import white460 from './assets/mouse-white-460.png';
import white920 from './assets/mouse-white-920.png';

// The photo is shown at most 460 px wide (styles.css): the engine picks the copy for the screen's
// scale, so it decodes about as many pixels as it shows, never the 1332 px source.
const photo = (x1: string, x2: string) => ({ src: x1, srcSet: `${x1} 460w, ${x2} 920w` });
const photos = { black: photo(black460, black920), gray: photo(gray460, gray920), white: photo(white460, white920) };
// Its shown width, as the style sheet sets it: the hero's column, at most 460 px (340 px below 665 px).
const photoSizes = '(max-width: 665px) 340px, 460px';

export function isRecording(snapshot: AppSnapshot, hud: Pick<HudState, 'phase'>): boolean {
  return snapshot.connection_status === 'recording' || hud.phase === 'recording';
}

export function heroStatusText(snapshot: AppSnapshot, hud: Pick<HudState, 'phase'>): string {
  if (isRecording(snapshot, hud)) return '正在聆听';
  switch (snapshot.connection_status) {
    case 'ota':
      return '固件更新中';
    case 'connecting':
      return '正在连接…';
    case 'connected':
      return '已连接';
    default:
      return '未连接';
  }
}

export function voiceRoute(snapshot: AppSnapshot): string {
  const c = snapshot.config;
  if (c.wechat_dictation) return '微信输入法';
  if (c.asr.provider === 'local_sense_voice') return '本地离线识别';
  if (c.asr.provider === 'open_ai_compatible') return '云端识别';
  return '仅保存录音';
}

export interface SetupNeeds {
  // Linux: no route delivers text as things are (no route, or the portal's consent missing).
  linuxInput: boolean;
  accessibility: boolean;
  inputMonitoring: boolean;
  ime: boolean;
  model: boolean;
}

export function setupNeeds(snapshot: AppSnapshot): SetupNeeds {
  const { permissions: p, config: c, ime_status: ime, model_status: m } = snapshot;
  const mac = p.platform === 'macos';
  return {
    linuxInput: p.platform === 'linux' && !p.accessibility_granted,
    accessibility: mac && !p.accessibility_granted,
    inputMonitoring: mac && !p.input_monitoring_granted,
    ime: !c.wechat_dictation && ime.supported && c.injection_mode === 'native_ime' && !ime.enabled,
    model: !c.wechat_dictation && c.asr.provider === 'local_sense_voice' && (!m.installed || !m.runtime_available),
  };
}

function BatteryGlyph({ percent }: { percent: number | null }) {
  const fill = percent === null ? 0 : Math.max(0, Math.min(100, percent));
  return (
    <svg className="battery-icon" viewBox="0 0 30 15" aria-hidden="true">
      <rect x="0.75" y="0.75" width="25.5" height="13.5" rx="3.2" fill="none" stroke="currentColor" strokeWidth="1.5" opacity="0.7" />
      <rect x="27.2" y="4.5" width="2.3" height="6" rx="1" fill="currentColor" opacity="0.7" />
      <rect x="2.75" y="2.75" width={(21.5 * fill) / 100} height="9.5" rx="1.8" fill="currentColor" />
    </svg>
  );
}

const hudPhase = (h: HudState) => h.phase;
const hudSeconds = (h: HudState) => h.seconds.toFixed(1);

// The parts that follow every HUD reading render on their own; the overview only when the
// phase changes.
function LiveSeconds({ app }: { app: AppContext }) {
  return <span className="mono">{useHudValue(app, hudSeconds)}s</span>;
}

function LiveVoice({ app }: { app: AppContext }) {
  const hud = useHud(app);
  return (
    <>
      <WaveMeter values={hud.waveform} active />
      {hud.text && <p className="live-text">{hud.text}</p>}
    </>
  );
}

export default function UserOverview({ app }: AppViewProps) {
  const { snapshot } = app;
  const hud = { phase: useHudValue(app, hudPhase) };
  const config = snapshot.config;
  const recording = isRecording(snapshot, hud);
  const status = snapshot.connection_status;
  const percent = snapshot.mouse_status?.battery_percent ?? null;
  const charging = snapshot.mouse_status?.usb_charging === true;
  const low = isBatteryLow(snapshot.mouse_status);
  const needs = setupNeeds(snapshot);
  const permissionMissing = needs.accessibility || needs.inputMonitoring;
  const showBanner = needs.linuxInput || permissionMissing || needs.ime || needs.model;
  const enabledMacros = config.voice_macros.filter((m) => m.enabled);
  const chips = enabledMacros.slice(0, 5).map((m) => m.triggers[0] || m.name);

  // A mouse that is recording is connected: the toggle offers to disconnect it.
  const linked = status === 'connected' || status === 'recording';
  const connectLabel = status === 'connecting' ? '取消连接' : linked ? '断开连接' : '连接鼠标';
  const connectPrimary = status !== 'connecting' && !linked;

  let bannerText = '准备离线模型和推理环境后，即可断网听写。';
  if (needs.linuxInput) bannerText = snapshot.permissions.action || snapshot.permissions.detail;
  else if (permissionMissing) bannerText = '需要授予系统权限，才能在任意应用中自动输入语音文字。';
  else if (needs.ime) bannerText = '启用 Kestovane 原生语音输入法后，说话即可直接在光标处上字。';

  const dotClass = recording ? 'status-dot recording' : statusDotClass(status);
  // A mouse the system is not paired with is never connected to on its own; only the user can
  // pair it, in the system's Bluetooth settings.
  const pairingNeeded = snapshot.needs_pairing === true && status !== 'connected' && status !== 'recording';

  return (
    <>
      <section className="overview-hero">
        <div className="hero-text">
          <div>
            <h1 className="hero-title">Kestovane</h1>
            <p className="hero-subtitle">智能语音鼠标</p>
          </div>
          <div className="hero-status" data-testid="hero-status">
            <span className={dotClass} aria-hidden="true" />
            <span>{heroStatusText(snapshot, hud)}</span>
            {snapshot.active_transport === 'ble' && (
              <span className="hero-transport">
                <Bluetooth size={13} aria-hidden="true" />
                蓝牙
              </span>
            )}
          </div>
          <div
            className={'battery-block' + (charging || low ? ' warm' : '')}
            data-testid="battery"
            role="group"
            aria-label={percent === null ? '电量未知' : '电量 ' + percent + '%'}
          >
            <BatteryGlyph percent={percent} />
            <span className="battery-value" aria-hidden="true">
              {percent === null ? '—' : percent + '%'}
            </span>
            {charging ? (
              <span className="battery-note">
                <BatteryCharging size={14} aria-hidden="true" /> 充电中
              </span>
            ) : low ? (
              <span className="battery-note">电量偏低</span>
            ) : null}
          </div>
          <div className="finish-picker" role="radiogroup" aria-label="选择鼠标外观颜色">
            {finishes.map((f) => (
              <button
                key={f.value}
                type="button"
                role="radio"
                aria-checked={app.finish === f.value}
                aria-label={f.label}
                title={f.label}
                className={'finish-swatch' + (app.finish === f.value ? ' active' : '')}
                style={{ background: f.swatch }}
                onClick={() => app.setFinish(f.value)}
              />
            ))}
          </div>
          <div className="hero-actions">
            <button type="button" className={'btn' + (connectPrimary ? ' primary' : '')} onClick={() => void app.connectToggle()}>
              {connectLabel}
            </button>
            <button type="button" className="btn" onClick={() => app.openSettings('voice')}>
              <Settings2 size={14} aria-hidden="true" />
              偏好设置
            </button>
          </div>
        </div>
        <div className={'stage' + (recording ? ' recording' : '')}>
          <img
            className="stage-photo"
            src={photos[app.finish].src}
            srcSet={photos[app.finish].srcSet}
            sizes={photoSizes}
            alt="Kestovane 智能语音鼠标"
            draggable={false}
            width={1332}
            height={807}
            data-finish={app.finish}
          />
          {recording && (
            <span className="live-badge">
              <span className="status-dot recording" aria-hidden="true" />
              正在聆听 <LiveSeconds app={app} />
            </span>
          )}
        </div>
      </section>

      {pairingNeeded && (
        <section className="setup-banner pairing-banner" role="region" aria-label="配对提醒">
          <p className="setup-text">
            <strong>Kestovane Mouse 尚未与本机配对，不会自动连接。</strong>
            <br />
            请打开系统设置中的“蓝牙”，找到 Kestovane Mouse 并完成配对；配对后客户端会自动连接。
          </p>
        </section>
      )}

      {showBanner && (
        <section className="setup-banner" role="region" aria-label="准备提醒">
          <p className="setup-text">{bannerText}</p>
          <div className="setup-actions">
            {needs.linuxInput && snapshot.permissions.input_route === 'RemoteDesktop portal' && (
              <button
                type="button"
                className="btn sm primary"
                disabled={app.requestingInputAccess}
                onClick={() => void app.requestInputAccess()}
              >
                {app.requestingInputAccess
                  ? '等待桌面答复…'
                  : snapshot.permissions.portal_input_granted === false
                    ? '重新请求输入权限'
                    : '请求输入权限'}
              </button>
            )}
            {needs.accessibility && (
              <button type="button" className="btn sm primary" onClick={() => void app.openAccessibility()}>
                授权辅助功能
              </button>
            )}
            {needs.inputMonitoring && (
              <button type="button" className="btn sm primary" onClick={() => void app.openInputMonitoring()}>
                授权输入监控
              </button>
            )}
            {!needs.linuxInput && !permissionMissing && needs.ime && (
              <button type="button" className="btn sm primary" onClick={() => void app.enableIme()}>
                启用输入法
              </button>
            )}
            {!needs.linuxInput && !permissionMissing && !needs.ime && needs.model && (
              <button type="button" className="btn sm primary" disabled={app.modelPreparing} onClick={() => void app.prepareModel()}>
                {app.modelPreparing ? '正在准备…' : '准备离线语音'}
              </button>
            )}
          </div>
        </section>
      )}

      <div className="overview-quick-grid">
        <section className="surface-card">
          <h2 className="card-title">
            <Mic size={15} aria-hidden="true" />
            语音输入
          </h2>
          {recording ? (
            <LiveVoice app={app} />
          ) : (
            <p className="voice-route">{voiceRoute(snapshot) + ' · 按住语音键说话'}</p>
          )}
        </section>
        <section className="surface-card" aria-label="语音快捷设置">
          <SettingToggle
            label="悬浮提示条"
            checked={config.show_hud_on_record}
            onChange={(v) => void app.saveConfig({ show_hud_on_record: v })}
          />
          <div className="macro-row">
            <a
              href="#/macros"
              className="macro-link"
              aria-label="管理语音指令"
              onClick={(e) => {
                e.preventDefault();
                app.setView('macros');
              }}
            >
              语音指令
            </a>
            <span className="macro-count">
              {config.voice_macros_enabled ? enabledMacros.length + ' 条已启用' : '已关闭'}
            </span>
            <button
              type="button"
              role="switch"
              aria-checked={config.voice_macros_enabled}
              aria-label="启用语音指令"
              className={'switch-track' + (config.voice_macros_enabled ? ' on' : '')}
              onClick={() => void app.saveConfig({ voice_macros_enabled: !config.voice_macros_enabled })}
            >
              <span className="switch-thumb" />
            </button>
          </div>
          {chips.length > 0 && (
            <div className="chip-row" role="list" aria-label="语音指令示例">
              {chips.map((c, i) => (
                <span key={i} className="chip" role="listitem">
                  {c}
                </span>
              ))}
            </div>
          )}
        </section>
      </div>
    </>
  );
}
