import type { Locator, Page } from '@playwright/test';
import { test, expect } from './fixtures';
import { installBackend } from './backend-double';

const nav = (page: Page) => page.getByRole('navigation', { name: '主导航' });

async function box(l: Locator) {
  const b = await l.boundingBox();
  if (!b) throw new Error('no box');
  return b;
}

test('the overview meter of a 48-value recording stays inside its card at the default window size', async ({ page }) => {
  await page.setViewportSize({ width: 1020, height: 700 });
  await installBackend(
    page,
    `(s) => {
      s.connection_status = 'recording';
      s.hud = { visible: true, mode: 'voice', phase: 'recording', seconds: 1.2, level: 0.6, db: -20,
        waveform: Array.from({ length: 48 }, (_, i) => 0.3 + 0.5 * Math.abs(Math.sin(i / 3))), text: '', note: null };
    }`,
  );
  await page.goto('/');
  const meter = page.locator('.overview-quick-grid .wave-meter');
  await expect(meter.locator('.wave-bar-unit')).toHaveCount(48);
  const card = meter.locator('xpath=ancestor::section[1]');
  const c = await box(card);
  const inner = c.x + c.width - 20; // the card's padding
  const last = await box(meter.locator('.wave-bar-unit').last());
  expect(last.x + last.width).toBeLessThanOrEqual(inner + 0.5);
  // every bar is still drawn, none squeezed away
  const widths = await meter.locator('.wave-bar-unit').evaluateAll((bars) => bars.map((b) => b.getBoundingClientRect().width));
  expect(Math.min(...widths)).toBeGreaterThanOrEqual(1.5);
});

// Each text field shows the accent outline on keyboard focus (on its box for the search fields).
const fields: { name: string; open: (page: Page) => Promise<Locator>; ring?: (field: Locator) => Locator; debug?: boolean }[] = [
  {
    name: 'a settings field',
    open: async (page) => {
      await nav(page).getByRole('button', { name: '设置' }).click();
      return page.getByLabel('推理线程数 (threads)');
    },
    debug: true,
  },
  {
    name: 'the firmware file field',
    open: async (page) => {
      await nav(page).getByRole('button', { name: '设置' }).click();
      await page.getByRole('tablist', { name: '设置分类' }).getByRole('tab', { name: '连接与固件' }).click();
      return page.getByLabel('固件文件');
    },
  },
  {
    name: 'the macro search',
    open: async (page) => {
      await nav(page).getByRole('button', { name: /语音指令|语音宏/ }).click();
      return page.getByLabel('搜索指令');
    },
    ring: (f) => f.locator('xpath=..'),
  },
  {
    name: 'the log search',
    open: async (page) => {
      await nav(page).getByRole('button', { name: /运行日志/ }).click();
      return page.getByPlaceholder('过滤日志关键字、会话号或时间…');
    },
    ring: (f) => f.locator('xpath=..'),
    debug: true,
  },
];
for (const f of fields) {
  test(`${f.name} shows the keyboard focus outline`, async ({ page }) => {
    await installBackend(page, `(s) => { s.config.debug_mode = ${f.debug ? 'true' : 'false'}; s.config.asr.provider = 'local_sense_voice'; }`);
    await page.goto('/');
    const field = await f.open(page);
    await expect(field).toBeVisible();
    // from the keyboard: focus the element before it, then Tab
    await field.focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await expect(field).toBeFocused();
    const ring = f.ring ? f.ring(field) : field;
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    const outline = await ring.evaluate((e) => {
      const s = getComputedStyle(e);
      return { style: s.outlineStyle, width: s.outlineWidth, offset: s.outlineOffset, color: s.outlineColor };
    });
    const probe = await page.evaluate((c) => {
      const d = document.createElement('div');
      d.style.color = c;
      document.body.append(d);
      const rgb = getComputedStyle(d).color;
      d.remove();
      return rgb;
    }, accent);
    expect(outline).toEqual({ style: 'solid', width: '2px', offset: '2px', color: probe });
  });
}

test('at 640 px the standard sidebar shows the whole device status', async ({ page }) => {
  await page.setViewportSize({ width: 640, height: 700 });
  for (const status of ['connected', 'connecting', 'ota']) {
    await installBackend(page, `(s) => { s.connection_status = '${status}'; }`);
    await page.goto('/');
    const text = page.locator('.device-pill .device-status');
    await expect(text).toBeVisible();
    expect(await text.evaluate((e) => e.scrollWidth <= e.clientWidth), status).toBe(true);
    await expect(page.locator('.device-pill .device-battery')).toBeVisible();
    const pill = await box(page.locator('.device-pill'));
    const sidebar = await box(page.locator('.sidebar'));
    expect(pill.x + pill.width).toBeLessThanOrEqual(sidebar.x + sidebar.width);
  }
});

test('at 640 px the diagnostics title is one line and file paths end in an ellipsis', async ({ page }) => {
  await page.setViewportSize({ width: 640, height: 800 });
  await installBackend(
    page,
    `(s) => {
      s.config.debug_mode = true;
      s.diagnostics = { env: { app_version: '0.1.0', config_path: '/home/someone/.config/kestovane/configuration/settings-of-the-client.json',
        recordings_dir: '/home/someone/.local/share/kestovane/recordings/of/this/machine', exe_path: '/opt/kestovane/bin/kestovane-client' } };
    }`,
    `{ list_recordings: () => [] }`,
  );
  await page.goto('/');
  await nav(page).getByRole('button', { name: /工程诊断/ }).click();
  const title = page.getByRole('heading', { name: '工程诊断台' });
  await expect(title).toBeVisible();
  const lineHeight = await title.evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) || parseFloat(getComputedStyle(e).fontSize) * 1.5);
  expect((await box(title)).height).toBeLessThan(lineHeight * 1.5);

  const path = page.getByRole('button', { name: /^配置文件路径 / }).locator('.path-copy-text');
  await expect(path).toBeVisible();
  const cut = await path.evaluate((e) => {
    const s = getComputedStyle(e);
    return { overflowing: e.scrollWidth > e.clientWidth, ellipsis: s.textOverflow, nowrap: s.whiteSpace };
  });
  expect(cut).toEqual({ overflowing: true, ellipsis: 'ellipsis', nowrap: 'nowrap' });
  // the text box itself ends inside the row
  const row = await box(page.getByRole('button', { name: /^配置文件路径 / }).locator('xpath=ancestor::div[1]'));
  const p = await box(path);
  expect(p.x + p.width).toBeLessThanOrEqual(row.x + row.width + 0.5);
});

// At 640 px the card's facts do not fit beside its buttons: the model and its latency wrap
// together, the latency never alone on a line (beside the buttons).
test('at 640 px a history card keeps the latency beside its model, above the buttons', async ({ page }) => {
  await page.setViewportSize({ width: 640, height: 700 });
  await page.goto('/');
  await expect(page.getByRole('navigation', { name: '主导航' })).toBeVisible();
  await page.keyboard.press('Control+Shift+D');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /语音历史/ }).click();
  const card = page.locator('.recording-card').first();
  await expect(card).toBeVisible();
  const meta = card.locator('.recording-meta');
  // polled: the card is measured once its fonts are in and the view's entrance has ended
  const placement = async () => {
    const latency = await box(meta.getByText(/^\d+ ms$/));
    const model = await box(meta.getByText('sensevoice-small-int8'));
    const copy = await box(card.getByRole('button', { name: '复制' }));
    return { besideModel: Math.abs(latency.y - model.y) < 2, aboveButtons: latency.y + latency.height <= copy.y + 1 };
  };
  await expect.poll(placement).toEqual({ besideModel: true, aboveButtons: true });
  await card.screenshot({ path: test.info().outputPath('history-card-640.png') });
});
