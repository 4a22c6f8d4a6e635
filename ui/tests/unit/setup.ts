import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  delete window.__kestovane;
  window.location.hash = '';
  window.localStorage.clear();
});

// jsdom has no 2D canvas (it logs "not implemented" and returns null); the mouse stage draws
// nothing without a context, which is all these tests need of it.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
