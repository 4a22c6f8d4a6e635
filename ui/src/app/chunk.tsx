import { useEffect, useState, type ComponentType, type ReactNode } from 'react';

/** A component whose code is a separate chunk, with what lets a view switch wait for it. */
export type ChunkComponent<P extends object> = ComponentType<P> & {
  /** Whether the chunk has arrived (the component renders its content at once). */
  loaded(): boolean;
  /** Fetches the chunk once; resolves when it is there, rejects when the fetch failed. */
  preload(): Promise<void>;
};

/**
 * A component whose code is a separate chunk, fetched on first use; `fallback` shows until it
 * arrives. Used instead of React.lazy + Suspense, whose reveal throttle keeps the fallback on
 * screen for about 300 ms even when the chunk arrives at once. The main window fetches its
 * chunks ahead (`preload`) and switches to such a view once its chunk is there, so the
 * fallback is only seen when a fetch failed.
 */
export function chunkComponent<P extends object>(
  load: () => Promise<{ default: ComponentType<P> }>,
  fallback: ReactNode = null,
): ChunkComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const fetchOnce = () =>
    (pending ??= load().then((m) => (loaded = m.default), (e) => {
      pending = null;
      throw e;
    }));

  function Chunk(props: P) {
    const [, setReady] = useState(loaded !== null);
    useEffect(() => {
      if (loaded) return;
      let alive = true;
      fetchOnce().then(
        () => alive && setReady(true),
        () => {},
      );
      return () => {
        alive = false;
      };
    }, []);
    const Loaded = loaded;
    return Loaded ? <Loaded {...props} /> : <>{fallback}</>;
  }
  return Object.assign(Chunk, {
    loaded: () => loaded !== null,
    preload: () => fetchOnce().then(() => undefined),
  });
}
