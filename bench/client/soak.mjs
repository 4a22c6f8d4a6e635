// A soak, on its own: --only=soak [--soak_minutes=60] dictates for that long.
import { readFileSync } from 'node:fs';
import { World, eventually, descendants, alive, exeName, tool, run, sleep } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { Tray } from '../../e2e/lib/tray.mjs';
import { MAIN_TITLE, settings, memoryMb, fmt } from './common.mjs';

export async function soakFigure(minutes) {
  const w = await World.create('bench-soak', { settings });
  w.env.KESTOVANE_LOG = 'kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info,' +
    'kestovane_desktop=info';
  try {
    const client = w.startClient();
    const pid = client.pid;
    const tree = () => [pid, ...descendants(pid)].filter(alive);
    const webProcesses = () => descendants(pid).filter((p) => alive(p) && exeName(p) === 'WebKitWebProcess');
    const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
    await w.mouseReady();
    const wav = await w.speech('soak', 'one two three');
    const hideMain = async () => {
      const [id] = await visibleWindows(w, MAIN_TITLE);
      if (id) await run(tool('kestovane-platform/kestovane_close_window'), [id], w.env);
      await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
    };
    // The main window takes the keyboard focus when it shows: a new focus window takes it back.
    const showMain = async () => {
      await (await Tray.find(w)).click('打开 Kestovane 控制面板');
      await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window to show');
      w.focus.proc.kill('SIGTERM');
      await w.focus.exited;
      await w.startFocusWindow();
    };
    const idleMemory = async () => {
      await hideMain();
      await sleep(5000);
      return { ...memoryMb(tree()), web: webProcesses().length, load: readFileSync('/proc/loadavg', 'utf8').trim() };
    };
    const start = await idleMemory();
    const t0 = performance.now();
    const until = t0 + minutes * 60000;
    let done = 0;
    const failed = [];
    let shown = false;
    let peak = start.pss;
    const hidden = []; // PSS a moment after each hiding of the main window while dictating
    for (let i = 0; performance.now() < until; ++i) {
      if (!alive(pid)) throw new Error(`the client ended after ${done} utterances: ${client.output.slice(-3000)}`);
      if (i % 25 === 0) {
        peak = Math.max(peak, memoryMb(tree()).pss);
        if (shown) {
          await hideMain();
          await sleep(2000);
          hidden.push(memoryMb(tree()).pss);
        } else {
          await showMain();
        }
        shown = !shown;
      }
      const text = `第${i}句`;
      w.recognizerSays(text);
      const before = w.typed();
      try {
        const reply = await w.mouse(`hold sw1 ${wav}`);
        if (!/^ok/.test(reply)) throw new Error(reply);
        await eventually(() => w.typed() === before + text, `utterance ${i}`, 20000);
        ++done;
      } catch (e) {
        failed.push(`${i}: ${e.message}`);
      }
      await sleep(200);
    }
    const minutesRun = (performance.now() - t0) / 60000;
    const end = await idleMemory();
    const ended = client.output.match(/web process (crashed|exceeded its memory limit)[^\n]*/g) ?? [];
    console.log(`soak: ${done} utterances done, ${failed.length} failed, over ${fmt(minutesRun)} min; ` +
      `web-process ends in the client's log: ${ended.length}${ended.length ? ` (${[...new Set(ended)].join('; ')})` : ''}; ` +
      `client alive: ${alive(pid)}; ${(client.output.match(/the windows share one web process|each window has a web process of its own/) ?? ['web process sharing not logged'])[0]}`);
    console.log(`  idle hidden at the start: PSS ${fmt(start.pss)} MB, RSS ${fmt(start.rss)} MB, ${start.web} web processes (load ${start.load}); ` +
      `at the end: PSS ${fmt(end.pss)} MB, RSS ${fmt(end.rss)} MB, ${end.web} web processes (load ${end.load}); highest PSS seen while dictating ${fmt(peak)} MB`);
    if (hidden.length) {
      const few = (xs) => xs.map(fmt).join(', ');
      console.log(`  PSS after each hiding of the main window: ${hidden.length > 8 ? `${few(hidden.slice(0, 4))} … ${few(hidden.slice(-4))}` : few(hidden)} MB`);
    }
    if (failed.length) console.log(`  failed utterances (first 5): ${failed.slice(0, 5).join(' | ')}`);
  } finally {
    await w.dispose();
  }
}

