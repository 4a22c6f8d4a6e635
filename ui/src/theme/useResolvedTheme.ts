import { useEffect, useState } from 'react';
import { appIcons } from './appIcons';
import type { ResolvedTheme, ThemeMode } from './types';

const darkQuery = '(prefers-color-scheme: dark)';

function mediaQuery(): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  return window.matchMedia(darkQuery);
}

/** "system" follows the colour-scheme preference; without a window or media queries it is dark. */
export function resolveTheme(mode: ThemeMode, prefersDark: boolean | null): ResolvedTheme {
  if (mode === 'dark' || mode === 'light') return mode;
  return prefersDark === false ? 'light' : 'dark';
}

function systemPrefersDark(): boolean | null {
  const mq = mediaQuery();
  return mq ? mq.matches : null;
}

export function applyTheme(theme: ResolvedTheme): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = theme;
  const icon = document.querySelector<HTMLLinkElement>('link[rel~="icon"]');
  if (icon) icon.href = appIcons[theme];
}

export function useResolvedTheme(mode: ThemeMode): ResolvedTheme {
  const [prefersDark, setPrefersDark] = useState<boolean | null>(() => systemPrefersDark());
  const resolved = resolveTheme(mode, prefersDark);

  useEffect(() => {
    if (mode !== 'system') return;
    const mq = mediaQuery();
    if (!mq) return;
    setPrefersDark(mq.matches);
    const onChange = (e: MediaQueryListEvent) => setPrefersDark(e.matches);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, [mode]);

  useEffect(() => {
    applyTheme(resolved);
  }, [resolved]);

  return resolved;
}
