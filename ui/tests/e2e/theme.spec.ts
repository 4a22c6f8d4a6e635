import { test, expect, installBridge } from './fixtures';
import { installBackend } from './backend-double';

test('switching to light shows no card with the old background under the new text', async ({ page }) => {
  await page.emulateMedia({ colorScheme: 'dark' });
  await installBackend(page, `(s) => { s.config.theme_mode = 'dark'; }`);
  await page.goto('/');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
  await page.getByRole('tablist', { name: '设置分类' }).getByRole('tab', { name: '通用与外观' }).click();
  const grid = page.getByRole('radiogroup', { name: '界面主题' });
  await expect(grid.getByRole('radio', { name: /深色模式/ })).toHaveAttribute('aria-checked', 'true');

  // What every option card looks like in the first style pass after the switch, and a frame later.
  await page.evaluate(() => {
    const w = window as unknown as { __seen: string[][] };
    w.__seen = [];
    const look = () =>
      [...document.querySelectorAll('.segment-card')].map((c) => {
        const label = c.querySelector('.segment-label')!;
        return getComputedStyle(c).backgroundColor + ' / ' + getComputedStyle(label).color;
      });
    new MutationObserver(() => {
      if (document.documentElement.getAttribute('data-theme') !== 'light') return;
      w.__seen.push(look());
      requestAnimationFrame(() => w.__seen.push(look()));
    }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  });
  await grid.getByRole('radio', { name: /浅色模式/ }).click();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
  await expect.poll(() => page.evaluate(() => (window as unknown as { __seen: string[][] }).__seen.length)).toBe(2);
  // the settled look, once any transition would have ended
  await page.waitForTimeout(600);
  const settled = await page.evaluate(() =>
    [...document.querySelectorAll('.segment-card')].map(
      (c) => getComputedStyle(c).backgroundColor + ' / ' + getComputedStyle(c.querySelector('.segment-label')!).color,
    ),
  );
  const seen = await page.evaluate(() => (window as unknown as { __seen: string[][] }).__seen);
  expect(seen[0]).toEqual(settled);
  expect(seen[1]).toEqual(settled);
});

test('a stored light theme is on the page before its first frame, before any snapshot', async ({ page }) => {
  await page.emulateMedia({ colorScheme: 'dark' });
  // the second load's snapshot never comes
  await installBackend(
    page,
    `(s) => { s.config.theme_mode = 'light'; }`,
    `{ get_snapshot: () => sessionStorage.getItem('hang') ? new Promise(() => {}) : JSON.parse(JSON.stringify(state)) }`,
  );
  await page.goto('/');
  await expect(page.locator('.sidebar')).toBeVisible();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');

  await page.addInitScript(() => {
    requestAnimationFrame(() => {
      const root = document.documentElement;
      (window as unknown as { __firstFrame: unknown }).__firstFrame = {
        theme: root.getAttribute('data-theme'),
        canvas: getComputedStyle(root).getPropertyValue('--bg-canvas').trim(),
      };
    });
  });
  await page.evaluate(() => sessionStorage.setItem('hang', '1'));
  await page.reload();
  await expect.poll(() => page.evaluate(() => (window as unknown as { __firstFrame?: unknown }).__firstFrame ?? null)).toEqual({
    theme: 'light',
    canvas: '#f4f4f2',
  });
  await expect(page.locator('.boot-screen')).toBeVisible();
  expect(await page.locator('body').evaluate((b) => getComputedStyle(b).backgroundColor)).toBe('rgb(244, 244, 242)');
});

test('the HUD takes the stored theme before the back end answers', async ({ page }) => {
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.addInitScript(() => localStorage.setItem('kestovane.theme_mode', 'light'));
  await installBridge(page, `() => ({ get_hud_view: () => new Promise(() => {}) })`);
  await page.goto('/index.html#/hud');
  await expect(page.locator('.hud-capsule')).toBeVisible();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
});
