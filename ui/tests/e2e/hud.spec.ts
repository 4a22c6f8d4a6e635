import { test, expect } from './fixtures';
import { emit, installBackend } from './backend-double';

// The HUD window is 172 × 52 logical pixels, drawn at a scale of 1 or 1.5; a desktop may give
// it less height than asked.
for (const [scale, height] of [[1, 52], [1.5, 52], [1, 40], [1.5, 36]]) {
  test.describe(`at scale ${scale}, ${height} px high`, () => {
    test.use({ viewport: { width: 172, height }, deviceScaleFactor: scale });

    test('the waveform bars stay inside the capsule at any level', async ({ page }) => {
      await installBackend(page, '(s) => {}', `{ get_hud_view: () => [state.hud, 'dark'] }`);
      await page.goto('/index.html#/hud');
      const capsule = page.locator('.hud-capsule');
      // The first read is in (the listener is up before it is made).
      await expect(capsule).toHaveClass(/phase-idle/);
      for (const level of [0, 0.5, 1, 4]) {
        await emit(page, 'kestovane:hud', {
          visible: true, mode: 'voice', phase: 'recording', seconds: 1.5, level, db: -3,
          waveform: Array.from({ length: 8 }, () => level), text: '', note: null,
        });
        await expect(capsule).toHaveClass(/phase-recording/);
        await expect(capsule.locator('.wave-bar-unit')).toHaveCount(8);
        const inside = await capsule.evaluate((c) => {
          const box = c.getBoundingClientRect();
          const border = parseFloat(getComputedStyle(c).borderTopWidth);
          const top = box.top + border;
          const bottom = box.bottom - border;
          return [...c.querySelectorAll('.wave-bar-unit')].map((b) => {
            const r = b.getBoundingClientRect();
            return { top: r.top - top, bottom: bottom - r.bottom };
          });
        });
        for (const gap of inside) {
          expect(gap.top, `level ${level}`).toBeGreaterThanOrEqual(0);
          expect(gap.bottom, `level ${level}`).toBeGreaterThanOrEqual(0);
        }
      }
    });
  });
}
