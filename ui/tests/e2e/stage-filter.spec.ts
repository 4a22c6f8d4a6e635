import { test, expect, installBridge } from './fixtures';
import { makePreviewSnapshot } from '../../src/theme/preview';

// A CSS filter on (or in) the debug backdrop is redone on every composite of the window: without
// a GPU each small change anywhere on the page then costs a full-window blur. Behind the other
// views the canvas blurs its own frame instead, once per drawn frame.
test('the dimmed debug backdrop carries no CSS filter; its canvas frame is blurred when drawn', async ({ page }) => {
  await page.addInitScript(() => {
    const w = window as unknown as { __filters: string[] };
    w.__filters = [];
    const proto = CanvasRenderingContext2D.prototype;
    const d = Object.getOwnPropertyDescriptor(proto, 'filter')!;
    Object.defineProperty(proto, 'filter', {
      configurable: true,
      get() {
        return d.get!.call(this);
      },
      set(v: string) {
        if (v !== 'none') w.__filters.push(v);
        d.set!.call(this, v);
      },
    });
  });
  const s = makePreviewSnapshot();
  s.config.debug_mode = true;
  s.config.theme_mode = 'dark';
  s.hud = { ...s.hud, visible: false, phase: 'idle', level: 0 };
  await installBridge(page, `() => ({ get_snapshot: () => (${JSON.stringify(s)}), list_recordings: () => [] })`);
  await page.goto('/');
  await expect(page.locator('.stage-backdrop')).not.toHaveClass(/dimmed/);
  expect(await page.evaluate(() => (window as unknown as { __filters: string[] }).__filters)).toEqual([]);

  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /语音历史/ }).click();
  await expect(page.locator('.stage-backdrop')).toHaveClass(/dimmed/);
  const filters = await page.locator('.stage-backdrop').evaluate((root) =>
    [root, ...root.querySelectorAll('*')].map((e) => getComputedStyle(e).filter).filter((f) => f !== 'none'),
  );
  expect(filters).toEqual([]);
  await expect.poll(() => page.evaluate(() => (window as unknown as { __filters: string[] }).__filters.at(-1))).toMatch(/^blur\(/);
  await expect(page.locator('.stage-backdrop')).toHaveCSS('opacity', '0.16');
});
