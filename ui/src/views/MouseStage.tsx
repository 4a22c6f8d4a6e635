import type { AppViewProps } from '../app/context';

// The debug-mode backdrop behind every view; drawn by the mouse stage once it lands.
export default function MouseStage(_props: AppViewProps) {
  return null;
}
