// Voice history (debug mode): the recordings with their transcripts, filters, re-transcription,
// two-click deletion and a Markdown export of what is shown.
import { useMemo, useState } from 'react';
import { Check, Copy, FileDown, FolderOpen, RefreshCw, RotateCcw, Search, Send, Trash2, X } from 'lucide-react';
import type { AppViewProps } from '../app/context';
import { backendApi, errorText } from '../theme/backend';
import type { RecordingItem } from '../theme/types';
import { filterRecordings, formatSize, markdownExport, timeTag, type RecordingFilter } from '../debug/format';
import { useTimedKey } from '../debug/useFlag';

export const copiedMs = 1600;
export const deleteArmMs = 3000;

function statusPills(r: RecordingItem): { text: string; tone: string }[] {
  const status = r.transcript?.status ?? '';
  const pills: { text: string; tone: string }[] = [];
  if (status === 'delegated') pills.push({ text: '已送至微信输入法', tone: 'accent' });
  if (!r.complete) pills.push({ text: '片段不完整', tone: 'warm' });
  if (status === 'queued') pills.push({ text: '排队中…', tone: 'neutral' });
  if (status === 'processing') pills.push({ text: '转写中…', tone: 'accent' });
  if (r.complete && status === 'empty') pills.push({ text: '静音', tone: 'neutral' });
  if (r.complete && status === 'failed') pills.push({ text: '转写失败', tone: 'warm' });
  return pills;
}

export default function HistoryView({ app }: AppViewProps) {
  const [filter, setFilter] = useState<RecordingFilter>('all');
  const [search, setSearch] = useState('');
  const copied = useTimedKey<string>(copiedMs);
  const armed = useTimedKey<string>(deleteArmMs);
  const all = app.recordings;
  const shown = useMemo(() => filterRecordings(all, filter, search), [all, filter, search]);
  const dir = app.snapshot.config.recordings_dir;

  const openDir = async () => {
    try {
      await backendApi.openRecordingsDir();
    } catch (e) {
      app.notify('warm', '打开文件夹失败：' + errorText(e));
    }
  };

  const exportMarkdown = async () => {
    const md = markdownExport(shown);
    if (!md) {
      app.notify('warm', '当前没有可导出的语音文本');
      return;
    }
    try {
      await backendApi.copyText(md.text);
      app.notify('ok', `已复制 ${md.count} 条记录（Markdown 格式）`);
    } catch (e) {
      app.notify('warm', '导出失败：' + errorText(e));
    }
  };

  const copy = async (r: RecordingItem) => {
    try {
      await backendApi.copyText(r.transcript.text);
      copied.set(r.name);
    } catch (e) {
      app.notify('warm', '复制失败：' + errorText(e));
    }
  };

  const retranscribe = async (r: RecordingItem, autoPaste: boolean) => {
    try {
      await backendApi.retranscribe(r.name, autoPaste);
      app.notify('ok', autoPaste ? '正在重新识别并自动输入' : '正在重新识别…');
    } catch (e) {
      app.notify('warm', '重新识别失败：' + errorText(e));
    }
  };

  const remove = async (r: RecordingItem) => {
    if (armed.key !== r.name) {
      armed.set(r.name);
      return;
    }
    armed.clear();
    try {
      await backendApi.deleteRecording(r.name);
      app.reloadRecordings();
      app.notify('ok', '已删除该条记录');
    } catch (e) {
      app.notify('warm', '删除失败：' + errorText(e));
    }
  };

  const filters: { value: RecordingFilter; label: string }[] = [
    { value: 'all', label: `全部 (${all.length})` },
    { value: 'complete', label: '已完成' },
    { value: 'partial', label: '异常片段 (.partial)' },
  ];

  return (
    <>
      <header className="debug-header">
        <div className="debug-header-text">
          <p className="kicker">TRANSCRIPT ARCHIVE</p>
          <h1 className="view-title">语音历史</h1>
          <p className="path-text" title={dir}>
            {dir}
          </p>
        </div>
        <div className="debug-header-actions">
          <button type="button" className="btn sm" onClick={() => void openDir()}>
            <FolderOpen size={13} aria-hidden="true" /> 录音文件夹
          </button>
          <button type="button" className="btn sm" onClick={() => void exportMarkdown()}>
            <FileDown size={13} aria-hidden="true" /> 导出 Markdown
          </button>
          <button type="button" className="btn sm" onClick={() => app.reloadRecordings()}>
            <RefreshCw size={13} aria-hidden="true" /> 刷新
          </button>
        </div>
      </header>

      <div className="debug-toolbar">
        <label className="search-field">
          <Search size={13} aria-hidden="true" />
          <input
            type="search"
            className="search-input"
            aria-label="搜索语音记录"
            placeholder="搜索转写文本、文件名或模型…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search !== '' && (
            <button type="button" className="search-clear" aria-label="清空搜索" onClick={() => setSearch('')}>
              <X size={12} aria-hidden="true" />
            </button>
          )}
        </label>
        <div className="filter-pills" role="group" aria-label="筛选语音记录">
          {filters.map((f) => (
            <button
              key={f.value}
              type="button"
              className={'filter-pill' + (filter === f.value ? ' active' : '')}
              aria-pressed={filter === f.value}
              onClick={() => setFilter(f.value)}
            >
              {f.label}
            </button>
          ))}
        </div>
      </div>

      {shown.length === 0 ? (
        <section className="surface-card empty-state">
          {all.length === 0 ? (
            <>
              <p className="empty-title">还没有语音记录</p>
              <p className="card-hint">连接 Kestovane 鼠标后，按住右上侧键 SW1 即可完成录音、转写与自动上屏。</p>
            </>
          ) : (
            <>
              <p className="empty-title">没有找到匹配记录</p>
              <p className="card-hint">可以换个关键词再试试。</p>
            </>
          )}
        </section>
      ) : (
        <ul className="recording-list" aria-label="语音记录">
          {shown.map((r) => {
            const t = r.transcript;
            const status = t?.status ?? '';
            const text = t?.text ?? '';
            const busy = status === 'queued' || status === 'processing';
            const attention = !r.complete || status === 'failed';
            const isArmed = armed.key === r.name;
            return (
              <li key={r.name} className={'recording-card' + (attention ? ' attention' : '')} data-name={r.name}>
                <div className="recording-meta">
                  <span className="recording-time">{timeTag(r)}</span>
                  <span className="mono">{r.seconds.toFixed(2)}s</span>
                  <span className="mono">{formatSize(r.bytes)}</span>
                  {r.complete && status === 'done' && (
                    // The model and its latency wrap as one: the latency never sits alone on a line.
                    <span className="recording-asr">
                      <span className="mono">{t.model || 'ASR'}</span>
                      <span className="mono">{t.elapsed_ms} ms</span>
                    </span>
                  )}
                  {statusPills(r).map((p) => (
                    <span key={p.text} className={'pill ' + p.tone}>
                      {p.text}
                    </span>
                  ))}
                  <span className="recording-actions">
                    {text !== '' && (
                      <button type="button" className="btn sm ghost" onClick={() => void copy(r)}>
                        {copied.key === r.name ? (
                          <>
                            <Check size={12} aria-hidden="true" /> 已复制
                          </>
                        ) : (
                          <>
                            <Copy size={12} aria-hidden="true" /> 复制
                          </>
                        )}
                      </button>
                    )}
                    {r.complete && (
                      <>
                        <button type="button" className="btn sm ghost" disabled={busy} onClick={() => void retranscribe(r, false)}>
                          <RotateCcw size={12} aria-hidden="true" /> 重译
                        </button>
                        <button type="button" className="btn sm ghost" disabled={busy} onClick={() => void retranscribe(r, true)}>
                          <Send size={12} aria-hidden="true" />
                          重译并上屏
                        </button>
                      </>
                    )}
                    <button
                      type="button"
                      className={'btn sm subtle-danger' + (isArmed ? ' armed' : ' ghost')}
                      title={isArmed ? '再次点击确认删除' : '删除记录'}
                      aria-label={isArmed ? '确认删除' : '删除记录'}
                      onClick={() => void remove(r)}
                    >
                      <Trash2 size={12} aria-hidden="true" />
                      {isArmed && '确认删除'}
                    </button>
                  </span>
                </div>
                <p className={'transcript-body' + (text === '' ? ' muted' : '')}>
                  {text !== ''
                    ? text
                    : t?.error
                      ? t.error
                      : r.complete
                        ? '暂无文字结果'
                        : '连接中断或丢帧，未提交转写'}
                </p>
                <footer className="recording-footer">
                  <span className="path-text" title={r.path}>
                    {r.name}
                  </span>
                  <span className="mono">status={status}</span>
                </footer>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}
