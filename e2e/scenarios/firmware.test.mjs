// Firmware: a file upgrade from the connection page against the simulated mouse's boot loader;
// the file dialog is answered by the test (automation mode only), the stepper reaches its end
// and the slot list shows the new version running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually } from '../lib/world.mjs';
import { inWorld } from '../lib/scenario.mjs';
import { mcubootImage } from '../lib/firmware.mjs';

const CARD = 'section[aria-label="鼠标固件更新"]';

// The first element matching `css` whose text includes `text`, as an element reference.
async function byText(s, css, text) {
  const el = await s.execute(
    'return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1])) ?? null',
    [css, text]);
  return el ? Object.values(el)[0] : null;
}

test('a firmware file goes to the mouse from the connection page and runs there', () =>
  inWorld('firmware', {}, async (w) => {
    const file = join(w.dir, 'mouse-1.5.0.signed.bin');
    writeFileSync(file, mcubootImage({ major: 1, minor: 5, revision: 0 }));
    w.env.KESTOVANE_AUTOMATION_PICK_FILE = file;
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    await w.mouseReady();

    await s.click(await eventually(() => byText(s, '.nav-item', '设置'), 'the settings entry'));
    await s.click(await eventually(() => byText(s, '[role=tab]', '连接与固件'), 'the connection tab'));
    await s.click(await eventually(() => byText(s, `${CARD} button`, '选择文件'), 'the file button'));
    await eventually(async () => (await s.execute(
      'return document.querySelector(arguments[0]).value', [`${CARD} input[aria-label="固件文件"]`])) === file,
    'the picked file in the field');
    await s.click(await byText(s, `${CARD} button`, '开始更新'));

    // Upload, test mark, reset, the boot of the new image and its confirmation.
    const steps = () => s.execute(
      'return [...document.querySelectorAll(arguments[0])].map((e) => e.dataset.state)', [`${CARD} .ota-step`]);
    await eventually(async () => {
      const states = await steps();
      return states.length === 4 && states.every((st) => st === 'done');
    }, 'every step of the upgrade done', 120000);
    const slots = await eventually(async () => {
      const list = await s.execute(
        'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', [`${CARD} .slot-chip`]);
      return list.length ? list : null;
    }, 'the slot list');
    assert.ok(slots.some((t) => t.includes('当前版本') && t.includes('v1.5.0')), `slots: ${JSON.stringify(slots)}`);
    assert.ok(slots.some((t) => t.includes('备份版本') && t.includes('v1.4.0')), `slots: ${JSON.stringify(slots)}`);
  }));
