import type { Page } from '@playwright/test';
import { test, expect } from './fixtures';
import { installBackend } from './backend-double';

// Playwright's Chromium hides scroll bars; the desktop shell's web view draws them and gives
// them room. Here they are shown as there.
test.use({
  launchOptions: {
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'],
    ignoreDefaultArgs: ['--hide-scrollbars'],
  },
});

async function geometry(page: Page) {
  return page.evaluate(() => {
    const box = (sel: string) => {
      const b = document.querySelector(sel)!.getBoundingClientRect();
      return [b.x, b.width];
    };
    const content = document.querySelector('.content')!;
    return {
      scrolls: content.scrollHeight > content.clientHeight,
      tabs: box('.settings-tabs'),
      inner: box('.content-inner'),
      title: box('.view-title'),
    };
  });
}

test('switching between a settings tab that scrolls and one that does not moves nothing sideways', async ({ page }) => {
  await page.setViewportSize({ width: 1020, height: 700 });
  await installBackend(page);
  await page.goto('/');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '设置' }).click();
  const seen: Record<string, Awaited<ReturnType<typeof geometry>>> = {};
  for (const tab of ['语音与输入', '连接与固件', '通用与外观']) {
    await page.getByRole('tablist', { name: '设置分类' }).getByRole('tab', { name: tab }).click();
    await expect(page.getByRole('tab', { name: tab })).toHaveAttribute('aria-selected', 'true');
    seen[tab] = await geometry(page);
  }
  await page.screenshot({ path: test.info().outputPath('device-tab.png') });
  // the case at hand: one tab scrolls, another does not
  const scrolling = Object.values(seen).map((g) => g.scrolls);
  expect(scrolling).toContain(true);
  expect(scrolling).toContain(false);
  const first = seen['语音与输入'];
  for (const [tab, g] of Object.entries(seen)) {
    expect({ tab, tabs: g.tabs, inner: g.inner, title: g.title }).toEqual({ tab, tabs: first.tabs, inner: first.inner, title: first.title });
  }
});
