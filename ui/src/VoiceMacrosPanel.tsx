import type { AppViewProps } from './app/context';

// Placeholder until the page lands; loaded on demand as its own chunk, receives `app`.
export default function VoiceMacrosPanel(_props: AppViewProps) {
  return (
    <section className="surface-card">
      <h1 className="card-title">语音指令</h1>
      <p className="view-placeholder">此页面即将推出。</p>
    </section>
  );
}
