import { test, expect } from './fixtures';

for (const scheme of ['dark', 'light'] as const) test(`the HUD route renders only the capsule on a transparent page (${scheme})`, async ({ page, problems }) => {
  await page.emulateMedia({ colorScheme: scheme });
  await page.goto('/index.html#/hud');
  await expect(page.locator('html')).toHaveAttribute('data-theme', scheme);
  const capsule = page.locator('.hud-capsule');
  await expect(capsule).toBeVisible();
  await expect(page.locator('.sidebar')).toHaveCount(0);
  const backgrounds = await page.evaluate(() =>
    [document.documentElement, document.body, document.getElementById('root')!].map((e) => getComputedStyle(e).backgroundColor),
  );
  expect(backgrounds).toEqual(['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  expect(await page.locator('.hud-stage').evaluate((e) => getComputedStyle(e).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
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

test('the chosen finish survives a reload', async ({ page }) => {
  await page.goto('/');
  const photo = page.getByRole('img', { name: 'Kestovane 智能语音鼠标' });
  await expect(photo).toHaveAttribute('data-finish', 'black');
  await page.getByRole('radiogroup', { name: '选择鼠标外观颜色' }).getByRole('radio', { name: '陶瓷白' }).click();
  await expect(photo).toHaveAttribute('data-finish', 'white');
  expect(await page.evaluate(() => localStorage.getItem('kestovane.mouse_finish'))).toBe('white');
  await page.reload();
  await expect(page.getByRole('img', { name: 'Kestovane 智能语音鼠标' })).toHaveAttribute('data-finish', 'white');
  await expect(page.getByRole('radio', { name: '陶瓷白' })).toHaveAttribute('aria-checked', 'true');
  // the photo really loaded (under the content policy), in the copy for this screen's scale
  expect(await photo.evaluate((img: HTMLImageElement) => [img.complete, img.naturalWidth, img.naturalHeight])).toEqual([
    true, 460, 279,
  ]);
});

// Each picture is decoded at about the size it is shown with: never fewer pixels (it would blur),
// never more than twice as many across (they would be held for nothing).
for (const scale of [1, 2]) test(`the pictures are decoded at the size they are shown at ${scale}x`, async ({ browser }) => {
  for (const viewport of [{ width: 1100, height: 760 }, { width: 640, height: 760 }]) {
    const context = await browser.newContext({ viewport, deviceScaleFactor: scale });
    const page = await context.newPage();
    await page.goto('/');
    await expect(page.getByTestId('hero-status')).toContainText('已连接');
    await expect.poll(() => page.evaluate(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0))).toBe(true);
    // naturalWidth is corrected by the chosen copy's density: the copy's own pixels are read from a
    // plain image of it.
    const images = await page.evaluate(() =>
      Promise.all(
        [...document.images].map(async (i) => {
          const copy = new Image();
          copy.src = i.currentSrc;
          await copy.decode();
          return { name: i.className || i.alt, natural: copy.naturalWidth, shown: i.getBoundingClientRect().width * devicePixelRatio };
        }),
      ),
    );
    expect(images.length).toBeGreaterThanOrEqual(2);
    for (const i of images) {
      expect(i.natural, `${i.name} at ${viewport.width} px`).toBeGreaterThanOrEqual(Math.floor(i.shown));
      expect(i.natural, `${i.name} at ${viewport.width} px`).toBeLessThanOrEqual(2 * i.shown);
    }
    await context.close();
  }
});

test('a corrupt stored finish shows the black photo', async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem('kestovane.mouse_finish', 'purple'));
  await page.goto('/');
  await expect(page.getByRole('img', { name: 'Kestovane 智能语音鼠标' })).toHaveAttribute('data-finish', 'black');
});

test('with theme "system" the page follows the system scheme without a reload', async ({ page }) => {
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto('/');
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  const icon = page.locator('link[rel="icon"]');
  const darkIcon = await icon.getAttribute('href');
  const canvas = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  expect(await canvas()).toBe('rgb(14, 14, 15)');
  await page.emulateMedia({ colorScheme: 'light' });
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
  expect(await canvas()).toBe('rgb(244, 244, 242)');
  expect(await icon.getAttribute('href')).not.toBe(darkIcon);
  const radius = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--radius-xl').trim());
  expect(radius).toBe('16px');
});

test('standard sidebar narrows to 126 px without counts at 640 px', async ({ page }) => {
  await page.setViewportSize({ width: 640, height: 700 });
  await page.goto('/');
  const box = await page.locator('.sidebar').boundingBox();
  expect(box?.width).toBe(126);
  await expect(page.locator('.nav-count').first()).toBeHidden();
});

test('with reduced motion the status dots do not breathe', async ({ page }) => {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto('/index.html#/hud');
  const emblem = page.locator('.hud-emblem');
  await expect(emblem).toHaveClass(/breathe/);
  const iterations = await emblem.evaluate((e) => getComputedStyle(e).animationIterationCount);
  expect(iterations).toBe('1');
  // the recording emblem's breathing comes with its renders: none under reduced motion
  await expect(emblem).not.toHaveAttribute('style', /opacity/);
});

test('Ctrl+Shift+D enters debug mode; its "ok" toast closes after 3.2 s', async ({ page }) => {
  await page.clock.install({ time: new Date('2026-12-16T10:00:00') });
  await page.goto('/');
  await expect(page.getByRole('navigation', { name: '主导航' })).toBeVisible();
  // from here on time moves only when the test moves it, however slow the machine
  await page.clock.pauseAt(new Date('2026-12-16T10:05:00'));
  await page.keyboard.press('Control+Shift+D');
  const toast = page.locator('.toast-strip.ok');
  await expect(toast).toHaveText('已进入调试模式');
  await expect(page.getByText('工程工具')).toBeVisible();
  await expect(page.locator('.debug-badge')).toHaveText('DEBUG');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /运行日志/ }).click();
  await page.clock.runFor(3000);
  await expect(toast).toBeVisible();
  await page.clock.runFor(300);
  await expect(toast).toHaveCount(0);
  await page.getByRole('button', { name: /退出调试模式/ }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已返回标准模式');
  await expect(page.getByRole('button', { name: '概览' })).toHaveAttribute('aria-current', 'page');
  await expect(page.getByText('工程工具')).toHaveCount(0);
});

test('pages are chunks fetched on demand', async ({ page }) => {
  const scripts: string[] = [];
  page.on('request', (r) => {
    if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname.split('/').pop()!.split('-')[0]);
  });
  // The voice macros' chunk is fetched ahead once the window is idle: held back here, the
  // window renders without it.
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  await page.route(/\/assets\/VoiceMacrosPanel-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto('/');
  await expect(page.getByRole('navigation', { name: '主导航' })).toBeVisible();
  expect(scripts).toContain('App');
  expect(scripts).not.toContain('HudView');
  release();
  await page.getByRole('button', { name: /语音指令/ }).click();
  await expect(page.getByRole('heading', { name: '语音指令' })).toBeVisible();
  expect(scripts).toContain('VoiceMacrosPanel');
  expect(scripts).not.toContain('DebugDiagnosticsPanel');
  await page.keyboard.press('Control+Shift+D');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /工程诊断/ }).click();
  await expect(page.getByRole('heading', { name: '工程诊断台' })).toBeVisible();
  expect(scripts).toContain('DebugDiagnosticsPanel');
  await page.evaluate(() => (window.location.hash = '#/hud'));
  await expect(page.locator('.hud-capsule')).toBeVisible();
  expect(scripts).toContain('HudView');
});
