// The settings frame: header, the three tabs and the page of the selected one. Switches and option
// cards save at once; text and number fields collect pending edits (kept by App) that a save bar
// saves.
import { useRef, type KeyboardEvent } from 'react';
import type { AppViewProps, SettingsTab } from '../app/context';
import VoiceTab from './settings/VoiceTab';
import DeviceTab from './settings/DeviceTab';
import GeneralTab from './settings/GeneralTab';
import '../pages-shared.css';
import './settings/settings.css';

const tabs: { value: SettingsTab; label: string }[] = [
  { value: 'voice', label: '语音与输入' },
  { value: 'device', label: '连接与固件' },
  { value: 'general', label: '通用与外观' },
];

export default function SettingsView({ app }: AppViewProps) {
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const selected = tabs.findIndex((t) => t.value === app.settingsTab);

  // Arrow keys, Home and End move between the tabs, as in any tab list.
  const onTabKey = (e: KeyboardEvent<HTMLDivElement>) => {
    let next = -1;
    if (e.key === 'ArrowRight') next = (selected + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (selected + tabs.length - 1) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    app.setSettingsTab(tabs[next].value);
    tabRefs.current[next]?.focus();
  };

  let page;
  switch (app.settingsTab) {
    case 'voice':
      page = <VoiceTab app={app} />;
      break;
    case 'device':
      page = <DeviceTab app={app} />;
      break;
    case 'general':
      page = <GeneralTab app={app} />;
      break;
  }

  return (
    <>
      <header className="settings-header">
        {app.debugMode && <p className="kicker">PREFERENCES &amp; SYSTEM</p>}
        <h1 className="view-title">设置</h1>
        <p className="card-hint">开关和选项自动保存。编辑模型、接口或设备参数后，点击对应的保存按钮。</p>
      </header>
      <div role="tablist" aria-label="设置分类" className="settings-tabs" onKeyDown={onTabKey}>
        {tabs.map((t, i) => {
          const active = app.settingsTab === t.value;
          return (
            <button
              key={t.value}
              ref={(el) => {
                tabRefs.current[i] = el;
              }}
              type="button"
              role="tab"
              id={'settings-tab-' + t.value}
              aria-selected={active}
              aria-controls="settings-panel"
              tabIndex={active ? 0 : -1}
              className={'settings-tab' + (active ? ' active' : '')}
              onClick={() => app.setSettingsTab(t.value)}
            >
              {t.label}
            </button>
          );
        })}
      </div>
      <div className="settings-panel" role="tabpanel" id="settings-panel" aria-labelledby={'settings-tab-' + app.settingsTab}>
        {page}
      </div>
    </>
  );
}
