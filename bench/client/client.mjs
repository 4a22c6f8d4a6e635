// Whole-client figures, measured on the real kestovane_client in a private world (the
// end-to-end harness's display, bus, sound server, HOME and simulated mouse):
//   - start: process start to the main page's first render, through WebKitWebDriver (the
//     driver's own session set-up is reported as the reference);
//   - HUD event to DOM: the forwarder's send of each engine HUD event (its debug record of the
//     wall-clock time, read just before the send) to the HUD page's next DOM change after that
//     event reached the page (a MutationObserver and a listener of the page's own bridge,
//     installed through the driver, on performance.timeOrigin + performance.now()), p50/p95
//     over one recording, counting only the events after which the rendered HUD shows
//     something else (beside it, once, the count by payload alone);
//   - END to text: the simulated mouse's END to the arrival of the text's last key in the
//     focused window (the window's own record of each key event), p50/p95 over the
//     utterances, through the whole client (beside it, once, the same run timed by polling
//     the typed file); the engine alone is bench_engine_utterance;
//   - first paint: process start to the main window's page on screen, and the voice key's press
//     to the HUD capsule on screen (and the HUD window's mapping to it), read from the screen's
//     pixels (xwd of the window, polled) rather than from the DOM, with the renderer the client
//     chose as its log says;
//   - memory: resident (RSS) and proportional (PSS) memory of the client with all its web
//     processes and the recognizer, idle with the windows hidden, beside the bare WebKitGTK
//     program (bench_webkit_reference) with one and with two windows on the same display; and
//     idle hidden with the windows' pages in one shared web process against one each;
//   - CPU: share of one core over the idle seconds with the windows hidden and with the main
//     window shown.
// Budgets are printed beside the figures, never asserted.
//   dbus-run-session -- node bench/client/client.mjs [--build=build/release] [--only=start|paint|hud|process]
//     [--utterances=20] [--idle_seconds=60]
// A soak, on its own: --only=soak [--soak_minutes=60] dictates for that long (see soakFigure).
import { readFileSync, existsSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { World, eventually, descendants, alive, exeName, tool, run, sleep } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { Tray } from '../../e2e/lib/tray.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = a.match(/^--([^=]+)=(.*)$/);
  if (!m) throw new Error(`unknown argument ${a}`);
  return [m[1], m[2]];
}));
if (args.build) process.env.KESTOVANE_E2E_BUILD = args.build;
const only = args.only; // start | paint | hud | process | soak
const utterances = Number(args.utterances ?? 20);
const idleSeconds = Number(args.idle_seconds ?? 60);
const MAIN_TITLE = 'Kestovane 智能语音鼠标';
const HUD_TITLE = 'Kestovane Voice HUD';
const settings = { injection_mode: 'native_ime' };

const ticks = 100; // USER_HZ on Linux
// CPU seconds of each process, by process id.
function cpuSeconds(pids) {
  const out = new Map();
  for (const p of pids) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(p, (Number(f[11]) + Number(f[12])) / ticks); // utime, stime
    } catch { /* gone */ }
  }
  return out;
}
// What the processes used between two readings; one that started meanwhile counts whole.
function cpuUsed(before, after) {
  let sum = 0;
  for (const [p, t] of after) sum += t - (before.get(p) ?? 0);
  return sum;
}
function memoryMb(pids) {
  let rss = 0;
  let pss = 0;
  for (const p of pids) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(text.match(/^Rss:\s+(\d+)/m)[1]);
      pss += Number(text.match(/^Pss:\s+(\d+)/m)[1]);
    } catch { /* gone */ }
  }
  return { rss: (rss * 1024) / 1e6, pss: (pss * 1024) / 1e6 };
}
const percentile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
const fmt = (x) => x.toFixed(1);

async function startFigure() {
  const w = await World.create('bench-start', { settings });
  try {
    const t0 = performance.now();
    const s = await w.startClientUnderDriver();
    const session = performance.now() - t0;
    await s.url('kestovane://app/index.html');
    // The overview, rendered, showing the mouse connected.
    await eventually(async () => s.execute(
      'const e = document.querySelector("[data-testid=hero-status]"); return !!e && e.textContent.includes("已连接")'),
    'the overview to show the mouse connected', 30000);
    const rendered = performance.now() - t0;
    console.log(`start: process start to the overview with the mouse connected ${fmt(rendered)} ms  (budget 2000 ms; of it the driver's session and the process start ${fmt(session)} ms)`);
  } finally {
    await w.dispose();
  }
}

// Distinct colours in a window's pixels as the X server holds them (xwd's ZPixmap dump, read
// here), or 0 when the window cannot be read yet.
async function windowColours(w, id) {
  let dump;
  try {
    dump = await new Promise((resolveDump, reject) => {
      execFile('xwd', ['-silent', '-id', id], { env: w.env, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 20000 },
        (err, out) => (err ? reject(err) : resolveDump(out)));
    });
  } catch {
    return 0;
  }
  const u32 = (i) => dump.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const [width, height, bitsPerPixel, bytesPerLine, colours] = [u32(4), u32(5), u32(11), u32(12), u32(19)];
  if (bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
  const start = headerSize + colours * 12;
  const seen = new Set();
  for (let y = 0; y < height; y += 2) {
    for (let x = 0; x < width; x += 2) seen.add(dump.readUInt32BE(start + y * bytesPerLine + x * 4) & 0xffffff);
    if (seen.size > 64) break;
  }
  return seen.size;
}
// Polls a window until its pixels show a page (more than `colours` distinct colours), and
// answers when that was first seen.
async function paintedAt(w, title, colours, what) {
  return eventually(async () => {
    const [id] = await visibleWindows(w, title);
    if (!id) return undefined;
    return (await windowColours(w, id)) > colours ? performance.now() : undefined;
  }, what);
}

async function paintFigure() {
  const w = await World.create('bench-paint', { settings });
  // The default filter, and the shell's record of the renderer it chose.
  w.env.KESTOVANE_LOG = 'kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info,' +
    'kestovane_desktop::gtk=info';
  try {
    const t0 = performance.now();
    const client = w.startClient();
    const mapped = await eventually(async () => ((await visibleWindows(w, MAIN_TITLE))[0] ? performance.now() : undefined),
      'the main window');
    // The overview has text, the photo and its cards: far more than a blank or single-colour window.
    const main = await paintedAt(w, MAIN_TITLE, 16, 'the main window painted');
    await w.mouseReady();
    const wav = await w.speech('paint', 'one two three four five six seven eight nine ten');
    w.recognizerSays('好');
    const pressed = performance.now();
    const hold = w.mouse(`hold sw1 ${wav}`);
    const hudMapped = await eventually(async () => ((await visibleWindows(w, HUD_TITLE))[0] ? performance.now() : undefined),
      'the HUD window');
    // The capsule on a transparent window: its fill, border and emblem.
    const hud = await paintedAt(w, HUD_TITLE, 3, 'the HUD capsule painted');
    const reply = await hold;
    if (!/^ok/.test(reply)) throw new Error(reply);
    const renderer = (client.output.match(/web views: ([^\n]*)/) ?? [, 'not in the log'])[1];
    console.log(`first paint: start to the main window on screen ${fmt(main - t0)} ms (mapped at ${fmt(mapped - t0)} ms); ` +
      `voice key to the HUD capsule on screen ${fmt(hud - pressed)} ms (${fmt(hud - hudMapped)} ms after its window mapped)  ` +
      `(budget: on screen within 500 ms of the window; renderer: ${renderer})`);
  } finally {
    await w.dispose();
  }
}

// The forwarder's record of each HUD event it sends; kestovane_client=info covers the forwarder's
// target too, so the longer directive that lets its debug records through comes on top.
const HUD_LOG = 'kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info,' +
  'kestovane_client_lib::forwarder=debug';
const HUD_SENT = /hud event sent at (\d+) us \(seconds ([^)]+)\)/g;
// What the HUD page shows, read at each DOM change, and the HUD events as the page's bridge
// hands them on.
const HUD_PROBE = `
  const now = () => performance.timeOrigin + performance.now();
  const shown = () => document.querySelector('.hud-stage')?.outerHTML ?? '';
  const probe = { arrivals: [], changes: [], initial: shown() };
  window.__hudProbe = probe;
  new MutationObserver(() => probe.changes.push([now(), shown()])).observe(document.documentElement,
    { subtree: true, childList: true, attributes: true, characterData: true });
  window.__kestovane.listen('kestovane:hud',
    (h) => probe.arrivals.push([now(), h.seconds, JSON.stringify(h)]));
  return true;`;

async function hudFigure() {
  const w = await World.create('bench-hud', { settings });
  w.env.KESTOVANE_LOG = HUD_LOG;
  try {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    const wav = await w.speech('hud', 'one two three four five six seven eight nine ten, and once more from the top');
    w.recognizerSays('好');
    await w.mouseReady();
    await s.switchToPage('#/hud');
    await s.execute(HUD_PROBE);
    const reply = await w.mouse(`hold sw1 ${wav}`);
    if (!/^ok/.test(reply)) throw new Error(reply);
    await eventually(() => w.typed() === '好', 'the result');
    await sleep(2500); // the HUD's result and its hiding
    const { arrivals, changes, initial } = await s.execute('return window.__hudProbe');
    const sent = [...w.driver.output.matchAll(HUD_SENT)].map((m) => [Number(m[1]) / 1000, Number(m[2])]);
    // The page saw the last events the forwarder sent, in the same order: find where they begin.
    let first = -1;
    for (let o = sent.length - arrivals.length; o >= 0 && first < 0; --o) {
      if (arrivals.every((a, i) => a[1] === sent[o + i][1])) first = o;
    }
    if (arrivals.length === 0 || first < 0) {
      throw new Error(`the page's HUD events (${arrivals.length}) do not match the forwarder's records (${sent.length})`);
    }
    // Counted the way the figure was first taken: every event whose payload differs from the
    // one before, to the next DOM change after it, whatever that change showed.
    const byPayload = [];
    arrivals.forEach(([at, , json], i) => {
      if (i > 0 && json === arrivals[i - 1][2]) return;
      const dom = changes.find(([t]) => t >= at);
      if (dom !== undefined) byPayload.push(dom[0] - sent[first + i][0]);
    });
    // Counted only for the events that change what the page shows: the first DOM change after
    // the event and before the next one shows something other than what was shown before it.
    const total = [];
    const delivery = [];
    arrivals.forEach(([at], i) => {
      const next = i + 1 < arrivals.length ? arrivals[i + 1][0] : Infinity;
      const earlier = changes.filter(([t]) => t < at);
      const before = earlier.length ? earlier[earlier.length - 1][1] : initial;
      const after = changes.filter(([t]) => t >= at && t < next);
      if (!after.length || after[after.length - 1][1] === before) return;
      total.push(after[0][0] - sent[first + i][0]);
      delivery.push(at - sent[first + i][0]);
    });
    console.log(`HUD event to DOM: p50 ${fmt(percentile(total, 0.5))} ms, p95 ${fmt(percentile(total, 0.95))} ms over the ${total.length} of ${arrivals.length} events of one recording that changed what the HUD shows  (budget p95 16 ms; of it to the probe's listener, called after the page's own, which now renders, p50 ${fmt(percentile(delivery, 0.5))} ms, p95 ${fmt(percentile(delivery, 0.95))} ms)`);
    console.log(`  counted as first taken, every event with a new payload to the next DOM change: p50 ${fmt(percentile(byPayload, 0.5))} ms, p95 ${fmt(percentile(byPayload, 0.95))} ms over ${byPayload.length}`);
  } finally {
    await w.dispose();
  }
}

// The bare WebKitGTK program with one or two windows on the world's display, idle and hidden
// like the client; measured while the client is not running, as its shared pages would
// otherwise be split between the two.
async function referenceMemory(w, windows) {
  const ref = w.spawn(`reference-${windows}`, tool('bench/bench_webkit_reference'), [`--windows=${windows}`]);
  try {
    await eventually(() => ref.output.includes('ready'), `the reference program with ${windows} windows`);
    await sleep(5000);
    return memoryMb([ref.pid, ...descendants(ref.pid)].filter(alive));
  } finally {
    const kids = descendants(ref.pid);
    ref.proc.kill('SIGTERM');
    await ref.exited;
    for (const k of kids) if (alive(k)) process.kill(k, 'SIGTERM');
  }
}

async function processFigures() {
  const w = await World.create('bench-client', { settings });
  try {
    const one = await referenceMemory(w, 1);
    const two = await referenceMemory(w, 2);
    const client = w.startClient();
    const pid = client.pid;
    const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
    await w.mouseReady();

    // END to text, one utterance after another: to the arrival of the text's last key in the
    // focus window (its own record of each key event), and, as the figure was first taken, to
    // when polling the typed file every 25 ms first saw the whole text.
    const wav = await w.speech('bench', 'one two three');
    const byKeys = [];
    const byPolling = [];
    for (let i = 0; i < utterances; ++i) {
      const text = `第${i}句`;
      w.recognizerSays(text);
      const before = w.typed();
      const keysBefore = w.keyTimes().length;
      const reply = await w.mouse(`hold sw1 ${wav}`);
      const end = performance.now(); // END was notified just before the reply
      const endWall = performance.timeOrigin + end;
      if (!/^ok/.test(reply)) throw new Error(reply);
      await eventually(() => w.typed() === before + text, `utterance ${i}`);
      byPolling.push(performance.now() - end);
      const keys = w.keyTimes().slice(keysBefore);
      if (keys.map((k) => k.text).join('') !== text) {
        throw new Error(`utterance ${i}: the focus window's key records give "${keys.map((k) => k.text).join('')}"`);
      }
      byKeys.push(keys[keys.length - 1].at - endWall);
      await sleep(300);
    }
    console.log(`END to text through the client: p50 ${fmt(percentile(byKeys, 0.5))} ms, p95 ${fmt(percentile(byKeys, 0.95))} ms over ${utterances}, timed by the focus window's key events  (budget p95 15 ms; engine alone: bench_engine_utterance)`);
    console.log(`  the same utterances timed by polling the typed file every 25 ms: p50 ${fmt(percentile(byPolling, 0.5))} ms, p95 ${fmt(percentile(byPolling, 0.95))} ms`);

    // Windows hidden, everything settled.
    await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
    await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
    await sleep(5000);
    const all = () => [pid, ...descendants(pid)].filter(alive);
    const m = memoryMb(all());
    console.log(`memory idle hidden (client, ${all().length - 1} child processes): RSS ${fmt(m.rss)} MB, PSS ${fmt(m.pss)} MB  ` +
      `(budget PSS ${fmt(1.25 * two.pss)} MB, 1.25 × the bare WebKitGTK program with two windows: ` +
      `PSS ${fmt(two.pss)} MB, RSS ${fmt(two.rss)} MB; with one window PSS ${fmt(one.pss)} MB, RSS ${fmt(one.rss)} MB)`);

    const idle = async (label) => {
      const c0 = cpuSeconds(all());
      const t0 = performance.now();
      await sleep(idleSeconds * 1000);
      if (!alive(pid)) throw new Error(`the client ended while idle: ${client.output.slice(-3000)}`);
      const cpu = cpuUsed(c0, cpuSeconds(all()));
      const wall = (performance.now() - t0) / 1000;
      console.log(`idle CPU ${label}: ${(100 * cpu / wall).toFixed(3)} % of one core over ${fmt(wall)} s${label === 'hidden' ? '  (budget 0.5 %)' : ''}`);
    };
    await idle('hidden');
    await (await Tray.find(w)).click('打开 Kestovane 控制面板');
    await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window to show');
    await sleep(2000);
    await idle('shown');
  } finally {
    await w.dispose();
  }
}

// The client's memory idle hidden with its windows' pages in one shared web process and, with
// KESTOVANE_WEB_PROCESS_PER_WINDOW=1, in one each: the variants one after another in the same
// world, each after one utterance (the HUD painted once, the recognizer loaded), `rounds` times.
async function sharingFigure(rounds = 2) {
  const w = await World.create('bench-sharing', { settings });
  try {
    const wav = await w.speech('sharing', 'one two three');
    const variants = [['shared', {}], ['one per window', { KESTOVANE_WEB_PROCESS_PER_WINDOW: '1' }]];
    const seen = new Map(variants.map(([name]) => [name, []]));
    for (let r = 0; r < rounds; ++r) {
      for (const [name, extra] of variants) {
        const client = w.spawn(`client-${r}-${name.replace(/ /g, '-')}`, tool('app/kestovane_client'), [], { ...w.env, ...extra });
        const pid = client.pid;
        try {
          await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
          await w.mouseReady();
          const text = `第${r}句`;
          w.recognizerSays(text);
          const before = w.typed();
          const reply = await w.mouse(`hold sw1 ${wav}`);
          if (!/^ok/.test(reply)) throw new Error(reply);
          await eventually(() => w.typed() === before + text, `the utterance (${name})`);
          const [main] = await visibleWindows(w, MAIN_TITLE);
          await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
          await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
          await sleep(5000);
          const all = [pid, ...descendants(pid)].filter(alive);
          const web = all.filter((p) => exeName(p) === 'WebKitWebProcess').length;
          seen.get(name).push({ ...memoryMb(all), web, load: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ') });
        } finally {
          const kids = descendants(pid);
          client.proc.kill('SIGTERM');
          await client.exited;
          for (const k of kids) if (alive(k)) process.kill(k, 'SIGTERM');
          await eventually(() => kids.every((k) => !alive(k)), 'the client\'s processes to end');
        }
      }
    }
    for (const [name, runs] of seen) {
      console.log(`memory idle hidden, pages ${name === 'shared' ? 'in one shared web process' : 'in a web process each'}: ` +
        runs.map((m) => `PSS ${fmt(m.pss)} MB, RSS ${fmt(m.rss)} MB, ${m.web} web processes (load ${m.load})`).join('; '));
    }
  } finally {
    await w.dispose();
  }
}

// Dictation for a long while through the real client: utterance after utterance (each shows
// the HUD and hides it again), the main window shown and hidden in turns, to see that the
// web process(es) hold. Reports the utterances done, the web-process ends in the client's log,
// and the tree's memory idle hidden at the start and at the end. Not part of the default run.
async function soakFigure(minutes) {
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

if (!existsSync(process.env.KESTOVANE_E2E_BUILD ?? 'build/release')) {
  console.error('build the release preset first (scripts/bench does)');
  process.exit(1);
}
if (!only || only === 'start') await startFigure();
if (!only || only === 'paint') await paintFigure();
if (!only || only === 'hud') await hudFigure();
if (!only || only === 'process') await processFigures();
if (!only || only === 'process') await sharingFigure();
if (only === 'soak') await soakFigure(Number(args.soak_minutes ?? 60));
