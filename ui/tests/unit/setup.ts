import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  delete window.__kestovane;
  window.location.hash = '';
  window.localStorage.clear();
});
