import { test as base, expect, type Page } from '@playwright/test';

/** Fails a test on any page error or content-policy refusal. */
export const test = base.extend<{ problems: string[] }>({
  problems: async ({ page }, use) => {
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push('console: ' + m.text());
    });
    await use(problems);
    expect(problems).toEqual([]);
  },
});
export { expect };

/**
 * Installs a scripted bridge object before any page script runs. `script` is page-side source of a
 * function (api) => handlers; each handler answers one command and may return a promise.
 * `window.__bridgeCalls` records every invoke; `window.__emit(event, payload)` delivers an event.
 */
export async function installBridge(page: Page, script: string) {
  await page.addInitScript(`(() => {
    const listeners = new Map();
    const calls = [];
    window.__bridgeCalls = calls;
    window.__emit = (event, payload) => { (listeners.get(event) || []).forEach((cb) => cb(payload)); };
    window.__listening = (event) => (listeners.get(event) || []).length;
    const handlers = (${script})();
    window.__kestovane = Object.freeze({
      invoke(cmd, args) {
        calls.push({ cmd, args, at: calls.length });
        const h = handlers[cmd];
        if (!h) return Promise.reject(new Error(JSON.stringify('unknown command ' + cmd)));
        try { return Promise.resolve(h(args)); } catch (e) { return Promise.reject(e); }
      },
      listen(event, cb) {
        const list = listeners.get(event) || []; list.push(cb); listeners.set(event, list);
        return () => { const l = listeners.get(event) || []; const i = l.indexOf(cb); if (i >= 0) l.splice(i, 1); };
      },
    });
  })();`);
}
