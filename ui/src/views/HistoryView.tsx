import type { AppViewProps } from '../app/context';

// Placeholder until the debug pages land; receives the main window's context as `app`.
export default function HistoryView(_props: AppViewProps) {
  return (
    <section className="surface-card">
      <h1 className="card-title">语音历史</h1>
      <p className="view-placeholder">此页面即将推出。</p>
    </section>
  );
}
