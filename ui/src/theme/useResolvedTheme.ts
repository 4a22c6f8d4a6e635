import { useEffect, useLayoutEffect, useState } from 'react';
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

// The last mode the back end gave, read again by public/theme-boot.js before the next start's
// first paint.
export const themeModeKey = 'kestovane.theme_mode';

export function storedThemeMode(): ThemeMode | null {
  try {
    const v = window.localStorage.getItem(themeModeKey);
    return v === 'dark' || v === 'light' || v === 'system' ? v : null;
  } catch {
    return null;
  }
}

function rememberThemeMode(mode: ThemeMode): void {
  try {
    if (window.localStorage.getItem(themeModeKey) !== mode) window.localStorage.setItem(themeModeKey, mode);
  } catch {
    // no storage: the next start waits for its snapshot
  }
}

export function applyTheme(theme: ResolvedTheme): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  const switching = root.hasAttribute('data-theme') && root.getAttribute('data-theme') !== theme;
  // A switch changes every token at once; colour transitions would carry old backgrounds under
  // the new text for their duration. Off for the one style pass that applies the new tokens.
  if (switching) root.classList.add('theme-switching');
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = theme;
  if (switching) {
    void getComputedStyle(root).color;
    if (document.body) void getComputedStyle(document.body).backgroundColor;
    root.classList.remove('theme-switching');
  }
  const icon = document.querySelector<HTMLLinkElement>('link[rel~="icon"]');
  if (icon) icon.href = appIcons[theme];
}

/**
 * `mode` null: the back end has not said yet; the mode it gave last time stands in (else
 * "system"). A mode it gives is kept for the next start.
 */
export function useResolvedTheme(mode: ThemeMode | null): ResolvedTheme {
  const [stored] = useState(() => (mode === null ? storedThemeMode() : null));
  const effective: ThemeMode = mode ?? stored ?? 'system';
  const [prefersDark, setPrefersDark] = useState<boolean | null>(() => systemPrefersDark());
  const resolved = resolveTheme(effective, prefersDark);

  useEffect(() => {
    if (mode !== null) rememberThemeMode(mode);
  }, [mode]);

  useEffect(() => {
    if (effective !== 'system') return;
    const mq = mediaQuery();
    if (!mq) return;
    setPrefersDark(mq.matches);
    const onChange = (e: MediaQueryListEvent) => setPrefersDark(e.matches);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, [effective]);

  // In the commit that brings the new mode, so no frame shows the new page in the old theme.
  useLayoutEffect(() => {
    applyTheme(resolved);
  }, [resolved]);

  return resolved;
}
