// The main window's copy of the HUD state, kept outside React state: a HUD event arrives with
// every level reading while the user speaks, and re-rendering the whole window for each would
// hold up the HUD page, which shares the window's web process. Only the components that show
// the state subscribe (the overview's meter and timer, the debug views); the rest of the window
// never renders for it.
import { useCallback, useSyncExternalStore } from 'react';
import type { HudState } from '../theme/types';

export interface HudStore {
  /** The latest state from an event or a snapshot; null before either. */
  get(): HudState | null;
  set(state: HudState | null): void;
  subscribe(listener: () => void): () => void;
}

export function createHudStore(): HudStore {
  let current: HudState | null = null;
  const listeners = new Set<() => void>();
  return {
    get: () => current,
    set(state) {
      if (state === current) return;
      current = state;
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

interface HudSource {
  snapshot: { hud: HudState };
  hudStore?: HudStore;
}

const noStore: HudStore = { get: () => null, set: () => {}, subscribe: () => () => {} };

/**
 * A value read from the latest HUD state (the snapshot's copy until an event came). The caller
 * re-renders only when the value changes, so `select` should answer a primitive (a phase, a
 * boolean, a formatted number) or the state itself.
 */
export function useHudValue<T>(app: HudSource, select: (h: HudState) => T): T {
  const store = app.hudStore ?? noStore;
  const fallback = app.snapshot.hud;
  const read = useCallback(() => select(store.get() ?? fallback), [store, fallback, select]);
  return useSyncExternalStore(store.subscribe, read, read);
}

const whole = (h: HudState) => h;

/** The whole latest HUD state; re-renders on every new state. */
export function useHud(app: HudSource): HudState {
  return useHudValue(app, whole);
}
