/*
 * The main window. It owns the state its views share and the operations they call back into;
 * each view is a component in its own file that receives one prop, `app` (type AppContext in
 * app/context.ts: snapshot, hud, saveConfig, notify, the connection/system/model actions, the
 * progress records, pending edits, device-tab state, recordings, finish, navigation).
 *
 * Where the views mount:
 *   view "overview"    UserOverview.tsx (standard mode), views/DebugOverview.tsx (debug mode)
 *   view "settings"    views/SettingsView.tsx: the frame with the tabs "voice", "device", "general"
 *   view "macros"      VoiceMacrosPanel.tsx (a chunk loaded on demand; default export)
 *   view "history"     views/HistoryView.tsx      (debug mode only)
 *   view "diagnostics" DebugDiagnosticsPanel.tsx  (debug mode only; chunk loaded on demand)
 *   view "logs"        views/LogsView.tsx         (debug mode only)
 *   debug backdrop     views/MouseStage.tsx, behind the scrolling layer in debug mode
 */
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';
import { RotateCw, X } from 'lucide-react';
import { BrandMark, BrandWordmark } from './brand';
import { backendApi, errorText, onBackendEvent, releaseAll } from './theme/backend';
import { useResolvedTheme } from './theme/useResolvedTheme';
import type { AppSnapshot, FirmwareUpdateInfo, HudState, RecordingItem } from './theme/types';
import { createHudStore } from './app/hudStore';
import {
  debugViews,
  initialDeviceTab,
  type AppContext,
  type AppViewProps,
  type DeviceTabState,
  type PendingEdits,
  type ProgressRecords,
  type SettingsTab,
  type Toast,
  type ToastTone,
  type View,
} from './app/context';
import {
  applyAppUpdateEvent,
  createSerialQueue,
  isDebugShortcut,
  noAppUpdateProgress,
  readFinish,
  writeFinish,
  type AppUpdateProgress,
  type Finish,
} from './app/logic';
import { Sidebar } from './app/Sidebar';
import { chunkComponent, type ChunkComponent } from './app/chunk';
import UserOverview from './UserOverview';
import SettingsView from './views/SettingsView';
import HistoryView from './views/HistoryView';
import LogsView from './views/LogsView';
import DebugOverview from './views/DebugOverview';
import MouseStage from './views/MouseStage';
import { useMouseStageChannels } from './debug/useMouseStageChannels';

const VoiceMacrosPanel = chunkComponent(
  () => import('./VoiceMacrosPanel'),
  <p className="view-placeholder">正在加载语音指令…</p>,
);
const DebugDiagnosticsPanel = chunkComponent(
  () => import('./DebugDiagnosticsPanel'),
  <p className="view-placeholder">正在加载工程诊断…</p>,
);

const chunkViews: Partial<Record<View, ChunkComponent<AppViewProps>>> = {
  macros: VoiceMacrosPanel,
  diagnostics: DebugDiagnosticsPanel,
};

/** Runs `task` when the page is idle (at the latest after 2 s); returns the cancel. */
function whenIdle(task: () => void): () => void {
  if (typeof window.requestIdleCallback === 'function') {
    const id = window.requestIdleCallback(task, { timeout: 2000 });
    return () => window.cancelIdleCallback(id);
  }
  const id = setTimeout(task, 600);
  return () => clearTimeout(id);
}

export const okToastMs = 3200;

// The part of the HUD state the mouse stage reads, as one comparable value.
function stageHudKey(h: HudState | undefined, debugMode: boolean): string {
  if (!h) return '';
  return h.phase + '|' + h.mode + (debugMode ? '|' + h.level : '');
}
function parseStageHudKey(key: string): Pick<HudState, 'phase' | 'mode' | 'level'> | undefined {
  if (key === '') return undefined;
  const [phase, mode, level] = key.split('|');
  return { phase: phase as HudState['phase'], mode: mode as HudState['mode'], level: level ? Number(level) : 0 };
}

/** The toast strip's state: "ok" toasts close after 3200 ms, restarted by every new toast. */
export function useToast() {
  const [toast, setToast] = useState<Toast | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stop = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const notify = useCallback((tone: ToastTone, text: string) => {
    stop();
    setToast({ tone, text });
    if (tone === 'ok') timer.current = setTimeout(() => {
      timer.current = null;
      setToast(null);
    }, okToastMs);
  }, []);
  const clearToast = useCallback(() => {
    stop();
    setToast(null);
  }, []);
  useEffect(() => stop, []);
  return { toast, notify, clearToast };
}

const emptyEdits: PendingEdits = { cloud: {}, local: {}, override: {} };

export default function App() {
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);
  // HUD events go to the store, not to this component's state: see app/hudStore.ts.
  const hudStore = useMemo(() => createHudStore(), []);
  const [bootError, setBootError] = useState<string | null>(null);
  const [view, setViewState] = useState<View>('overview');
  const [settingsTab, setSettingsTab] = useState<SettingsTab>('voice');
  const { toast, notify, clearToast } = useToast();
  const [saving, setSaving] = useState(false);
  const [finish, setFinishState] = useState<Finish>(() => readFinish());
  const [ota, setOta] = useState<ProgressRecords['ota']>(null);
  const [model, setModel] = useState<ProgressRecords['model']>(null);
  const [firmware, setFirmware] = useState<ProgressRecords['firmware']>(null);
  const [firmwareChecks, setFirmwareChecks] = useState<Record<string, FirmwareUpdateInfo>>({});
  const [appUpdate, setAppUpdate] = useState<AppUpdateProgress>(noAppUpdateProgress);
  const [pendingEdits, setPendingEdits] = useState<PendingEdits>(emptyEdits);
  const [deviceTab, setDeviceTab] = useState<DeviceTabState>(initialDeviceTab);
  const [recordings, setRecordings] = useState<RecordingItem[]>([]);
  const [modelPreparing, setModelPreparing] = useState(false);
  const [requestingInputAccess, setRequestingInputAccess] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);

  const alive = useRef(true);
  const snapshotRef = useRef<AppSnapshot | null>(null);
  // A snapshot event that came while the window was hidden: nothing of the window is seen
  // then, so it is rendered (only the newest) when the window shows again, not at once.
  const heldSnapshot = useRef<{ snapshot: AppSnapshot; withHud: boolean } | null>(null);
  // The newest HUD reading that came while the window was hidden: nothing draws it there.
  const heldHud = useRef<AppSnapshot['hud'] | null>(null);
  snapshotRef.current = heldSnapshot.current?.snapshot ?? snapshot;
  // A snapshot read by the page itself (a command's reply, a refresh) is newer than one held.
  const showSnapshot = useCallback((s: AppSnapshot) => {
    heldSnapshot.current = null;
    setSnapshot(s);
  }, []);
  const snapshotEventSeen = useRef(false);
  const saveQueue = useMemo(() => createSerialQueue(), []);
  const pendingSaves = useRef(0);
  const recordingsLoad = useRef(0);

  const debugMode = snapshot?.config.debug_mode === true;
  const theme = useResolvedTheme(snapshot?.config.theme_mode ?? null);
  // One stage state for the debug overview and the backdrop behind every debug view. It needs
  // the HUD's phase and mode (and in debug mode its level): the window renders again when those
  // change, not for every reading.
  const stageKey = useSyncExternalStore(
    hudStore.subscribe,
    () => stageHudKey(hudStore.get() ?? snapshotRef.current?.hud, debugMode),
  );
  const stageHud = useMemo(() => parseStageHudKey(stageKey), [stageKey]);
  const stage = useMouseStageChannels({
    debugMode,
    overviewShown: debugMode && view === 'overview',
    status: snapshot?.connection_status,
    hud: stageHud,
    charging: snapshot?.mouse_status?.usb_charging === true,
  });

  const storeSnapshot = useCallback((s: AppSnapshot, withHud: boolean) => {
    if (!alive.current) return;
    snapshotRef.current = s;
    heldSnapshot.current = null;
    if (withHud) hudStore.set(s.hud);
    setSnapshot(s);
  }, [hudStore]);

  // Snapshot events while hidden are held; the newest is drawn before the window's first frame
  // on screen.
  const takeSnapshotEvent = useCallback((s: AppSnapshot) => {
    if (!alive.current) return;
    if (document.visibilityState === 'hidden' && snapshotRef.current) {
      heldSnapshot.current = { snapshot: s, withHud: true };
      heldHud.current = null; // the snapshot's own HUD state is newer
      snapshotRef.current = s;
      return;
    }
    storeSnapshot(s, true);
  }, [storeSnapshot]);
  useEffect(() => {
    const onVisibility = () => {
      const held = heldSnapshot.current;
      const hud = heldHud.current;
      if (document.visibilityState !== 'visible' || (!held && !hud) || !alive.current) return;
      heldHud.current = null;
      flushSync(() => {
        if (held) storeSnapshot(held.snapshot, held.withHud);
        if (hud) hudStore.set(hud);
      });
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, [storeSnapshot, hudStore]);

  const readFirst = useCallback(async () => {
    try {
      const s = await backendApi.getSnapshot();
      if (!alive.current) return;
      if (!snapshotEventSeen.current) storeSnapshot(s, true);
      setBootError(null);
    } catch (e) {
      if (alive.current) setBootError('无法连接客户端后台服务：' + errorText(e));
    }
  }, [storeSnapshot]);

  const refreshSnapshot = useCallback(async () => {
    try {
      const s = await backendApi.getSnapshot();
      if (!alive.current) return;
      showSnapshot(s);
      setBootError(null);
    } catch (e) {
      if (alive.current) setBootError(errorText(e));
    }
  }, []);

  const retryBoot = useCallback(async () => {
    setBootError(null);
    try {
      const s = await backendApi.getSnapshot();
      storeSnapshot(s, true);
    } catch (e) {
      if (alive.current) setBootError('无法连接客户端后台服务：' + errorText(e));
    }
  }, [storeSnapshot]);

  // Boot, events and the focus refresh.
  useEffect(() => {
    alive.current = true;
    void readFirst();
    const subs = [
      onBackendEvent('kestovane:snapshot', (s) => {
        snapshotEventSeen.current = true;
        takeSnapshotEvent(s);
      }),
      onBackendEvent('kestovane:hud', (h) => {
        if (!alive.current) return;
        // Newer than the HUD state of a snapshot held meanwhile, which must not bring it back.
        if (heldSnapshot.current) heldSnapshot.current.withHud = false;
        // A recording's readings come ten a second; a hidden window keeps the newest for when it
        // shows, rather than rendering its meter and timer where nobody sees them.
        if (document.visibilityState === 'hidden' && snapshotRef.current) {
          heldHud.current = h;
          return;
        }
        hudStore.set(h);
      }),
      onBackendEvent('kestovane:ota-progress', (p) => alive.current && setOta(p)),
      onBackendEvent('kestovane:model-progress', (p) => alive.current && setModel(p)),
      onBackendEvent('kestovane:firmware-update', (p) => {
        if (!alive.current) return;
        setFirmware(p);
        if (p && p.info) {
          const info = p.info;
          setFirmwareChecks((prev) => ({ ...prev, [p.product]: info }));
        }
      }),
      onBackendEvent('kestovane:app-update', (p) => alive.current && setAppUpdate((prev) => applyAppUpdateEvent(prev, p))),
      onBackendEvent('kestovane:config-error', (text) => alive.current && notify('warm', '保存托盘设置失败：' + String(text))),
    ];
    const onFocus = () => void refreshSnapshot();
    window.addEventListener('focus', onFocus);
    return () => {
      alive.current = false;
      window.removeEventListener('focus', onFocus);
      releaseAll(subs);
    };
  }, [readFirst, refreshSnapshot, takeSnapshotEvent, notify, hudStore]);

  const saveConfig = useCallback(
    (patch: Record<string, unknown>, okText?: string, after?: () => void): Promise<boolean> => {
      pendingSaves.current += 1;
      setSaving(true);
      return saveQueue(async () => {
        try {
          const s = await backendApi.patchConfig(patch);
          if (!alive.current) return false;
          showSnapshot(s);
          after?.();
          if (okText) notify('ok', okText);
          return true;
        } catch (e) {
          if (alive.current) notify('warm', '保存失败：' + errorText(e));
          return false;
        } finally {
          pendingSaves.current -= 1;
          if (pendingSaves.current === 0 && alive.current) setSaving(false);
        }
      });
    },
    [saveQueue, notify],
  );

  // A view whose code is a chunk opens once the chunk is there, with its content: until then the
  // current view stays. The latest navigation wins over a switch still waiting for its chunk.
  const navigation = useRef(0);
  const setView = useCallback((v: View) => {
    const n = ++navigation.current;
    const chunk = chunkViews[v];
    if (!chunk || chunk.loaded()) {
      setViewState(v);
      return;
    }
    // A failed fetch opens the view with its placeholder, which fetches again.
    const open = () => {
      if (alive.current && n === navigation.current) setViewState(v);
    };
    chunk.preload().then(open, open);
  }, []);

  // The chunks are fetched ahead once the window has shown its first view, while it is idle.
  const booted = snapshot !== null;
  useEffect(() => {
    if (!booted) return;
    return whenIdle(() => void VoiceMacrosPanel.preload().catch(() => {}));
  }, [booted]);
  useEffect(() => {
    if (!debugMode) return;
    return whenIdle(() => void DebugDiagnosticsPanel.preload().catch(() => {}));
  }, [debugMode]);

  const setDebugMode = useCallback(
    (on: boolean) => {
      if (!on) {
        navigation.current += 1;
        setViewState((v) => (debugViews.includes(v) ? 'overview' : v));
      }
      void saveConfig({ debug_mode: on }, on ? '已进入调试模式' : '已返回标准模式');
    },
    [saveConfig],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isDebugShortcut(e)) return;
      const s = snapshotRef.current;
      if (!s) return;
      e.preventDefault();
      setDebugMode(!s.config.debug_mode);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [setDebugMode]);

  // Recordings: loaded when debug mode comes on and on every change event; only the latest load's
  // reply is kept, and leaving debug mode empties the list and drops loads still under way.
  const reloadRecordings = useCallback(() => {
    const n = ++recordingsLoad.current;
    backendApi.listRecordings().then(
      (list) => {
        if (alive.current && n === recordingsLoad.current) setRecordings(list);
      },
      () => {},
    );
  }, []);
  useEffect(() => {
    if (!debugMode) {
      recordingsLoad.current += 1;
      setRecordings([]);
      return;
    }
    reloadRecordings();
    const sub = onBackendEvent('kestovane:recordings-changed', () => reloadRecordings());
    return () => releaseAll([sub]);
  }, [debugMode, reloadRecordings]);

  const connectToggle = useCallback(async () => {
    clearToast();
    const status = snapshotRef.current?.connection_status;
    try {
      // While recording the mouse is connected, and the toggle says "断开连接".
      if (status === 'connected' || status === 'recording' || status === 'connecting') await backendApi.disconnectDevice();
      else await backendApi.connectDevice();
      await refreshSnapshot();
    } catch (e) {
      notify('warm', '连接操作失败：' + errorText(e));
    }
  }, [clearToast, notify, refreshSnapshot]);

  const reconnect = useCallback(async () => {
    clearToast();
    setReconnecting(true);
    try {
      await backendApi.disconnectDevice();
      await backendApi.connectDevice();
      await refreshSnapshot();
      notify('ok', '已重新发起鼠标连接');
    } catch (e) {
      notify('warm', '重连失败：' + errorText(e));
    } finally {
      if (alive.current) setReconnecting(false);
    }
  }, [clearToast, notify, refreshSnapshot]);

  const openAccessibility = useCallback(async () => {
    try {
      await backendApi.openAccessibilitySettings();
      notify('ok', '已打开系统辅助功能设置，授权后返回将自动生效');
    } catch (e) {
      notify('warm', '打开系统设置失败：' + errorText(e));
    }
  }, [notify]);

  const openInputMonitoring = useCallback(async () => {
    try {
      await backendApi.openInputMonitoringSettings();
      notify('ok', '已打开系统输入监控设置，授权后可能需要重启客户端');
    } catch (e) {
      notify('warm', '打开系统设置失败：' + errorText(e));
    }
  }, [notify]);

  const enableIme = useCallback(async () => {
    try {
      await backendApi.enableNativeIme();
      notify('ok', '已启用 Kestovane 语音输入法');
      await refreshSnapshot();
    } catch (e) {
      notify('warm', '启用失败：' + errorText(e));
    }
  }, [notify, refreshSnapshot]);

  // The desktop's dialog stays open until the user answers: the button waits with it.
  const requestInputAccess = useCallback(async () => {
    setRequestingInputAccess(true);
    clearToast();
    try {
      await backendApi.requestInputAccess();
      notify('ok', '桌面已允许输入文字');
    } catch (e) {
      notify('warm', '未获得输入权限：' + errorText(e));
    } finally {
      if (alive.current) setRequestingInputAccess(false);
    }
    await refreshSnapshot();
  }, [clearToast, notify, refreshSnapshot]);

  const prepareModel = useCallback(async () => {
    setModelPreparing(true);
    clearToast();
    try {
      await backendApi.downloadLocalModel();
      const debug = snapshotRef.current?.config.debug_mode === true;
      notify('ok', debug ? 'SenseVoiceSmall INT8 推理进程已加载模型' : '本地离线识别已就绪');
    } catch (e) {
      notify('warm', '准备离线语音失败：' + errorText(e));
    } finally {
      if (alive.current) setModelPreparing(false);
    }
  }, [clearToast, notify]);

  const resetDefaultMacros = useCallback(async () => {
    try {
      const s = await backendApi.resetDefaultMacros();
      if (!alive.current) return;
      showSnapshot(s);
      notify('ok', '已恢复默认语音指令');
    } catch (e) {
      notify('warm', '恢复默认失败：' + errorText(e));
    }
  }, [notify]);

  const setFinish = useCallback((f: Finish) => {
    setFinishState(f);
    writeFinish(f);
  }, []);

  const openSettings = useCallback((tab: SettingsTab) => {
    navigation.current += 1;
    setSettingsTab(tab);
    setViewState('settings');
  }, []);

  const setFirmwareCheck = useCallback((product: string, info: FirmwareUpdateInfo) => {
    setFirmwareChecks((prev) => ({ ...prev, [product]: info }));
  }, []);

  const clearFirmwareChecks = useCallback((product?: string) => {
    setFirmwareChecks((prev) => {
      if (product === undefined) return {};
      const next = { ...prev };
      delete next[product];
      return next;
    });
  }, []);

  const clearOtaProgress = useCallback(() => setOta(null), []);

  const resetAppUpdateProgress = useCallback((percent: number | null) => {
    setAppUpdate({ received: 0, percent });
  }, []);

  const patchDeviceTab = useCallback((patch: Partial<DeviceTabState>) => {
    setDeviceTab((prev) => ({ ...prev, ...patch }));
  }, []);

  const replaceSnapshot = useCallback((s: AppSnapshot) => {
    if (alive.current) showSnapshot(s);
  }, []);

  if (!snapshot) {
    return (
      <div className="boot-screen">
        <BrandMark />
        <BrandWordmark />
        {bootError ? (
          <>
            <p className="boot-error" role="alert">
              {bootError}
            </p>
            <button type="button" className="btn" onClick={() => void retryBoot()}>
              <RotateCw size={14} aria-hidden="true" /> 重试
            </button>
          </>
        ) : (
          <p>正在启动…</p>
        )}
      </div>
    );
  }

  const shownView: View = !debugMode && debugViews.includes(view) ? 'overview' : view;

  const app: AppContext = {
    snapshot,
    hudStore,
    debugMode,
    saving,
    saveConfig,
    notify,
    clearToast,
    refreshSnapshot,
    replaceSnapshot,
    view: shownView,
    setView,
    settingsTab,
    openSettings,
    setSettingsTab,
    setDebugMode,
    connectToggle,
    reconnect,
    reconnecting,
    openAccessibility,
    openInputMonitoring,
    enableIme,
    requestInputAccess,
    requestingInputAccess,
    prepareModel,
    modelPreparing,
    resetDefaultMacros,
    progress: { ota, model, firmware, firmwareChecks, appUpdatePercent: appUpdate.percent },
    setFirmwareCheck,
    clearFirmwareChecks,
    clearOtaProgress,
    resetAppUpdateProgress,
    finish,
    setFinish,
    pendingEdits,
    setPendingEdits,
    deviceTab,
    patchDeviceTab,
    recordings,
    reloadRecordings,
    theme,
    stage,
  };

  let page;
  switch (shownView) {
    case 'overview':
      page = debugMode ? <DebugOverview app={app} /> : <UserOverview app={app} />;
      break;
    case 'settings':
      page = <SettingsView app={app} />;
      break;
    case 'macros':
      page = <VoiceMacrosPanel app={app} />;
      break;
    case 'history':
      page = <HistoryView app={app} />;
      break;
    case 'diagnostics':
      page = <DebugDiagnosticsPanel app={app} />;
      break;
    case 'logs':
      page = <LogsView app={app} />;
      break;
  }

  return (
    <div className={'app-shell ' + (debugMode ? 'debug' : 'standard')}>
      <Sidebar app={app} theme={theme} />
      <div className="main-column">
        {debugMode && (
          <div className={'stage-backdrop' + (shownView === 'overview' ? '' : ' dimmed')} aria-hidden="true">
            <MouseStage app={app} />
          </div>
        )}
        <main className="content">
          <div className="content-inner">
            {toast && (
              <div className={'toast-strip ' + toast.tone} role={toast.tone === 'warm' ? 'alert' : 'status'}>
                <span className="toast-indicator" aria-hidden="true" />
                <span className="toast-text">{toast.text}</span>
                <button type="button" className="toast-close" aria-label="关闭提示" onClick={clearToast}>
                  <X size={14} aria-hidden="true" />
                </button>
              </div>
            )}
            <div className="view" key={shownView}>
              {page}
            </div>
          </div>
        </main>
      </div>
    </div>
  );
}
