import { useCallback, useEffect, useRef, useState } from 'react';

/**
 * A key that stays "on" for a while after it is set (a copy button reading "已复制", an armed
 * delete). Setting another key restarts the timer; the timer is cleared on unmount.
 */
export function useTimedKey<K>(ms: number) {
  const [key, setKey] = useState<K | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setKey(null);
  }, []);
  const set = useCallback(
    (k: K) => {
      if (timer.current !== null) clearTimeout(timer.current);
      setKey(k);
      timer.current = setTimeout(() => {
        timer.current = null;
        setKey(null);
      }, ms);
    },
    [ms],
  );
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return { key, set, clear };
}
