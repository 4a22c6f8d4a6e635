// Dictation: SW1 held over a spoken phrase; the recognized text arrives once in the window
// that has the focus (the test's own), and the history page (debug mode) lists the recording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, sleep } from '../lib/world.mjs';
import { inWorld } from '../lib/scenario.mjs';
import { visibleWindows, geometry } from '../lib/x11.mjs';

const HUD_TITLE = 'Kestovane Voice HUD';

const SAID = '今天天气很好';

test('SW1 over a phrase types its text once into the focused window and keeps the recording', () =>
  inWorld('dictation', { settings: { injection_mode: 'native_ime' } }, async (w) => {
    await w.startClientUnderDriver();
    await w.session.url('kestovane://app/index.html');
    const wav = await w.speech('phrase', 'the weather is fine today and we will walk along the river');
    w.recognizerSays(SAID);
    await w.mouseReady();

    const s = w.session;
    await s.switchToPage('#/hud');
    const holding = w.mouse(`hold sw1 ${wav}`);

    // While the button is held: the HUD at the bottom centre of the screen, recording, its
    // level bars moving with the voice.
    const [hud] = await eventually(async () => {
      const ids = await visibleWindows(w, HUD_TITLE);
      return ids.length ? ids : null;
    }, 'the HUD to show');
    assert.deepEqual(await geometry(w, hud), { x: 554, y: 728, width: 172, height: 52 });
    await eventually(async () => (await s.findAll('.hud-capsule.phase-recording')).length === 1,
      'the HUD page to show the recording');
    await eventually(async () => {
      const heights = await s.execute(
        'return [...document.querySelectorAll(".wave-meter.active .wave-bar-unit")].map((b) => b.style.height)');
      return new Set(heights).size > 1;
    }, 'the level bars to follow the voice');

    assert.match(await holding, /^ok \d+ end_us=\d+$/);
    await eventually(() => w.typed() === SAID, `"${SAID}" in the focus window`);
    // The HUD goes once the result is out.
    await eventually(async () => (await visibleWindows(w, HUD_TITLE)).length === 0, 'the HUD to hide');

    // The recording and its transcript are on disk.
    const wavs = await eventually(() => existsSync(w.recordingsDir) &&
      readdirSync(w.recordingsDir).filter((n) => /^kestovane-.*\.wav$/.test(n) && !n.includes('partial')),
    'the finished recording');
    assert.equal(wavs.length, 1);
    const transcript = join(w.recordingsDir, `${wavs[0]}.transcript.json`);
    await eventually(() => existsSync(transcript), 'the transcript file');
    const record = JSON.parse(readFileSync(transcript, 'utf8'));
    assert.equal(record.text, SAID);
    assert.equal(record.status, 'done');

    // Once: nothing more arrives after the result (the HUD's hide delay is well past).
    await sleep(2000);
    assert.equal(w.typed(), SAID);

    // Debug mode by its shortcut in the main window: the history page lists the recording
    // with its transcript.
    await s.switchToPage('index.html');
    await s.chord('\uE009', '\uE008', 'd');
    await eventually(() => w.settings().debug_mode === true, 'debug mode in the settings file');
    const nav = await eventually(async () => s.execute(
      'return [...document.querySelectorAll(".nav-item")].find((b) => b.textContent.includes("语音历史")) ?? null'),
    'the history entry in the side bar');
    await s.click(Object.values(nav)[0]);
    const cards = await eventually(async () => {
      const list = await s.execute(
        'return [...document.querySelectorAll(".recording-card")].map((c) => [c.dataset.name, c.querySelector(".transcript-body").textContent])');
      return list.length ? list : null;
    }, 'the history page to list the recording');
    assert.deepEqual(cards, [[wavs[0], SAID]]);
  }));
