// Page root: one page for both windows. "#/hud" is the HUD window, everything else the main window.
import { StrictMode, Suspense, lazy, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';

const App = lazy(() => import('./App'));
const HudView = lazy(() => import('./HudView'));

export function isHudHash(hash: string): boolean {
  return hash.startsWith('#/hud');
}

function PageRoot() {
  const [hud, setHud] = useState(() => isHudHash(window.location.hash));
  useEffect(() => {
    const onHash = () => setHud(isHudHash(window.location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);
  return <Suspense fallback={null}>{hud ? <HudView /> : <App />}</Suspense>;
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
