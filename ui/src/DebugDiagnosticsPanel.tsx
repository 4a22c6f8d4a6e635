import type { AppViewProps } from './app/context';

// Placeholder until the page lands; loaded on demand as its own chunk, receives `app`.
export default function DebugDiagnosticsPanel(_props: AppViewProps) {
  return (
    <section className="surface-card">
      <h1 className="card-title">工程诊断台</h1>
      <p className="view-placeholder">此页面即将推出。</p>
    </section>
  );
}
