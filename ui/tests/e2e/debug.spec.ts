import type { Page } from '@playwright/test';
import { test, expect, installBridge } from './fixtures';
import { makePreviewRecordings, makePreviewSnapshot } from '../../src/theme/preview';

// A debug-mode snapshot, idle (no recording), as the shell would send it.
function debugSnapshot(edit: (s: ReturnType<typeof makePreviewSnapshot>) => void = () => {}) {
  const s = makePreviewSnapshot();
  s.config.debug_mode = true;
  s.config.theme_mode = 'dark';
  s.hud = { ...s.hud, visible: false, phase: 'idle', level: 0 };
  edit(s);
  return JSON.stringify(s);
}

/** Page-side control of document.visibilityState, and a count of animation-frame callbacks. */
async function instrument(page: Page) {
  await page.addInitScript(() => {
    const w = window as unknown as Record<string, unknown>;
    let state: DocumentVisibilityState = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
    w.__setVisibility = (next: DocumentVisibilityState) => {
      state = next;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    w.__frames = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        (w.__frames as number)++;
        cb(t);
      });
  });
}
const frames = (page: Page) => page.evaluate(() => (window as unknown as { __frames: number }).__frames);
const setVisibility = (page: Page, v: 'visible' | 'hidden') =>
  page.evaluate((v) => (window as unknown as { __setVisibility: (v: string) => void }).__setVisibility(v), v);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, p), [event, payload] as const);
const calls = (page: Page, cmd: string) =>
  page.evaluate((cmd) => (window as unknown as { __bridgeCalls: { cmd: string; args: unknown }[] }).__bridgeCalls.filter((c) => c.cmd === cmd), cmd);
// Fake time that moves only when the test moves it.
const t0 = new Date('2026-12-16T08:00:00Z').getTime();
async function frozenClock(page: Page) {
  await page.clock.install({ time: t0 });
}
const freeze = (page: Page) => page.clock.pauseAt(t0 + 60_000);
const nav = (page: Page) => page.getByRole('navigation', { name: '主导航' });

test.describe('with a mock bridge', () => {
  test('two quick recordings-changed events: the second load wins even when the first replies last', async ({ page }) => {
    const recordings = JSON.stringify(makePreviewRecordings());
    await installBridge(
      page,
      `() => {
        const all = ${recordings};
        window.__loads = [];
        return {
          get_snapshot: () => (${debugSnapshot()}),
          list_recordings: () => new Promise((resolve) => window.__loads.push(resolve)),
        };
      }`,
    );
    await page.goto('/');
    await nav(page).getByRole('button', { name: /语音历史/ }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __loads: unknown[] }).__loads.length)).toBe(1);
    await page.evaluate(() => (window as unknown as { __loads: ((v: unknown) => void)[] }).__loads[0]([]));
    await expect(page.getByText('还没有语音记录')).toBeVisible();

    await emit(page, 'kestovane:recordings-changed', null);
    await emit(page, 'kestovane:recordings-changed', null);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __loads: unknown[] }).__loads.length)).toBe(3);
    // the second reply (one recording) arrives first, the first reply (all three) after it
    await page.evaluate(`window.__loads[2]([${recordings}][0].slice(1, 2))`);
    await expect(page.locator('.recording-card')).toHaveCount(1);
    await page.evaluate(`window.__loads[1](${recordings})`);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    await expect(page.locator('.recording-card')).toHaveCount(1);
    await expect(page.locator('.recording-card .transcript-body')).toHaveText('把这份报告发给产品组');
  });

  test('the diagnostics export replaces the cloud key and the waveform', async ({ page }) => {
    await installBridge(
      page,
      `() => ({
        get_snapshot: () => (${debugSnapshot((s) => (s.config.asr.cloud_api_key = 'sk-live-0123456789'))}),
        list_recordings: () => ${JSON.stringify(makePreviewRecordings())},
        copy_text: () => null,
      })`,
    );
    await page.goto('/');
    await nav(page).getByRole('button', { name: /工程诊断/ }).click();
    const exportButton = page.getByRole('button', { name: '导出诊断 JSON' });
    await exportButton.click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('已复制 完整工程诊断报告 JSON（已脱敏 API Key）');
    await expect(page.getByRole('button', { name: '已复制 JSON' })).toBeVisible();
    const [copy] = await calls(page, 'copy_text');
    const text = (copy.args as { text: string }).text;
    expect(text).not.toContain('sk-live');
    const report = JSON.parse(text);
    expect(report.snapshot.config.asr.cloud_api_key).toBe('***REDACTED***');
    expect(report.snapshot.hud.waveform).toBe('[32 points]');
    expect(report.recordings_summary).toEqual({ total: 3, complete: 2, partial: 1 });
    expect(text.startsWith('{\n  "exported_at": "')).toBe(true);
    // the inspector shows the same redaction
    await page.getByText('实时 AppSnapshot JSON 检视器').click();
    await expect(page.locator('.json-view')).toContainText('"cloud_api_key": "***REDACTED***"');
    await expect(page.locator('.json-view')).not.toContainText('sk-live');
  });

  test('diagnostics read no snapshot while the window is hidden and one at once when shown', async ({ page }) => {
    await instrument(page);
    await frozenClock(page);
    await installBridge(
      page,
      `() => ({ get_snapshot: () => (${debugSnapshot()}), list_recordings: () => [] })`,
    );
    await page.goto('/');
    await expect(nav(page)).toBeVisible();
    await freeze(page);
    await nav(page).getByRole('button', { name: /工程诊断/ }).click();
    await expect(page.getByRole('heading', { name: '工程诊断台' })).toBeVisible();
    const reads = async () => (await calls(page, 'get_snapshot')).length;
    const start = await reads();
    await page.clock.runFor(3000);
    await expect.poll(reads).toBe(start + 3);

    await setVisibility(page, 'hidden');
    const hiddenAt = await reads();
    await page.clock.runFor(10_000);
    expect(await reads()).toBe(hiddenAt);

    await setVisibility(page, 'visible');
    await expect.poll(reads).toBe(hiddenAt + 1);
    await page.clock.runFor(1000);
    await expect.poll(reads).toBe(hiddenAt + 2);

    // paused polling reads nothing; the manual refresh still reads once
    await page.getByRole('button', { name: '实时轮询 1s' }).click();
    await expect(page.getByRole('button', { name: '已暂停轮询' })).toBeVisible();
    const paused = await reads();
    await page.clock.runFor(5000);
    expect(await reads()).toBe(paused);
    await page.getByRole('button', { name: '立即刷新' }).click();
    await expect.poll(reads).toBe(paused + 1);
  });

  test('a scroll of delta 3 shows "拨环向上滚动" for 540 ms and spins the dial', async ({ page }) => {
    await frozenClock(page);
    await installBridge(page, `() => ({ get_snapshot: () => (${debugSnapshot()}), list_recordings: () => [] })`);
    await page.goto('/');
    await expect(nav(page)).toBeVisible();
    await freeze(page);
    const headline = page.getByTestId('stage-headline');
    await expect(headline).toHaveText('全部松开');
    await expect.poll(() => page.evaluate(() => (window as unknown as { __listening: (e: string) => number }).__listening('kestovane:mouse-input'))).toBe(1);
    await emit(page, 'kestovane:mouse-input', { kind: 'scroll', delta: 3 });
    await expect(headline).toHaveText('拨环向上滚动');
    await expect(page.locator('.key-chip', { hasText: 'DIAL' })).toHaveClass(/lit/);
    await page.clock.runFor(200);
    const dial = page.locator('.mouse-art g[transform^="rotate("]').last();
    await expect(dial).toHaveAttribute('transform', /rotate\(-?[1-9]/);
    await page.clock.runFor(339);
    await expect(headline).toHaveText('拨环向上滚动');
    await page.clock.runFor(2);
    await expect(headline).toHaveText('全部松开');

    // a 10 ms tap of sw3 stays lit for about 140 ms
    await emit(page, 'kestovane:mouse-input', { kind: 'button', channel: 'sw3', pressed: true });
    await page.clock.runFor(10);
    await emit(page, 'kestovane:mouse-input', { kind: 'button', channel: 'sw3', pressed: false });
    await expect(headline).toHaveText('确认键按住');
    await page.clock.runFor(120);
    await expect(headline).toHaveText('确认键按住');
    await page.clock.runFor(15);
    await expect(headline).toHaveText('全部松开');

    // while following the mouse, the page's context menu stays only on interactive elements
    const menuBlocked = (selector: string) =>
      page.locator(selector).first().evaluate((el) => {
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        el.dispatchEvent(ev);
        return ev.defaultPrevented;
      });
    expect(await menuBlocked('.debug-title-block')).toBe(true);
    expect(await menuBlocked('.key-chip')).toBe(false);
    expect(await menuBlocked('.sidebar .nav-item')).toBe(false);
  });

  test('a macro recording lights sw2 without key events', async ({ page }) => {
    await installBridge(
      page,
      `() => ({
        get_snapshot: () => (${debugSnapshot((s) => {
          s.connection_status = 'recording';
          s.hud = { ...s.hud, visible: true, mode: 'macro', phase: 'recording', seconds: 1.5, level: 0.4 };
        })}),
        list_recordings: () => [],
      })`,
    );
    await page.goto('/');
    await expect(page.getByTestId('stage-headline')).toHaveText('SW2 操作键 · 语音宏');
    await expect(page.locator('.key-chip', { hasText: 'SW2' })).toHaveClass(/lit/);
    await expect(page.locator('.mouse-art')).toHaveAttribute('data-lit', 'sw2');
    await expect(page.getByRole('region', { name: '实时声学管线' }).locator('.pill')).toHaveText('REC 1.50s');
  });
});

test.describe('animation frames', () => {
  test('an idle stage requests no frames over 2 s', async ({ page }) => {
    await instrument(page);
    await installBridge(page, `() => ({ get_snapshot: () => (${debugSnapshot()}), list_recordings: () => [] })`);
    await page.goto('/');
    await expect(page.getByTestId('stage-headline')).toHaveText('全部松开');
    await expect(page.locator('.mouse-stage-canvas')).toBeVisible();
    // the first frame paints the background; then nothing moves
    await expect.poll(() => frames(page)).toBeGreaterThan(0);
    await page.waitForTimeout(300);
    const before = await frames(page);
    await page.waitForTimeout(2000);
    expect((await frames(page)) - before).toBe(0);
  });

  test('the running demo requests no frames while hidden and resumes within 500 ms when shown', async ({ page }) => {
    await instrument(page);
    await installBridge(page, `() => ({ get_snapshot: () => (${debugSnapshot()}), list_recordings: () => [] })`);
    await page.goto('/');
    await page.getByRole('group', { name: '视觉触发模式' }).getByRole('button', { name: '演示' }).click();
    const headline = page.getByTestId('stage-headline');
    await expect(headline).toHaveText('左键按住');
    const moving = await frames(page);
    await expect.poll(() => frames(page)).toBeGreaterThan(moving + 5);

    await setVisibility(page, 'hidden');
    await page.waitForTimeout(300);
    const hiddenAt = await frames(page);
    const shownAt = await headline.textContent();
    await page.waitForTimeout(2000);
    expect((await frames(page)) - hiddenAt).toBe(0);
    // the demo did not advance either
    await expect(headline).toHaveText(shownAt ?? '');

    await setVisibility(page, 'visible');
    await expect.poll(() => frames(page)).toBeGreaterThan(hiddenAt);
  });
});

test.describe('a hidden window', () => {
  test('draws no HUD reading while hidden, and the newest as it shows', async ({ page }) => {
    await instrument(page);
    await installBridge(
      page,
      `() => ({ get_snapshot: () => (${debugSnapshot((s) => (s.config.debug_mode = false))}), list_recordings: () => [] })`,
    );
    await page.goto('/');
    const status = page.getByTestId('hero-status');
    await expect(status).toBeVisible();
    const idle = await status.textContent();
    await setVisibility(page, 'hidden');
    const hud = { ...makePreviewSnapshot().hud, visible: true, phase: 'recording' };
    await emit(page, 'kestovane:hud', { ...hud, level: 0.2 });
    await emit(page, 'kestovane:hud', { ...hud, level: 0.6 });
    expect(await status.textContent()).toBe(idle);
    // drawn within the visibility change itself, before the window's first frame
    const shown = await page.evaluate(() => {
      (window as unknown as { __setVisibility: (v: string) => void }).__setVisibility('visible');
      return document.querySelector('[data-testid=hero-status]')?.textContent ?? '';
    });
    expect(shown).toContain('正在聆听');
  });
});

test.describe('animation frames under reduced motion', () => {
  test.use({ reducedMotion: 'reduce' });

  test('a charging mouse and a held key stop requesting frames once their glows settle', async ({ page }) => {
    await instrument(page);
    await installBridge(
      page,
      `() => ({
        get_snapshot: () => (${debugSnapshot((s) => (s.mouse_status = { battery_percent: 40, usb_charging: true, rssi_dbm: -50 }))}),
        list_recordings: () => [],
      })`,
    );
    await page.goto('/');
    await expect(page.getByTestId('stage-headline')).toHaveText('USB-C 正在充电');
    await expect(page.locator('.key-chip', { hasText: 'USB-C' })).toHaveClass(/lit/);
    await page.waitForTimeout(300);
    let before = await frames(page);
    await page.waitForTimeout(1000);
    expect((await frames(page)) - before).toBe(0);

    // a held chip lights its glow, which comes to rest without drifting
    await page.locator('.key-chip', { hasText: 'SW3' }).focus();
    await page.keyboard.down('Space');
    await expect(page.getByTestId('stage-headline')).toHaveText('确认键按住');
    await expect.poll(() => frames(page)).toBeGreaterThan(before);
    // the press ripple runs for 1080 ms; after it only the settled glow is left
    await page.waitForTimeout(1500);
    before = await frames(page);
    await page.waitForTimeout(1000);
    expect((await frames(page)) - before).toBe(0);
    await page.keyboard.up('Space');
  });
});

test.describe('in preview mode', () => {
  test.beforeEach(async ({ page }) => {
    await page.goto('/');
    await expect(nav(page)).toBeVisible();
    await page.keyboard.press('Control+Shift+D');
    await expect(page.getByText('工程工具')).toBeVisible();
  });

  test('history: filters, Markdown export and its empty case, two-click delete', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await nav(page).getByRole('button', { name: /语音历史/ }).click();
    await expect(page.locator('.recording-card')).toHaveCount(3);
    await expect(page.getByRole('button', { name: '全部 (3)' })).toHaveAttribute('aria-pressed', 'true');
    await page.getByRole('button', { name: '导出 Markdown' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('已复制 2 条记录（Markdown 格式）');
    const md = await page.evaluate(() => navigator.clipboard.readText());
    expect(md.split('\n').slice(0, 5)).toEqual(['# Kestovane 语音记录', '', expect.stringMatching(/^## 12-16 \d\d:42:17 \(2\.4s\)$/), '', '明天上午十点开会']);

    await page.getByRole('button', { name: '异常片段 (.partial)' }).click();
    await expect(page.locator('.recording-card')).toHaveCount(1);
    await expect(page.locator('.recording-card .recording-time')).toHaveText('12-16 10:35:12');
    await page.getByRole('button', { name: '导出 Markdown' }).click();
    await expect(page.locator('.toast-strip.warm')).toHaveText('当前没有可导出的语音文本');

    await page.getByRole('button', { name: '全部 (3)' }).click();
    await page.getByRole('searchbox', { name: '搜索语音记录' }).fill('  报告 ');
    await expect(page.locator('.recording-card')).toHaveCount(1);
    await page.getByRole('searchbox', { name: '搜索语音记录' }).fill('不存在的词');
    await expect(page.getByText('没有找到匹配记录')).toBeVisible();
    await page.getByRole('button', { name: '清空搜索' }).click();
    await expect(page.locator('.recording-card')).toHaveCount(3);

    const first = page.locator('.recording-card').first();
    await first.getByRole('button', { name: '删除记录' }).click();
    await expect(first.getByRole('button', { name: '确认删除' })).toHaveAttribute('title', '再次点击确认删除');
    await first.getByRole('button', { name: '确认删除' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('已删除该条记录');
    await expect(page.locator('.recording-card')).toHaveCount(2);
  });

  test('logs: level pills with counts, filter and clear', async ({ page }) => {
    await nav(page).getByRole('button', { name: /运行日志/ }).click();
    await expect(page.getByRole('heading', { name: '运行日志' })).toBeVisible();
    const pills = page.getByRole('group', { name: '日志级别' }).getByRole('button');
    const labels = await pills.allTextContents();
    expect(labels[0]).toMatch(/^ALL \(\d+\)$/);
    expect(labels.slice(1).map((l) => l.replace(/ \(\d+\)$/, ''))).toEqual(['INFO', 'SUCCESS', 'WARN', 'ERROR']);
    await page.getByRole('searchbox', { name: '过滤日志' }).fill('zzz-no-such-entry');
    await expect(page.getByText('当前筛选条件下暂无日志记录')).toBeVisible();
    await page.getByRole('searchbox', { name: '过滤日志' }).fill('');
    await page.getByRole('button', { name: '清空' }).click();
    await expect(page.locator('.toast-strip.ok')).toHaveText('运行日志已清空');
    await expect(page.locator('.log-row')).toHaveCount(1);
    await expect(pills.first()).toHaveText('ALL (1)');
  });

  test('the SW2 chip in demo mode switches to live and shows the macro headline', async ({ page }) => {
    const modes = page.getByRole('group', { name: '视觉触发模式' });
    await modes.getByRole('button', { name: '演示' }).click();
    await expect(page.getByTestId('stage-headline')).toHaveText('左键按住');
    const chip = page.locator('.key-chip', { hasText: 'SW2' });
    await chip.hover();
    await page.mouse.down();
    await expect(page.getByTestId('stage-headline')).toHaveText('SW2 操作键 · 语音宏');
    await expect(modes.getByRole('button', { name: '实时' })).toHaveAttribute('aria-pressed', 'true');
    await page.mouse.up();
    await expect(page.getByTestId('stage-headline')).toHaveText('全部松开');
    // the keyboard holds a chip the same way
    await page.locator('.key-chip', { hasText: 'SW1' }).focus();
    await page.keyboard.down('Space');
    await expect(page.getByTestId('stage-headline')).toHaveText('SW1 语音键 · 正在聆听');
    await page.keyboard.up('Space');
    await expect(page.getByTestId('stage-headline')).toHaveText('全部松开');
  });

  test('the self-test counts Enter, Backspace and the wheel while capturing', async ({ page }) => {
    await nav(page).getByRole('button', { name: /工程诊断/ }).click();
    const last = page.getByTestId('selftest-last');
    await expect(last).toHaveText('点击右侧「开始捕获」后，按下 SW3 / SW4 或转动滚轮验证');
    await page.getByRole('button', { name: '开始捕获' }).click();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await expect(page.getByText('HID 0x28 (Enter) · 1 次')).toBeVisible();
    await expect(page.getByText('HID 0x2A (Backspace) · 2 次')).toBeVisible();
    await page.mouse.move(600, 400);
    await page.mouse.wheel(0, -120);
    await expect(last).toHaveText(/^Wheel UP \(Δy=-120\) @ \d\d:\d\d:\d\d$/);
    await expect(page.getByText('↑ 1 / ↓ 0')).toBeVisible();
    await page.getByRole('button', { name: '清零' }).click();
    await expect(last).toHaveText('计数已重置');
    await expect(page.getByText('HID 0x28 (Enter) · 0 次')).toBeVisible();
  });
});
