import {
  Activity,
  Command,
  Gauge,
  History,
  House,
  LogOut,
  Mic,
  ScrollText,
  Settings,
  SlidersHorizontal,
} from 'lucide-react';
import type { ReactNode } from 'react';
import { BrandWordmark } from '../brand';
import { sidebarIcons } from '../theme/appIcons';
import type { ConnectionStatus, ResolvedTheme } from '../theme/types';
import type { AppContext, View } from './context';
import { isBatteryLow, platformWords } from './logic';

export const statusNames: Record<string, string> = {
  disconnected: '未连接',
  connecting: '正在连接',
  connected: '已连接',
  recording: '正在聆听',
  ota: '固件更新中',
};

export function statusName(status: ConnectionStatus): string {
  return statusNames[status] ?? statusNames.disconnected;
}

/** The class of the status dot for a connection status. */
export function statusDotClass(status: ConnectionStatus): string {
  switch (status) {
    case 'connected':
    case 'recording':
    case 'connecting':
    case 'ota':
      return 'status-dot ' + status;
    default:
      return 'status-dot';
  }
}

interface NavEntryProps {
  app: AppContext;
  view: View;
  icon: ReactNode;
  label: string;
  extra?: ReactNode;
}

function NavEntry({ app, view, icon, label, extra }: NavEntryProps) {
  const active = app.view === view;
  return (
    <button
      type="button"
      className={'nav-item' + (active ? ' active' : '')}
      aria-current={active ? 'page' : undefined}
      onClick={() => app.setView(view)}
    >
      {icon}
      <span className="nav-label">{label}</span>
      {extra}
    </button>
  );
}

function Count({ n }: { n: number }) {
  return <span className="nav-count">{n}</span>;
}

export function Sidebar({ app, theme }: { app: AppContext; theme: ResolvedTheme }) {
  const { snapshot, debugMode } = app;
  const macros = snapshot.config.voice_macros;
  const enabledMacros = macros.filter((m) => m.enabled).length;
  const big = 17;
  const small = 15;
  const status = snapshot.connection_status;
  const shortcut = platformWords(snapshot.permissions.platform).debugShortcut;
  const battery = snapshot.mouse_status?.battery_percent;
  const charging = snapshot.mouse_status?.usb_charging === true;
  const batteryWarm = charging || isBatteryLow(snapshot.mouse_status);
  let statusText = statusName(status);
  if (debugMode && snapshot.active_transport !== 'none' && snapshot.active_transport !== '') statusText += ' · BLE';

  return (
    <aside className="sidebar">
      <div className="sidebar-brand">
        <img src={sidebarIcons[theme].src} srcSet={sidebarIcons[theme].srcSet} alt="" width={24} height={24} />
        <BrandWordmark />
        {debugMode && <span className="debug-badge">DEBUG</span>}
      </div>
      <nav className="sidebar-nav" aria-label="主导航">
        <NavEntry
          app={app}
          view="overview"
          icon={debugMode ? <Gauge size={small} aria-hidden="true" /> : <House size={big} aria-hidden="true" />}
          label="概览"
        />
        <NavEntry
          app={app}
          view="macros"
          icon={debugMode ? <Command size={small} aria-hidden="true" /> : <Mic size={big} aria-hidden="true" />}
          label={debugMode ? 'SW2 语音宏' : '语音指令'}
          extra={macros.length > 0 ? <Count n={enabledMacros} /> : undefined}
        />
        <NavEntry
          app={app}
          view="settings"
          icon={debugMode ? <SlidersHorizontal size={small} aria-hidden="true" /> : <Settings size={big} aria-hidden="true" />}
          label="设置"
        />
        {debugMode && (
          <>
            <div className="nav-divider">工程工具</div>
            <NavEntry
              app={app}
              view="history"
              icon={<History size={small} aria-hidden="true" />}
              label="语音历史"
              extra={app.recordings.length > 0 ? <Count n={app.recordings.length} /> : undefined}
            />
            <NavEntry
              app={app}
              view="diagnostics"
              icon={<Activity size={small} aria-hidden="true" />}
              label="工程诊断"
              extra={
                snapshot.error_count > 0 ? (
                  <span className="nav-alert-dot" title={'累计异常 ' + snapshot.error_count} />
                ) : undefined
              }
            />
            <NavEntry
              app={app}
              view="logs"
              icon={<ScrollText size={small} aria-hidden="true" />}
              label="运行日志"
              extra={snapshot.logs.length > 0 ? <Count n={snapshot.logs.length} /> : undefined}
            />
          </>
        )}
      </nav>
      <div className="sidebar-footer">
        {debugMode && (
          <button
            type="button"
            className="debug-exit"
            title={`点击返回标准用户模式（快捷键 ${shortcut}）`}
            onClick={() => app.setDebugMode(false)}
          >
            <span style={{ display: 'inline-flex', alignItems: 'center', gap: 6 }}>
              <LogOut size={13} aria-hidden="true" />
              退出调试模式
            </span>
            <kbd>{shortcut}</kbd>
          </button>
        )}
        <button type="button" className="device-pill" title="查看设备概览" onClick={() => app.setView('overview')}>
          <span className={statusDotClass(status)} aria-hidden="true" />
          <span className="device-status">{statusText}</span>
          {typeof battery === 'number' && (
            <span className={'device-battery' + (batteryWarm ? ' warm' : '')}>{battery}%</span>
          )}
        </button>
      </div>
    </aside>
  );
}
