import { test, expect } from './fixtures';

test('the HUD route renders only the capsule on a transparent page', async ({ page, problems }) => {
  await page.goto('/index.html#/hud');
  const capsule = page.locator('.hud-capsule');
  await expect(capsule).toBeVisible();
  await expect(page.locator('.sidebar')).toHaveCount(0);
  const backgrounds = await page.evaluate(() =>
    [document.documentElement, document.body, document.getElementById('root')!].map((e) => getComputedStyle(e).backgroundColor),
  );
  expect(backgrounds).toEqual(['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  // preview HUD is recording with the fixed waveform: eight active bars and the timer
  await expect(capsule).toHaveClass(/phase-recording/);
  await expect(capsule.locator('.wave-bar-unit')).toHaveCount(8);
  await expect(capsule.locator('.hud-timer')).toHaveText('2.4s');
  expect(problems).toEqual([]);
});

test('changing the hash switches from the HUD to the main window without a reload', async ({ page }) => {
  await page.goto('/index.html#/hud');
  await expect(page.locator('.hud-capsule')).toBeVisible();
  await page.evaluate(() => ((window as unknown as { __marker: number }).__marker = 42));
  await page.evaluate(() => (window.location.hash = '#/'));
  await expect(page.locator('.sidebar')).toBeVisible();
  await expect(page.locator('.hud-capsule')).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as { __marker?: number }).__marker)).toBe(42);
});

test('the overview shows the connected preview mouse at 86 %', async ({ page }) => {
  await page.goto('/');
  await expect(page.getByTestId('hero-status')).toContainText('已连接');
  await expect(page.getByTestId('hero-status')).toContainText('蓝牙');
  await expect(page.getByRole('group', { name: '电量 86%' })).toContainText('86%');
  await expect(page.getByRole('button', { name: '断开连接' })).toBeVisible();
  await expect(page.getByRole('navigation', { name: '主导航' })).toBeVisible();
});
