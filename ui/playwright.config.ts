import { defineConfig, devices } from '@playwright/test';
import { createServer } from 'node:net';

// Each run serves the built pages on a free port of its own, so runs in several checkouts on one
// machine never meet. The port goes into the environment, where the workers read it back.
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as { port: number };
      srv.close(() => resolve(port));
    });
  });
}
process.env.KESTOVANE_UI_PORT ??= String(await freePort());
const port = Number(process.env.KESTOVANE_UI_PORT);

export default defineConfig({
  testDir: 'tests/e2e',
  fullyParallel: true,
  // scripts/test sets the count from the machine's cores.
  workers: Number(process.env.KESTOVANE_PLAYWRIGHT_WORKERS ?? 2),
  reporter: [['list']],
  // Bounds against a hang, not measures of speed: beside other suites a page's first load alone
  // may take longer than Playwright's 5 s default.
  timeout: 60_000,
  expect: { timeout: 15_000 },
  use: { baseURL: `http://127.0.0.1:${port}` },
  projects: [
    {
      name: 'debian-chromium',
      use: {
        ...devices['Desktop Chrome'],
        launchOptions: {
          executablePath: '/usr/bin/chromium',
          args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'],
        },
      },
    },
  ],
  webServer: {
    command: `npx vite preview --host 127.0.0.1 --port ${port} --strictPort --bypass-lock`,
    url: `http://127.0.0.1:${port}`,
    reuseExistingServer: false,
  },
});
