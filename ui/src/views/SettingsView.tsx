import type { AppViewProps } from '../app/context';
import type { SettingsTab } from '../app/context';

const tabs: { value: SettingsTab; label: string }[] = [
  { value: 'voice', label: '语音与输入' },
  { value: 'device', label: '连接与固件' },
  { value: 'general', label: '通用与外观' },
];

// The settings frame; the three tab pages replace the placeholder below.
export default function SettingsView({ app }: AppViewProps) {
  return (
    <>
      <header>
        {app.debugMode && <p className="kicker">PREFERENCES &amp; SYSTEM</p>}
        <h1 className="view-title">设置</h1>
      </header>
      <div role="tablist" aria-label="设置分类" style={{ display: 'flex', gap: 6 }}>
        {tabs.map((t) => (
          <button
            key={t.value}
            type="button"
            role="tab"
            aria-selected={app.settingsTab === t.value}
            className={'btn sm' + (app.settingsTab === t.value ? ' primary' : ' ghost')}
            onClick={() => app.setSettingsTab(t.value)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <section className="surface-card" role="tabpanel">
        <p className="view-placeholder">此页面即将推出。</p>
      </section>
    </>
  );
}
