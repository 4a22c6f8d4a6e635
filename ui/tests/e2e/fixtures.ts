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

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * The rows and columns of a screen area that hold ink: pixels that differ from the area's
 * top-left pixel (its background) by more than `threshold` in any channel. Read from a real
 * screenshot of the page, decoded by the page itself.
 */
export async function inkExtent(page: Page, clip: Box, threshold = 60): Promise<{ rows: number; columns: number; darkest: number }> {
  const png = (await page.screenshot({ clip })).toString('base64');
  return page.evaluate(async ({ png, threshold }) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + png;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d')!;
    g.drawImage(img, 0, 0);
    const { data, width, height } = g.getImageData(0, 0, img.width, img.height);
    const bg = [data[0], data[1], data[2]];
    const rows = new Set<number>();
    const columns = new Set<number>();
    let darkest = 0;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        const d = Math.max(Math.abs(data[i] - bg[0]), Math.abs(data[i + 1] - bg[1]), Math.abs(data[i + 2] - bg[2]));
        darkest = Math.max(darkest, d);
        if (d > threshold) {
          rows.add(y);
          columns.add(x);
        }
      }
    }
    const span = (s: Set<number>) => (s.size === 0 ? 0 : Math.max(...s) - Math.min(...s) + 1);
    return { rows: span(rows), columns: span(columns), darkest };
  }, { png, threshold });
}

/** The box of the characters `from`..`to` of the first text node under `selector`. */
export async function textBox(page: Page, selector: string, from: number, to: number): Promise<Box> {
  return page.evaluate(({ selector, from, to }) => {
    const walker = document.createTreeWalker(document.querySelector(selector)!, NodeFilter.SHOW_TEXT);
    const node = walker.nextNode()!;
    const r = document.createRange();
    r.setStart(node, from);
    r.setEnd(node, to);
    const b = r.getBoundingClientRect();
    return { x: b.x, y: b.y, width: b.width, height: b.height };
  }, { selector, from, to });
}
