// Page root: one page for both windows. "#/hud" is the HUD window, everything else the main window.
import { StrictMode, useEffect, useState, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';

export function isHudHash(hash: string): boolean {
  return hash.startsWith('#/hud');
}

// Each page is its own chunk, fetched when first shown. Loaded by hand rather than through
// React.lazy: a suspended first render holds the page back by React's fallback throttle (about
// 300 ms) after the chunk has arrived; here the page renders as soon as its module is there.
type Page = 'hud' | 'app';
const loaders: Record<Page, () => Promise<{ default: ComponentType }>> = {
  hud: () => import('./HudView'),
  app: () => import('./App'),
};
const loaded: Partial<Record<Page, ComponentType>> = {};

function PageRoot() {
  const [hud, setHud] = useState(() => isHudHash(window.location.hash));
  const page: Page = hud ? 'hud' : 'app';
  const [, setVersion] = useState(0);

  useEffect(() => {
    const onHash = () => setHud(isHudHash(window.location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  useEffect(() => {
    if (loaded[page]) return;
    let alive = true;
    loaders[page]().then((m) => {
      loaded[page] = m.default;
      if (alive) setVersion((v) => v + 1);
    });
    return () => {
      alive = false;
    };
  }, [page]);

  const Current = loaded[page];
  return Current ? <Current /> : null;
}

// Before the first render, so the HUD window never paints an opaque background.
if (isHudHash(window.location.hash)) {
  document.documentElement.classList.add('hud-root');
  document.body.classList.add('hud-body');
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PageRoot />
  </StrictMode>,
);
