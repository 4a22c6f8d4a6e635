import { useEffect, useState, type ComponentType, type ReactNode } from 'react';

/**
 * A component whose code is a separate chunk, fetched on first use; `fallback` shows until it
 * arrives. Used instead of React.lazy + Suspense, whose reveal throttle keeps the fallback on
 * screen for about 300 ms even when the chunk arrives at once.
 */
export function chunkComponent<P extends object>(
  load: () => Promise<{ default: ComponentType<P> }>,
  fallback: ReactNode = null,
): ComponentType<P> {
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
  return Chunk;
}
