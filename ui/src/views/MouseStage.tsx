import type { AppViewProps } from '../app/context';
import { AmbientMouseStage } from '../debug/AmbientMouseStage';

// The debug-mode backdrop behind every view; full strength on the overview.
export default function MouseStage({ app }: AppViewProps) {
  return <AmbientMouseStage stage={app.stage} theme={app.theme} overview={app.view === 'overview'} debug={app.debugMode} />;
}
