import type { Page } from '@playwright/test';
import { test, expect, installBridge } from './fixtures';
import { makePreviewSnapshot } from '../../src/theme/preview';

interface PlatformFont {
  familyName: string;
  glyphCount: number;
}

/** The fonts the browser really drew an element's text with (not what the style sheet asks for). */
async function fontsDrawing(page: Page, selector: string): Promise<PlatformFont[]> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts;
}

const cjkFamily = /CJK|Han Sans|WenQuanYi|PingFang|YaHei/i;

function familiesOf(stack: string): string[] {
  return stack.split(',').map((f) => f.trim().replace(/^["']|["']$/g, '').toLowerCase());
}

// Chinese text must come from a CJK font the element's own stack names: a glyph the stack cannot
// draw falls to whatever the system offers (boxes on a machine without a CJK font, and a random
// variant otherwise).
for (const { name, selector, setup } of [
  { name: 'sidebar navigation (sans)', selector: '.nav-item .nav-label', setup: async (_: Page) => {} },
  {
    name: 'log message (mono)',
    selector: '.log-row .log-message',
    setup: async (page: Page) => {
      await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /运行日志/ }).click();
      await expect(page.locator('.log-row').first()).toBeVisible();
    },
  },
]) {
  test(`Chinese text of the ${name} is drawn with a CJK font of its stack`, async ({ page }) => {
    const s = makePreviewSnapshot();
    s.config.debug_mode = true;
    await installBridge(page, `() => ({ get_snapshot: () => (${JSON.stringify(s)}), list_recordings: () => [] })`);
    await page.goto('/');
    await expect(page.locator('.sidebar')).toBeVisible();
    await setup(page);
    await expect(page.locator(selector).first()).toBeVisible();
    const text = await page.locator(selector).first().textContent();
    expect(text).toMatch(/[\u4e00-\u9fff]/);
    const stack = familiesOf(await page.locator(selector).first().evaluate((e) => getComputedStyle(e).fontFamily));
    const fonts = await fontsDrawing(page, selector);
    const cjk = fonts.filter((f) => cjkFamily.test(f.familyName));
    expect(cjk.length, JSON.stringify(fonts)).toBeGreaterThan(0);
    for (const f of cjk) expect(stack, `${f.familyName} drew the text but is not in the stack`).toContain(f.familyName.toLowerCase());
  });
}
