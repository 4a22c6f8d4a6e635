import type { Page } from '@playwright/test';
import { test, expect, inkExtent, installBridge, textBox } from './fixtures';
import { installBackend } from './backend-double';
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

test.describe('key chips', () => {
  test.use({ deviceScaleFactor: 2 });

  // DejaVu Sans Mono, the mono stack's font on Linux, draws ⇧ at half height and thin: the chip
  // read "Ctrl + · + V". The symbol must stand as tall as the letter beside it, and as dark.
  test('"⇧" in a key chip is drawn as tall and as dark as the letter beside it', async ({ page }) => {
    await installBackend(page, `(s) => {
      s.config.voice_macros = [{ id: 'custom-1', name: '粘贴纯文本', enabled: true, triggers: ['粘贴'],
        steps: [{ type: 'key_combo', modifiers: ['ctrl', 'shift'], key: 'v' }] }];
    }`);
    await page.goto('/');
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /语音指令/ }).click();
    const chip = page.locator('.step-chip').first();
    await expect(chip).toHaveText('Ctrl + ⇧ + V');
    await chip.screenshot({ path: test.info().outputPath('chip.png') });
    const shift = await inkExtent(page, await textBox(page, '.step-chip', 7, 8));
    const letter = await inkExtent(page, await textBox(page, '.step-chip', 11, 12));
    expect(letter.rows).toBeGreaterThan(8);
    expect(shift.rows, JSON.stringify({ shift, letter })).toBeGreaterThanOrEqual(0.85 * letter.rows);
    expect(shift.darkest).toBeGreaterThanOrEqual(0.8 * letter.darkest);
  });
});
