// The mouse stage's state for the debug overview and the backdrop: one StageInput per main window,
// fed by the demo loop or the "kestovane:mouse-input" events, plus what the page derives from it.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { onBackendEvent, releaseAll } from '../theme/backend';
import type { ConnectionStatus, HudState } from '../theme/types';
import {
  activeChannels,
  recordingState,
  stageAudioLevel,
  stageHeadline,
  StageInput,
  type ChannelId,
  type StageInputState,
  type StageMode,
  type StageTone,
} from './stage';

/** A part of the mouse art that a key chip points at while hovered. */
export type StageFocus = 'dial' | 'sw1' | 'sw2' | 'rocker' | 'tail' | null;

export interface MouseStageChannels extends StageInputState {
  active: ChannelId[];
  recording: boolean;
  macroRecording: boolean;
  audioLevel: number;
  scrolling: boolean;
  charging: boolean;
  status: ConnectionStatus | undefined;
  headline: string;
  subline: string;
  tone: StageTone;
  focus: StageFocus;
  setFocus(f: StageFocus): void;
  setMode(m: StageMode): void;
  simulate(id: ChannelId, pressed: boolean): void;
  scrollPulse(d: -1 | 1): void;
  pruneRipples(now: number): void;
}

export interface StageInputs {
  debugMode: boolean;
  /** The debug overview is the shown view. */
  overviewShown: boolean;
  status: ConnectionStatus | undefined;
  hud: Pick<HudState, 'phase' | 'mode' | 'level'> | undefined;
  charging: boolean;
}

// Elements where the page's own context menu stays available while the stage follows the mouse.
const menuKeepers = 'button, a, input, textarea, select, [role="switch"], [data-stage-ignore]';

export function useMouseStageChannels({ debugMode, overviewShown, status, hud, charging }: StageInputs): MouseStageChannels {
  const model = useMemo(() => new StageInput(), []);
  const state = useSyncExternalStore(model.subscribe, model.getState);
  const [focus, setFocus] = useState<StageFocus>(null);
  const { mode } = state;

  useEffect(() => () => model.dispose(), [model]);

  useEffect(() => {
    if (!debugMode || mode !== 'demo') return;
    model.startDemo();
    return () => model.stopDemo();
  }, [model, debugMode, mode]);

  const live = debugMode && mode === 'live';
  useEffect(() => {
    if (!live) return;
    const sub = onBackendEvent('kestovane:mouse-input', (ev) => model.liveEvent(ev));
    return () => {
      releaseAll([sub]);
      model.clearLive();
    };
  }, [model, live]);

  useEffect(() => {
    if (!live || !overviewShown) return;
    const onMenu = (e: MouseEvent) => {
      const t = e.target as Element | null;
      if (t && typeof t.closest === 'function' && t.closest(menuKeepers)) return;
      e.preventDefault();
    };
    document.addEventListener('contextmenu', onMenu);
    return () => document.removeEventListener('contextmenu', onMenu);
  }, [live, overviewShown]);

  useEffect(() => {
    if (!debugMode) model.releaseAllSimulated();
  }, [model, debugMode]);

  const rec = recordingState(status, hud);
  const active = debugMode ? activeChannels(state, rec) : [];
  const { headline, subline, tone } = stageHeadline({
    active,
    demo: mode === 'demo',
    debug: debugMode,
    scrollDir: state.scrollDir,
    status,
    charging,
  });

  return {
    ...state,
    active,
    recording: rec.recording,
    macroRecording: rec.macro,
    audioLevel: stageAudioLevel(rec, hud?.level ?? 0, active),
    scrolling: state.scrollDir !== 0,
    charging,
    status,
    headline,
    subline,
    tone,
    focus,
    setFocus,
    setMode: (m) => model.setMode(m),
    simulate: (id, pressed) => model.simulate(id, pressed),
    scrollPulse: (d) => model.scrollPulse(d),
    pruneRipples: (now) => model.pruneRipples(now),
  };
}
