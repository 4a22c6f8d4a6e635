import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// One page for both windows (the HUD is the hash route "#/hud"); everything it loads lives under
// dist/assets so the client can serve the folder from its embedded copy.
export const contentSecurityPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // The embedded pages are served from memory: inlining small images as data: URIs is allowed by
    // the page's content policy, anything larger stays a file.
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
  },
  // The page tests run under the same content policy the client serves the pages with.
  preview: {
    headers: { 'Content-Security-Policy': contentSecurityPolicy },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    // Cases await real timers and jsdom renders; on a loaded two-core machine the default 5 s
    // is a race, not a check.
    testTimeout: 30000,
  },
});
