// Voice macro: SW2 held over a macro phrase; its key combination arrives in the focused window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, sleep } from '../lib/world.mjs';
import { inWorld } from '../lib/scenario.mjs';

test('SW2 over "保存" presses Ctrl+S in the focused window and types no text', () =>
  inWorld('macro', { settings: { injection_mode: 'native_ime', voice_macros_enabled: true } }, async (w) => {
    await w.startClientUnderDriver();
    await w.session.url('kestovane://app/index.html');
    const wav = await w.speech('save', 'save');
    w.recognizerSays('保存');
    await w.mouseReady();

    assert.match(await w.mouse(`hold sw2 ${wav}`), /^ok \d+ end_us=\d+$/);
    await eventually(() => w.typed() === '<ctrl+s>', 'Ctrl+S in the focus window');
    await sleep(1500);
    assert.equal(w.typed(), '<ctrl+s>');
  }));
