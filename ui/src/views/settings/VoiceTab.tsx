// The tab "voice": WeChat dictation with its virtual-cable check, delivery, the recognizer and its
// local or cloud fields, and on macOS the permissions card.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Cloud, HardDrive, Save, Archive } from 'lucide-react';
import type { AppViewProps } from '../../app/context';
import { backendApi, errorText } from '../../theme/backend';
import { SegmentGrid, SettingToggle } from '../../theme/widgets';
import type { AsrConfig, ImeStatus, InjectionMode } from '../../theme/types';
import { EditField, ProgressBar, ReadRow, SaveBar, useEditSetSave } from './parts';
import {
  editSetChanged,
  editedConfig,
  idleUnloadEntry,
  optionalTextEntry,
  threadsEntry,
  withEdit,
  type EditSet,
} from './logic';

export function imeLine(ime: ImeStatus, debug: boolean): string {
  if (debug) return ime.detail;
  if (!ime.installed) return '系统输入法组件未安装';
  if (!ime.registered) return '输入法已安装，等待系统注册';
  if (!ime.enabled) return '尚未在系统中启用 Kestovane 语音输入法';
  if (!ime.connected) return '原生输入法已启用，首次说话时将自动激活';
  return '原生输入法已就绪，说话时将在光标处直接出字';
}

interface DeviceCheck {
  text: string;
  checking: boolean;
  found: boolean;
}

function WechatCard({ app }: AppViewProps) {
  const { snapshot } = app;
  const on = snapshot.config.wechat_dictation;
  const mac = snapshot.permissions.platform === 'macos';
  const [check, setCheck] = useState<DeviceCheck | null>(null);
  const [installing, setInstalling] = useState(false);
  const run = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      run.current += 1;
    };
  }, []);

  const runCheck = useCallback(() => {
    const n = ++run.current;
    setCheck({ text: '正在检测虚拟音频设备…', checking: true, found: false });
    backendApi.wechatAudioOutput().then(
      (name) => n === run.current && setCheck({ text: '鼠标音频输出 · ' + name, checking: false, found: true }),
      (e) => n === run.current && setCheck({ text: errorText(e), checking: false, found: false }),
    );
  }, []);

  // Each time the tab shows with dictation on; switching it off drops a check still under way.
  useEffect(() => {
    if (!on) {
      run.current += 1;
      setCheck(null);
      return;
    }
    runCheck();
  }, [on, runCheck]);

  const install = async () => {
    setInstalling(true);
    try {
      const message = await backendApi.installWechatAudioDriver();
      app.notify('ok', message);
      if (alive.current) runCheck();
    } catch (e) {
      app.notify('warm', errorText(e));
    } finally {
      if (alive.current) setInstalling(false);
    }
  };

  const openVendor = async () => {
    try {
      await backendApi.openWechatDriverPage();
    } catch (e) {
      app.notify('warm', errorText(e));
    }
  };

  return (
    <section className="surface-card">
      <SettingToggle
        label="用微信输入法听写"
        description="按住 SW1，对着鼠标说话，松开后由微信输入法完成输入。"
        checked={on}
        onChange={(next) => void app.saveConfig({ wechat_dictation: next })}
      />
      {on && (
        <>
          <p className="card-hint">
            {mac
              ? '切换到微信输入法，在语音设置里把长按快捷键设为右 Option，麦克风选 BlackHole 2ch。请在系统设置中授予 Kestovane 辅助功能权限。'
              : '切换到微信输入法，在语音设置里把长按快捷键设为左 Ctrl + 左 Win，麦克风选 CABLE Output。'}
          </p>
          <div className="status-line">
            <span className="status-line-text" role="status" data-testid="wechat-device">
              {check?.text ?? '正在检测虚拟音频设备…'}
            </span>
            <div className="status-line-actions">
              <button type="button" className="btn sm" onClick={runCheck}>
                重新检测
              </button>
              {check !== null && !check.checking && !check.found && (
                <button type="button" className="btn sm primary" disabled={installing} onClick={() => void install()}>
                  {installing ? '等待驱动安装…' : '安装虚拟麦克风'}
                </button>
              )}
              <button type="button" className="btn sm ghost" onClick={() => void openVendor()}>
                驱动官网
              </button>
            </div>
          </div>
        </>
      )}
    </section>
  );
}

const deliveryOptions = (debug: boolean) => [
  { value: 'native_ime' as const, label: debug ? '原生系统输入法 (IME)' : '原生输入法直输', hint: '推荐，不占用剪贴板，光标原地出字' },
  { value: 'auto_paste_restore' as const, label: '直接输入并保留剪贴板', hint: '通过系统键盘事件输入，保留剪贴板的所有格式' },
  { value: 'auto_paste_keep_clipboard' as const, label: '自动粘贴并保留剪贴板', hint: '输入后文字同时保留在剪贴板中' },
  { value: 'clipboard_only' as const, label: '仅复制到剪贴板', hint: '不自动输入，需要时手动粘贴' },
];

function DeliveryCard({ app }: AppViewProps) {
  const { snapshot, debugMode } = app;
  const ime = snapshot.ime_status;
  return (
    <section className="surface-card">
      <h2 className="card-title">文字上屏方式</h2>
      <SegmentGrid<InjectionMode>
        label="文字上屏方式"
        columns={2}
        value={snapshot.config.injection_mode}
        options={deliveryOptions(debugMode)}
        onChange={(v) => void app.saveConfig({ injection_mode: v })}
      />
      {ime.supported && (
        <div className="status-line">
          <span className="status-line-text" data-testid="ime-line">
            {imeLine(ime, debugMode)}
          </span>
          {!ime.enabled && (
            <button type="button" className="btn sm primary" onClick={() => void app.enableIme()}>
              一键启用输入法
            </button>
          )}
        </div>
      )}
    </section>
  );
}

const providerOptions = (debug: boolean) => [
  {
    value: 'local_sense_voice' as const,
    label: debug ? '本地离线 SenseVoice' : '本地离线识别',
    hint: '无需联网，语音数据留在本地',
    icon: <HardDrive size={14} aria-hidden="true" />,
  },
  { value: 'open_ai_compatible' as const, label: '云端识别接口', hint: 'OpenAI / Groq 等兼容接口', icon: <Cloud size={14} aria-hidden="true" /> },
  { value: 'disabled' as const, label: '仅保存录音', hint: '不自动转写，仅保留音频文件', icon: <Archive size={14} aria-hidden="true" /> },
];

function RecognizerCard({ app }: AppViewProps) {
  const { snapshot, debugMode } = app;
  const config = snapshot.config;
  const edited = editedConfig(config, app.pendingEdits);
  const provider = config.asr.provider;
  const model = snapshot.model_status;
  const ready = model.installed && model.runtime_available;
  const saveSet = useEditSetSave(app);
  const edit = (set: EditSet, key: keyof AsrConfig, value: unknown) => app.setPendingEdits((prev) => withEdit(prev, set, key, value));

  let pill = null;
  if (provider === 'local_sense_voice') {
    if (ready) pill = <span className="pill ok">离线包已就绪</span>;
    else if (model.installed) pill = <span className="pill warm">本地运行时不可用</span>;
    else pill = <span className="pill neutral">未下载 · 约 163 MB</span>;
  }

  const modelProgress = app.progress.model;

  return (
    <section className="surface-card">
      <div className="card-head">
        <h2 className="card-title">{config.wechat_dictation ? '语音宏与历史录音的识别方式' : '语音识别方式'}</h2>
        {pill}
      </div>
      <SegmentGrid<AsrConfig['provider']>
        label={config.wechat_dictation ? '语音宏与历史录音的识别方式' : '语音识别方式'}
        value={provider}
        options={providerOptions(debugMode)}
        onChange={(v) => void app.saveConfig({ asr: { provider: v } })}
      />

      {provider === 'local_sense_voice' && (
        <div className="settings-block">
          {!ready && (
            <div className="status-line">
              <span className="status-line-text">准备模型和推理环境后即可断网识别。首次准备需要联网。</span>
              <button type="button" className="btn sm primary" disabled={app.modelPreparing} onClick={() => void app.prepareModel()}>
                {app.modelPreparing ? '正在准备…' : '准备离线语音'}
              </button>
            </div>
          )}
          {modelProgress && <ProgressBar label="离线语音准备进度" percent={modelProgress.percent} caption={modelProgress.detail} />}
          {debugMode && (
            <>
              <ReadRow label="存储路径" value={model.model_dir} />
              <ReadRow label="推理状态" value={model.runtime_hint} />
              <div className="form-grid">
                <EditField
                  label="空闲自动释放内存（秒，0 为常驻）"
                  type="number"
                  min={0}
                  max={3600}
                  value={String(edited.asr.idle_unload_secs)}
                  onEdit={(t) => edit('local', 'idle_unload_secs', idleUnloadEntry(t))}
                />
                <EditField
                  label="推理线程数 (threads)"
                  type="number"
                  min={1}
                  max={16}
                  value={String(edited.asr.threads)}
                  onEdit={(t) => edit('local', 'threads', threadsEntry(t))}
                />
                <EditField
                  label="sherpa-onnx Python 路径（留空自动探测）"
                  placeholder="/path/to/.venv-audio/bin/python"
                  value={edited.asr.worker_python ?? ''}
                  onEdit={(t) => edit('local', 'worker_python', optionalTextEntry(t))}
                />
                <EditField label="模型目录 (model_dir)" value={edited.asr.model_dir} onEdit={(t) => edit('local', 'model_dir', t)} />
              </div>
              {editSetChanged(config, app.pendingEdits, 'local') && (
                <SaveBar text="本地模型参数有未保存更改">
                  <button type="button" className="btn sm primary" disabled={app.saving} onClick={() => saveSet('local', '本地模型参数已保存')}>
                    <Save size={13} aria-hidden="true" />
                    保存参数
                  </button>
                </SaveBar>
              )}
            </>
          )}
        </div>
      )}

      {provider === 'open_ai_compatible' && (
        <div className="settings-block">
          <div className="form-grid">
            <EditField
              label="接口地址 (Base URL)"
              type="url"
              placeholder="https://api.openai.com/v1"
              value={edited.asr.cloud_base_url}
              onEdit={(t) => edit('cloud', 'cloud_base_url', t)}
            />
            <EditField label="模型名称" placeholder="whisper-1" value={edited.asr.cloud_model} onEdit={(t) => edit('cloud', 'cloud_model', t)} />
            <EditField
              label="API Key"
              type="password"
              full
              placeholder="sk-..."
              value={edited.asr.cloud_api_key}
              onEdit={(t) => edit('cloud', 'cloud_api_key', t)}
            />
          </div>
          {editSetChanged(config, app.pendingEdits, 'cloud') && (
            <SaveBar text="云端接口配置有未保存更改">
              <button type="button" className="btn sm primary" disabled={app.saving} onClick={() => saveSet('cloud', '云端接口配置已保存')}>
                <Save size={13} aria-hidden="true" />
                {app.saving ? '保存中…' : '保存云端配置'}
              </button>
            </SaveBar>
          )}
        </div>
      )}
    </section>
  );
}

function PermissionsCard({ app }: AppViewProps) {
  const p = app.snapshot.permissions;
  const all = p.accessibility_granted && p.input_monitoring_granted;
  const rows = [
    { label: '辅助功能', hint: '用于在当前应用中自动输入识别文字与执行快捷键指令', granted: p.accessibility_granted, open: app.openAccessibility },
    { label: '输入监控', hint: '用于响应鼠标按键状态与后台语音触发', granted: p.input_monitoring_granted, open: app.openInputMonitoring },
  ];
  return (
    <section className="surface-card">
      <div className="card-head">
        <h2 className="card-title">系统权限</h2>
        <span className={'pill ' + (all ? 'ok' : 'warm')}>{all ? '全部已授权' : '需要授权'}</span>
      </div>
      {rows.map((r) => (
        <div className="permission-row" key={r.label}>
          <div className="setting-toggle-text">
            <span className="setting-toggle-label">{r.label}</span>
            <span className="setting-toggle-desc">{r.hint}</span>
          </div>
          {r.granted ? (
            <span className="pill ok">已开启</span>
          ) : (
            <button type="button" className="btn sm" aria-label={'前往授权' + r.label} onClick={() => void r.open()}>
              前往授权
            </button>
          )}
        </div>
      ))}
    </section>
  );
}

export default function VoiceTab({ app }: AppViewProps) {
  const c = app.snapshot.config;
  return (
    <>
      <WechatCard app={app} />
      {!c.wechat_dictation && <DeliveryCard app={app} />}
      <RecognizerCard app={app} />
      {app.snapshot.permissions.platform === 'macos' && <PermissionsCard app={app} />}
    </>
  );
}
