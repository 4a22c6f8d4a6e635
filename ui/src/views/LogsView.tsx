// The engine's log ring (debug mode): level pills, search, copy and clear.
import { useMemo, useState } from 'react';
import { Check, Copy, Search, Trash2 } from 'lucide-react';
import type { AppViewProps } from '../app/context';
import { backendApi, errorText } from '../theme/backend';
import { filterLogs, logCounts, logLevels, logsText, type LogLevelPill } from '../debug/format';
import { useTimedKey } from '../debug/useFlag';

export default function LogsView({ app }: AppViewProps) {
  const [level, setLevel] = useState<LogLevelPill>('ALL');
  const [search, setSearch] = useState('');
  const [clearing, setClearing] = useState(false);
  const copied = useTimedKey<true>(1600);
  const logs = app.snapshot.logs;
  const counts = useMemo(() => logCounts(logs), [logs]);
  const shown = useMemo(() => filterLogs(logs, level, search), [logs, level, search]);

  const clear = async () => {
    setClearing(true);
    try {
      app.replaceSnapshot(await backendApi.clearLogs());
      app.notify('ok', '运行日志已清空');
    } catch (e) {
      app.notify('warm', '清空日志失败：' + errorText(e));
    } finally {
      setClearing(false);
    }
  };

  const copy = async () => {
    try {
      await backendApi.copyText(logsText(shown));
      copied.set(true);
    } catch (e) {
      app.notify('warm', '复制日志失败：' + errorText(e));
    }
  };

  return (
    <>
      <header className="debug-header">
        <div className="debug-header-text">
          <p className="kicker">DIAGNOSTIC STREAM · DEBUG MODE</p>
          <h1 className="view-title">运行日志</h1>
          <p className="card-hint">实时追踪无线传输、AudioStream v1 帧校验、ASR 转写与自动上屏事件（最多保留 500 条毫秒级日志）。</p>
        </div>
        <div className="debug-header-actions">
          <button type="button" className="btn sm subtle-danger" disabled={clearing} onClick={() => void clear()}>
            <Trash2 size={13} aria-hidden="true" /> 清空
          </button>
          <button type="button" className="btn sm" onClick={() => void copy()}>
            {copied.key ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
            {copied.key ? '已复制' : '复制日志'}
          </button>
        </div>
      </header>

      <div className="debug-toolbar">
        <label className="search-field">
          <Search size={13} aria-hidden="true" />
          <input
            type="search"
            className="search-input"
            aria-label="过滤日志"
            placeholder="过滤日志关键字、会话号或时间…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <div className="filter-pills" role="group" aria-label="日志级别">
          {logLevels.map((l) => (
            <button
              key={l}
              type="button"
              className={'filter-pill level-' + l.toLowerCase() + (level === l ? ' active' : '')}
              aria-pressed={level === l}
              onClick={() => setLevel(l)}
            >
              {l} ({counts[l]})
            </button>
          ))}
        </div>
      </div>

      <section className="surface-card log-console" aria-label="日志列表">
        {shown.length === 0 ? (
          <p className="view-placeholder">当前筛选条件下暂无日志记录</p>
        ) : (
          <ol className="log-list">
            {shown.map((e, i) => (
              <li key={i} className={'log-row ' + String(e.level).toLowerCase()}>
                <span className="log-time">{e.time}</span>
                <span className="log-level">{String(e.level).toUpperCase()}</span>
                <span className="log-message">{e.message}</span>
              </li>
            ))}
          </ol>
        )}
      </section>
    </>
  );
}
