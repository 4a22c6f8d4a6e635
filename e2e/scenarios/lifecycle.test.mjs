// Life cycle: closing the main window only hides it and the tray brings it back; quitting from
// the tray ends the client within its exit bound with no child left behind; a second start
// hands over to the running client and exits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, descendants, alive, exeName, tool, run } from '../lib/world.mjs';
import { inWorld } from '../lib/scenario.mjs';
import { visibleWindows } from '../lib/x11.mjs';
import { Tray } from '../lib/tray.mjs';

const MAIN_TITLE = 'Kestovane 智能语音鼠标';

const shown = (w) => eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0],
  'the main window to show');
const hiddenNow = (w) => eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0,
  'the main window to hide');
const QUIT_BOUND_MS = 8000;
const closeButton = (w, id) => run(tool('kestovane-platform/kestovane_close_window'), [id], w.env);

test('closing hides, the tray shows again, and quit ends every process within its bound', () =>
  inWorld('lifecycle-quit', { settings: { injection_mode: 'native_ime' } }, async (w) => {
    await w.startClientUnderDriver();
    await w.session.url('kestovane://app/index.html');
    const tray = await Tray.find(w);

    // One dictation first (the test's window still has the focus), so that the recognizer
    // runs as a child too.
    w.recognizerSays('好');
    await w.mouseReady();
    await w.mouse(`hold sw1 ${await w.speech('one', 'one')}`);
    await eventually(() => w.typed() === '好', 'the dictation');

    await closeButton(w, await shown(w));
    await hiddenNow(w);
    assert.ok(alive(w.clientPid), 'closing the window must not end the client');
    await tray.click('打开 Kestovane 控制面板');
    await shown(w);
    const children = descendants(w.clientPid);
    const names = children.map(exeName);
    assert.ok(names.some((n) => n.startsWith('WebKitWebProces')), names.join(', '));
    assert.ok(names.some((n) => n.startsWith('python')), names.join(', '));

    const asked = Date.now();
    await tray.click('退出 Kestovane');
    // The client bounds its exit: 5 s for the engine, 2 s more for its tasks, 1 s for a stuck
    // blocking call, then the process ends whatever is left. Unloaded it takes well under a
    // second; on a loaded machine the bound is what can be relied on.
    await eventually(() => !alive(w.clientPid), 'the client to end', QUIT_BOUND_MS + 2000);
    const took = Date.now() - asked;
    assert.ok(took <= QUIT_BOUND_MS, `quit took ${took} ms`);
    await eventually(() => children.every((p) => !alive(p)), 'its children to end', 5000);
  }));

test('a second start brings the running client forward and exits', () =>
  inWorld('lifecycle-second', {}, async (w) => {
    const first = w.startClient('first');
    await closeButton(w, await shown(w));
    await hiddenNow(w);

    const second = w.startClient('second');
    const { code } = await second.exited;
    assert.equal(code, 0, second.output);
    await shown(w);
    assert.ok(alive(first.pid), 'the first client must keep running');
  }));
