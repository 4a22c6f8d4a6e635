import { afterEach, describe, expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
import { resolveTheme, themeModeKey, useResolvedTheme } from '../../src/theme/useResolvedTheme';
import { appIcons } from '../../src/theme/appIcons';
import type { ThemeMode } from '../../src/theme/types';

describe('resolveTheme', () => {
  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['system', null, 'dark'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
  ] as const)('%s with prefers-dark %s → %s', (mode, prefersDark, theme) => {
    expect(resolveTheme(mode, prefersDark)).toBe(theme);
  });
});

/** A colour-scheme query the test can flip, as the system's light/dark switch would. */
function fakeMatchMedia(initialDark: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const mq = {
    matches: initialDark,
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, cb: (e: MediaQueryListEvent) => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: (e: MediaQueryListEvent) => void) => listeners.delete(cb),
  };
  window.matchMedia = (() => mq) as unknown as typeof window.matchMedia;
  return {
    flip(dark: boolean) {
      mq.matches = dark;
      for (const cb of [...listeners]) cb({ matches: dark } as MediaQueryListEvent);
    },
    listeners,
  };
}

function Probe({ mode }: { mode: ThemeMode | null }) {
  const theme = useResolvedTheme(mode);
  return <span data-testid="theme">{theme}</span>;
}

describe('useResolvedTheme', () => {
  const original = window.matchMedia;
  afterEach(() => {
    window.matchMedia = original;
    document.head.innerHTML = '';
  });

  it('follows the system while the mode is "system" and sets data-theme and the favicon', () => {
    const link = document.createElement('link');
    link.rel = 'icon';
    document.head.appendChild(link);
    const media = fakeMatchMedia(true);
    const view = render(<Probe mode="system" />);
    const root = document.documentElement;
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(root.style.colorScheme).toBe('dark');
    expect(link.getAttribute('href')).toBe(appIcons.dark);

    act(() => media.flip(false));
    expect(view.getByTestId('theme').textContent).toBe('light');
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(link.getAttribute('href')).toBe(appIcons.light);

    view.rerender(<Probe mode="dark" />);
    expect(media.listeners.size).toBe(0);
    act(() => media.flip(false));
    expect(root.getAttribute('data-theme')).toBe('dark');

    view.rerender(<Probe mode="system" />);
    expect(root.getAttribute('data-theme')).toBe('light');
    view.unmount();
    expect(media.listeners.size).toBe(0);
  });

  it.each([
    [null, 'light', 'light', 'light'],
    [null, null, 'light', null],
    [null, 'bogus', 'light', 'bogus'],
    ['dark', 'light', 'dark', 'dark'],
  ] as const)('mode %s with %s stored on a light system: %s, storing %s', (mode, stored, theme, after) => {
    fakeMatchMedia(false);
    if (stored) localStorage.setItem(themeModeKey, stored);
    else localStorage.removeItem(themeModeKey);
    const view = render(<Probe mode={mode} />);
    expect(view.getByTestId('theme').textContent).toBe(theme);
    expect(localStorage.getItem(themeModeKey)).toBe(after);
  });

  it('turns transitions off for the style pass of a theme switch only', () => {
    fakeMatchMedia(true);
    const view = render(<Probe mode="dark" />);
    const observer = new MutationObserver(() => {});
    observer.observe(document.documentElement, { attributes: true, attributeOldValue: true, attributeFilter: ['data-theme', 'class'] });
    view.rerender(<Probe mode="light" />);
    const records = observer.takeRecords().map((r) => r.attributeName + ':' + (r.oldValue ?? ''));
    observer.disconnect();
    // the class goes on, the theme changes, the class comes off again, all before anything can paint
    expect(records).toEqual(['class:', 'data-theme:dark', 'class:theme-switching']);
    expect(document.documentElement.classList.contains('theme-switching')).toBe(false);
  });

  it('is dark without media query support', () => {
    // jsdom has no matchMedia of its own
    window.matchMedia = undefined as unknown as typeof window.matchMedia;
    render(<Probe mode="system" />);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});
