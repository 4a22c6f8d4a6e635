// The tab "general": theme, overview finish, the HUD switch, debug mode and, in debug mode, the
// engineering overrides.
import { Save } from 'lucide-react';
import type { AppViewProps } from '../../app/context';
import { finishes, platformWords } from '../../app/logic';
import { SegmentGrid, SettingToggle } from '../../theme/widgets';
import type { ThemeMode } from '../../theme/types';
import { EditField, SaveBar, useEditSetSave } from './parts';
import { editSetChanged, editedConfig, optionalTextEntry, withEdit } from './logic';

const themeOptions = (systemHint: string): { value: ThemeMode; label: string; hint: string }[] => [
  { value: 'system', label: '跟随系统', hint: systemHint },
  { value: 'dark', label: '深色模式', hint: '低眩光深色界面' },
  { value: 'light', label: '浅色模式', hint: '清爽浅色界面' },
];

export default function GeneralTab({ app }: AppViewProps) {
  const { snapshot, debugMode } = app;
  const config = snapshot.config;
  const words = platformWords(snapshot.permissions.platform);
  const edited = editedConfig(config, app.pendingEdits);
  const saveSet = useEditSetSave(app);
  const edit = (key: string, value: unknown) => app.setPendingEdits((prev) => withEdit(prev, 'override', key, value));

  return (
    <>
      <section className="surface-card">
        <h2 className="card-title">外观与交互</h2>
        <div className="settings-block">
          <span className="field-label">界面主题</span>
          <SegmentGrid<ThemeMode>
            label="界面主题"
            value={config.theme_mode}
            options={themeOptions(words.systemTheme)}
            onChange={(v) => void app.saveConfig({ theme_mode: v })}
          />
        </div>
        <div className="settings-block">
          <span className="field-label">概览鼠标配色</span>
          <div className="finish-cards" role="radiogroup" aria-label="概览鼠标配色">
            {finishes.map((f) => (
              <button
                key={f.value}
                type="button"
                role="radio"
                aria-checked={app.finish === f.value}
                className={'finish-card' + (app.finish === f.value ? ' active' : '')}
                onClick={() => app.setFinish(f.value)}
              >
                <span className="finish-card-swatch" style={{ background: f.swatch }} aria-hidden="true" />
                <span>{f.label}</span>
              </button>
            ))}
          </div>
        </div>
        <SettingToggle
          label="说话时显示悬浮提示条"
          description="按住语音键时在屏幕底部显示录音状态，松开完成后自动收起"
          checked={config.show_hud_on_record}
          onChange={(next) => void app.saveConfig({ show_hud_on_record: next })}
        />
      </section>

      <section className="surface-card">
        <div className="card-head">
          <h2 className="card-title">开发者与调试</h2>
          {debugMode && <span className="pill warm">DEBUG ON</span>}
        </div>
        <SettingToggle
          label="调试模式"
          description={`面向开发与硬件测试：开启后显示按键矩阵检测、底层协议遥测、工程诊断台与运行日志（快捷键 ${words.debugShortcut}）`}
          checked={debugMode}
          onChange={(next) => app.setDebugMode(next)}
        />
        {debugMode && (
          <div className="settings-block">
            <span className="field-label">工程覆盖参数</span>
            <div className="form-grid">
              <EditField
                label="BLE 设备地址锁定 (ble_address)"
                placeholder="留空自动发现 Kestovane Mouse"
                value={edited.ble_address ?? ''}
                onEdit={(t) => edit('ble_address', optionalTextEntry(t))}
              />
              <EditField
                label="录音与转写目录 (recordings_dir)"
                full
                value={edited.recordings_dir}
                onEdit={(t) => edit('recordings_dir', t)}
              />
            </div>
            {editSetChanged(config, app.pendingEdits, 'override') && (
              <SaveBar text="工程覆盖参数有未保存更改">
                <button type="button" className="btn sm primary" disabled={app.saving} onClick={() => saveSet('override', '工程覆盖参数已保存')}>
                  <Save size={13} aria-hidden="true" />
                  保存覆盖参数
                </button>
              </SaveBar>
            )}
          </div>
        )}
      </section>
    </>
  );
}
