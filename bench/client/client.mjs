// Whole-client figures, measured on the real kestovane_client in a private world (the
// end-to-end harness's display, bus, sound server, HOME and simulated mouse), each printed
// beside its reference, its budget and the machine's load; budgets are never asserted. What
// each figure measures, and how, is in bench/client/README.md:
//   - start: process start to the overview rendered, through WebKitWebDriver;
//   - start to both windows painted: the main window's page on screen (its pixels) and the
//     HUD's page loaded in its hidden window; the HUD capsule on screen at its first show;
//   - HUD event to DOM, over the events that change what the HUD shows;
//   - page responsiveness: a key typed into the macro editor, and a switch of view, to the
//     DOM and to the next frame, with the JIT on and with JSC_useJIT=0;
//   - END to text through the client, timed by the focus window's key events, beside the
//     engine alone (bench_engine_utterance), with the JIT on and off;
//   - memory (PSS, RSS) of the whole process tree, idle hidden and shown, beside the bare
//     WebKitGTK program (bench_webkit_reference) with one and two windows, with the JIT on and
//     off;
//   - idle CPU of the tree, hidden and shown, in standard mode (JIT on and off) and in debug mode;
//   - the pages' own share: each web process's PSS with its page against the same process on a
//     blank page, standard and debug mode, with the main window shown and hidden, beside what the
//     page holds in pictures (decoded pixels of each image's chosen copy) and canvases;
//   - CPU while dictating with the main window hidden: each web process's share of one core
//     over one long recording (the main window's process should have nothing to do).
//   - the pages in one shared web process against one each (idle hidden), under --only=process;
//   dbus-run-session -- node bench/client/client.mjs [--build=build/release]
//     [--only=start|paint|hud|respond|process|pages|dictation_cpu] [--jit=both|on|off] [--utterances=20]
//     [--idle_seconds=60] [--keys=50] [--switches=42]
import { readFileSync, existsSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
// A soak, on its own: --only=soak [--soak_minutes=60] dictates for that long (see soakFigure).
import { World, eventually, descendants, alive, exeName, tool, run, sleep } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { Tray } from '../../e2e/lib/tray.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = a.match(/^--([^=]+)=(.*)$/);
  if (!m) throw new Error(`unknown argument ${a}`);
  return [m[1], m[2]];
}));
if (args.build) process.env.KESTOVANE_E2E_BUILD = args.build;
const only = args.only; // start | paint | hud | respond | process | pages | dictation_cpu | soak
const utterances = Number(args.utterances ?? 20);
const idleSeconds = Number(args.idle_seconds ?? 60);
const keysTyped = Number(args.keys ?? 50);
const viewSwitches = Number(args.switches ?? 42);
// The JavaScript engine's JIT as shipped, and turned off in the client's environment (which its
// web processes inherit): the memory, END to text and page-responsiveness figures run under both.
if (!['both', 'on', 'off'].includes(args.jit ?? 'both')) throw new Error(`--jit=${args.jit}: both, on or off`);
const jitVariants = [
  { label: 'JIT on', env: {} },
  { label: 'JSC_useJIT=0', env: { JSC_useJIT: '0' } },
].filter((v) => (args.jit ?? 'both') === 'both' || (args.jit === 'off') === ('JSC_useJIT' in v.env));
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
// The machine's load beside each figure: the 1, 5 and 15 minute averages.
const load = () => `load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`;
const p50p95 = (xs) => `p50 ${fmt(percentile(xs, 0.5))} ms, p95 ${fmt(percentile(xs, 0.95))} ms`;
// The web processes under `pid` whose environment has `name=value`, of all its web processes.
function webProcessesWith(pid, name, value) {
  const web = descendants(pid).filter((p) => exeName(p) === 'WebKitWebProcess');
  const have = web.filter((p) => {
    try {
      return readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(`${name}=${value}`);
    } catch {
      return false;
    }
  });
  return `${have.length} of ${web.length}`;
}
// A process log line's wall-clock time, in ms since the epoch (its stamp has microseconds).
function logTime(stamp) {
  const m = stamp.match(/^(.*T\d\d:\d\d:\d\d)\.(\d{6})Z$/);
  return Date.parse(`${m[1]}Z`) + Number(m[2]) / 1000;
}

async function startFigure() {
  const w = await World.create('bench-start', { settings });
  try {
    const t0 = performance.now();
    const s = await w.startClientUnderDriver();
    const session = performance.now() - t0;
    await s.url('kestovane://app/index.html');
    // The overview rendered (its status card in the DOM), then showing the mouse connected.
    await eventually(async () => s.execute('return !!document.querySelector("[data-testid=hero-status]")'),
      'the overview', 30000);
    const overview = performance.now() - t0;
    await eventually(async () => s.execute(
      'const e = document.querySelector("[data-testid=hero-status]"); return !!e && e.textContent.includes("已连接")'),
    'the overview to show the mouse connected', 30000);
    const rendered = performance.now() - t0;
    console.log(`start: process start to the overview rendered ${fmt(overview)} ms, showing the mouse connected ${fmt(rendered)} ms  ` +
      `(budget 2000 ms; of it the driver's session and the process start ${fmt(session)} ms; the DOM polled through the driver every 25 ms; ${load()})`);
  } finally {
    await w.dispose();
  }
}

// A window's pixels as the X server holds them (xwd's ZPixmap dump, read here): how many distinct
// colours every other pixel of every other row shows, and a digest of them all; undefined when
// the window cannot be read yet.
async function windowPixels(w, id) {
  let dump;
  try {
    dump = await new Promise((resolveDump, reject) => {
      execFile('xwd', ['-silent', '-id', id], { env: w.env, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 20000 },
        (err, out) => (err ? reject(err) : resolveDump(out)));
    });
  } catch {
    return undefined;
  }
  const u32 = (i) => dump.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const [width, height, bitsPerPixel, bytesPerLine, colours] = [u32(4), u32(5), u32(11), u32(12), u32(19)];
  if (bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
  const start = headerSize + colours * 12;
  const seen = new Set();
  for (let y = 0; y < height; y += 2) {
    for (let x = 0; x < width; x += 2) seen.add(dump.readUInt32BE(start + y * bytesPerLine + x * 4) & 0xffffff);
  }
  return { colours: seen.size, digest: createHash('sha1').update(dump.subarray(start)).digest('hex') };
}
// Polls a window until its pixels show more than `colours` distinct colours (the HUD's capsule
// on its transparent window), and answers when that was first seen.
async function paintedAt(w, title, colours, what) {
  return eventually(async () => {
    const [id] = await visibleWindows(w, title);
    if (!id) return undefined;
    return ((await windowPixels(w, id))?.colours ?? 0) > colours ? performance.now() : undefined;
  }, what);
}
// Polls a window until its pixels have stayed the same for `stillMs` showing more than
// `colours` colours, and answers when that final picture was first seen (`final`), when the
// first picture other than a blank window was (`first`), and how long one reading took.
async function settledAt(w, title, colours, what, stillMs = 1500) {
  let last;
  let first;
  let reads = 0;
  let readMs = 0;
  return eventually(async () => {
    const [id] = await visibleWindows(w, title);
    if (!id) return undefined;
    const t = performance.now();
    const px = await windowPixels(w, id);
    const now = performance.now();
    if (!px) return undefined;
    reads += 1;
    readMs += now - t;
    if (first === undefined && px.colours > 2) first = now;
    if (last?.digest !== px.digest) last = { digest: px.digest, since: now, colours: px.colours };
    if (now - last.since < stillMs || last.colours <= colours) return undefined;
    return { first, final: last.since, colours: last.colours, readMs: readMs / reads };
  }, what);
}

// The shell's records of a window's page: loaded (the document and its scripts, whether or not
// the window is on screen) and rendered (two frames after the document was ready, which a
// hidden window does not draw), by window label, as wall-clock ms.
const PAGE_RECORD = /^(\S+Z) +DEBUG kestovane_desktop::gtk: window (\w+): page (loaded|rendered)/gm;
function pageRecords(output) {
  const out = {};
  for (const m of output.matchAll(PAGE_RECORD)) out[`${m[2]} ${m[3]}`] ??= logTime(m[1]);
  return out;
}

async function paintFigure() {
  const w = await World.create('bench-paint', { settings });
  // The default filter, the shell's record of the renderer it chose and of its pages.
  w.env.KESTOVANE_LOG = 'kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info,' +
    'kestovane_desktop::gtk=debug';
  try {
    const t0 = performance.now();
    const wall0 = performance.timeOrigin + t0;
    const client = w.startClient();
    const mapped = await eventually(async () => ((await visibleWindows(w, MAIN_TITLE))[0] ? performance.now() : undefined),
      'the main window');
    // The overview, whole: the picture that then stays (the boot screen comes first, the mouse's
    // photo last).
    const painted = await settledAt(w, MAIN_TITLE, 16, 'the main window painted');
    const main = painted.final;
    const hudLoaded = await eventually(() => pageRecords(client.output)['hud loaded'], 'the HUD page loaded');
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
    const records = pageRecords(client.output);
    const renderer = (client.output.match(/web views: ([^\n]*)/) ?? [, 'not in the log'])[1];
    const hudReady = hudLoaded - wall0;
    const both = Math.max(main - t0, hudReady);
    const hudFrame = records['hud rendered'] !== undefined
      ? `${fmt(records['hud rendered'] - (performance.timeOrigin + pressed))} ms` : 'not in the log';
    console.log(`start to both windows painted: ${fmt(both)} ms  (budget 1000 ms; the later of the main window's overview on screen, ` +
      `read from its pixels, ${fmt(main - t0)} ms (its final picture, unchanged for 1.5 s after; mapped at ${fmt(mapped - t0)} ms, ` +
      `its first picture not blank (the boot screen) at ${fmt(painted.first - t0)} ms; one reading ${fmt(painted.readMs)} ms), ` +
      `and the HUD's page loaded in its hidden window ${fmt(hudReady)} ms (the shell's record); renderer: ${renderer}; ${load()})`);
    console.log(`  the HUD is drawn only when shown: at its first show, the voice key pressed once the mouse was ready, the capsule was on screen ` +
      `${fmt(hud - hudMapped)} ms after its window was seen mapped, ${fmt(hud - pressed)} ms after the key (the page's first frames, the shell's record: ` +
      `${hudFrame} after the key; pixels polled with xwd)`);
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
    console.log(`HUD event to DOM: p50 ${fmt(percentile(total, 0.5))} ms, p95 ${fmt(percentile(total, 0.95))} ms over the ${total.length} of ${arrivals.length} events of one recording that changed what the HUD shows  (budget p95 16 ms; of it to the probe's listener, called after the page's own, which now renders, p50 ${fmt(percentile(delivery, 0.5))} ms, p95 ${fmt(percentile(delivery, 0.95))} ms; ${load()})`);
    console.log(`  counted as first taken, every event with a new payload to the next DOM change: p50 ${fmt(percentile(byPayload, 0.5))} ms, p95 ${fmt(percentile(byPayload, 0.95))} ms over ${byPayload.length}`);
  } finally {
    await w.dispose();
  }
}

// The main page's answer to a person at it, timed in the page (performance.now()). A key typed
// into a text field: its keydown reaching the page (a listener ahead of the page's own), the
// new text in the DOM (the field's value attribute, which React keeps in step with a
// controlled field, seen by a MutationObserver). A switch of view: the nav item's click
// reaching the page, the view's content in the DOM (its nav item marked current and the view
// mounted without its loading placeholder). Each then to the next frame's start and to that
// frame rendered.
const RESPOND_PROBE = `
  const p = { origin: performance.timeOrigin, keys: [], switches: [] };
  window.__respond = p;
  // The next frame's start (its requestAnimationFrame callback), and that frame done: a message
  // posted from the callback is handled once the frame's style, layout and paint have run, and
  // any task queued before it.
  const frame = (rec) => requestAnimationFrame(() => {
    rec.frame = performance.now();
    const c = new MessageChannel();
    c.port1.onmessage = () => { rec.rendered = performance.now(); c.port1.close(); };
    c.port2.postMessage(0);
  });
  const name = (nav) => nav.querySelector('.nav-label').textContent;
  let key = null;
  let sw = null;
  document.addEventListener('keydown', () => {
    key = { down: performance.now(), dom: null, frame: null, rendered: null, value: null };
    p.keys.push(key);
  }, true);
  document.addEventListener('click', (e) => {
    const nav = e.target.closest && e.target.closest('.nav-item');
    if (!nav) return;
    sw = { click: performance.now(), label: name(nav), dom: null, frame: null, rendered: null };
    p.switches.push(sw);
  }, true);
  new MutationObserver((records) => {
    const t = performance.now();
    if (key && key.dom === null) {
      const f = document.activeElement;
      if (f instanceof HTMLInputElement && f.getAttribute('value') === f.value &&
          records.some((r) => r.target === f && r.attributeName === 'value')) {
        key.dom = t;
        key.value = f.value;
        frame(key);
      }
    }
    if (sw && sw.dom === null) {
      const active = document.querySelector('.nav-item.active');
      const view = document.querySelector('.view');
      if (active && name(active) === sw.label && view && view.firstElementChild &&
          !view.querySelector('.view-placeholder')) {
        sw.dom = t;
        frame(sw);
      }
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  return true;`;

async function respondFigure(variant) {
  const w = await World.create('bench-respond', { settings });
  Object.assign(w.env, variant.env);
  try {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    await eventually(async () => s.execute('return !!document.querySelector("[data-testid=hero-status]")'), 'the overview');
    await s.execute(RESPOND_PROBE);
    const wall = () => performance.timeOrigin + performance.now();
    const probe = () => s.execute('return window.__respond');
    // The standard mode's views in the sidebar's order: overview, voice macros, settings.
    const nav = await s.findAll('.nav-item');
    if (nav.length !== 3) throw new Error(`the sidebar has ${nav.length} views`);
    const switchSent = [];
    for (let i = 1; i <= viewSwitches; ++i) {
      switchSent.push(wall());
      await s.click(nav[i % 3]);
      await sleep(150);
      await eventually(async () => (await probe()).switches[i - 1]?.rendered, `view switch ${i}`);
    }
    // A new voice macro's editor, its name field focused.
    if ((await probe()).switches.at(-1).label !== '概览') throw new Error('the switches did not end on the overview');
    await s.click(nav[1]);
    await s.click(await eventually(() => s.find('.macros-header-actions button[aria-expanded]'), 'the new-macro button'));
    await s.click(await eventually(() => s.find('.type-bar button'), 'the macro kinds'));
    const field = await eventually(() => s.find('.macro-editor input'), 'the macro editor');
    await s.click(field);
    const initial = await s.execute('return document.activeElement.value');
    const keySent = [];
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    let text = '';
    for (let i = 0; i < keysTyped; ++i) {
      const value = letters[i % letters.length];
      text += value;
      keySent.push(wall());
      await s.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard',
        actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] }] });
      await sleep(100);
    }
    await eventually(async () => (await probe()).keys.length === keysTyped && (await probe()).keys.at(-1).rendered,
      'the last key rendered');
    const { origin, keys, switches } = await probe();
    if (keys.some((k, i) => k.value !== initial + text.slice(0, i + 1))) {
      throw new Error(`the field's DOM did not follow the keys: ${JSON.stringify(keys.map((k) => k.value))}`);
    }
    const measured = switches.slice(0, viewSwitches);
    // The macro view's first visit fetches its chunk; counted apart from the switches after it.
    const firstMacros = measured[0];
    const later = measured.slice(1);
    const jit = variant.env.JSC_useJIT ? `; JSC_useJIT=${variant.env.JSC_useJIT} in ${webProcessesWith(w.clientPid, 'JSC_useJIT', variant.env.JSC_useJIT)} web processes` : '';
    console.log(`[${variant.label}] typing in the macro editor's name field: key to the text in the DOM ${p50p95(keys.map((k) => k.dom - k.down))}, ` +
      `to the next frame's start ${p50p95(keys.map((k) => k.frame - k.down))}, to that frame rendered ${p50p95(keys.map((k) => k.rendered - k.down))} over ${keys.length} keys  ` +
      `(the driver's key sent to that frame rendered ${p50p95(keys.map((k, i) => origin + k.rendered - keySent[i]))}${jit}; ${load()})`);
    console.log(`[${variant.label}] switching views: click to the view's content in the DOM ${p50p95(later.map((x) => x.dom - x.click))}, ` +
      `to the next frame's start ${p50p95(later.map((x) => x.frame - x.click))}, to that frame rendered ${p50p95(later.map((x) => x.rendered - x.click))} ` +
      `over ${later.length} switches between overview, voice macros and settings  ` +
      `(the driver's click sent to that frame rendered ${p50p95(later.map((x, i) => origin + x.rendered - switchSent[i + 1]))}; ` +
      `the first visit to voice macros, its chunk fetched: ${fmt(firstMacros.rendered - firstMacros.click)} ms to its frame rendered; ${load()})`);
    const byView = [...new Set(later.map((x) => x.label))].map((view) => {
      const to = later.filter((x) => x.label === view);
      return `to ${view} ${p50p95(to.map((x) => x.rendered - x.click))} over ${to.length}`;
    });
    console.log(`  click to the next frame rendered, by view: ${byView.join('; ')}`);
  } finally {
    await w.dispose();
  }
}

// The bare WebKitGTK program with one or two windows on the world's display, idle like the
// client: all windows hidden, or the first one shown; measured while the client is not running,
// as its shared pages would otherwise be split between the two.
async function referenceMemory(w, windows, shown) {
  const name = `reference-${windows}${shown ? '-shown' : ''}`;
  const ref = w.spawn(name, tool('bench/bench_webkit_reference'), [`--windows=${windows}`, ...(shown ? ['--shown'] : [])]);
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
async function references(w) {
  return {
    hidden: { one: await referenceMemory(w, 1, false), two: await referenceMemory(w, 2, false) },
    shown: { one: await referenceMemory(w, 1, true), two: await referenceMemory(w, 2, true) },
  };
}
const referenceText = ({ one, two }) =>
  `two windows PSS ${fmt(two.pss)} MB, RSS ${fmt(two.rss)} MB; one window PSS ${fmt(one.pss)} MB, RSS ${fmt(one.rss)} MB`;

// END to text in the engine alone, with a recognizer that answers at once and the keyboard
// double: bench_engine_utterance's latency benchmark, its own p50/p95.
async function engineAlone() {
  const out = await new Promise((resolveRun, reject) => {
    execFile(tool('bench/bench_engine_utterance'), ['--benchmark_filter=BM_EndToKeyboard'],
      { timeout: 300000, encoding: 'utf8' }, (err, stdout, stderr) => (err ? reject(new Error(`${err.message} ${stderr}`)) : resolveRun(stdout)));
  });
  const m = out.match(/END to keyboard: p50 ([\d.]+) ms, p95 ([\d.]+) ms over (\d+)/);
  if (!m) throw new Error(`bench_engine_utterance: no latency line in ${out}`);
  return { p50: Number(m[1]), text: `p50 ${m[1]} ms, p95 ${m[2]} ms over ${m[3]} (at ${load()})` };
}

// When the simulated mouse notified END, in wall-clock ms: its `hold` reply carries it as
// "end_us=<microseconds>".
function endNotified(reply) {
  const m = reply.match(/ end_us=(\d+)/);
  if (!m) throw new Error(`the simulated mouse's reply gives no END time: ${reply}`);
  return Number(m[1]) / 1000;
}

// One client in `w`: END to text (unless left out), then memory and idle CPU with its windows
// hidden and with the main window shown (the HUD hidden, as it is between recordings).
async function clientFigures(w, label, { refs, engine, endToText = true }) {
  const client = w.startClient();
  const pid = client.pid;
  const all = () => [pid, ...descendants(pid)].filter(alive);
  const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
  await w.mouseReady();
  const jit = w.env.JSC_useJIT ? `; JSC_useJIT=${w.env.JSC_useJIT} in ${webProcessesWith(pid, 'JSC_useJIT', w.env.JSC_useJIT)} web processes` : '';

  if (endToText) {
    // One utterance after another: to the arrival of the text's last key in the focus window
    // (its own record of each key event), and, as the figure was first taken, to when polling
    // the typed file every 25 ms first saw the whole text.
    const wav = await w.speech('bench', 'one two three');
    const byKeys = [];
    const byPolling = [];
    for (let i = 0; i < utterances; ++i) {
      const text = `第${i}句`;
      w.recognizerSays(text);
      const before = w.typed();
      const keysBefore = w.keyTimes().length;
      const reply = await w.mouse(`hold sw1 ${wav}`);
      if (!/^ok/.test(reply)) throw new Error(reply);
      // The mouse's own moment of END (wall clock, like the focus window's key times): the
      // reply itself may come after the text was typed.
      const endWall = endNotified(reply);
      const end = endWall - performance.timeOrigin;
      await eventually(() => w.typed() === before + text, `utterance ${i}`);
      byPolling.push(performance.now() - end);
      const keys = w.keyTimes().slice(keysBefore);
      if (keys.map((k) => k.text).join('') !== text) {
        throw new Error(`utterance ${i}: the focus window's key records give "${keys.map((k) => k.text).join('')}"`);
      }
      byKeys.push(keys[keys.length - 1].at - endWall);
      await sleep(300);
    }
    const below = engine.p50 !== undefined && percentile(byKeys, 0.5) < engine.p50
      ? `; BELOW the engine alone's p50 ${fmt(engine.p50)} ms, which through the client it cannot be: check the timing` : '';
    console.log(`[${label}] END to text through the client: ${p50p95(byKeys)} over ${utterances}, timed from the mouse's END to the focus window's key events  ` +
      `(budget p95 15 ms, never below the engine alone; the engine alone, bench_engine_utterance run first in this invocation: ${engine.text}${below}${jit}; ${load()})`);
    console.log(`  the same utterances timed by polling the typed file every 25 ms: ${p50p95(byPolling)}`);
  }

  // The display server is not the client's, but it draws what the client repaints.
  const xvfb = w.children.find((c) => c.name === 'xvfb').pid;
  const idle = async (how) => {
    const x0 = cpuSeconds([xvfb]);
    const c0 = cpuSeconds(all());
    const t0 = performance.now();
    await sleep(idleSeconds * 1000);
    if (!alive(pid)) throw new Error(`the client ended while idle: ${client.output.slice(-3000)}`);
    const c1 = cpuSeconds(all());
    const x1 = cpuSeconds([xvfb]);
    const cpu = cpuUsed(c0, c1);
    const wall = (performance.now() - t0) / 1000;
    // Where it went, by program.
    const byProgram = new Map();
    for (const [p, t] of c1) {
      const name = p === pid ? 'kestovane_client' : exeName(p) || String(p);
      byProgram.set(name, (byProgram.get(name) ?? 0) + t - (c0.get(p) ?? 0));
    }
    const shares = [...byProgram].filter(([, t]) => t > 0).sort((a, b) => b[1] - a[1])
      .map(([name, t]) => `${name} ${(100 * t / wall).toFixed(3)} %`).join(', ');
    console.log(`[${label}] idle CPU ${how}: ${(100 * cpu / wall).toFixed(3)} % of one core over ${fmt(wall)} s  ` +
      `(budget 0.5 %; ${shares || 'no process had a tick'}; the display server beside it ${(100 * cpuUsed(x0, x1) / wall).toFixed(3)} %; ${load()})`);
  };

  // Windows hidden, everything settled; read again after the idle seconds, by which time the
  // web processes' own timers (collection, caches) have had their turn.
  const settled = async (how, reference) => {
    await sleep(5000);
    const early = memoryMb(all());
    await idle(how);
    const late = memoryMb(all());
    console.log(`[${label}] memory idle ${how} (client, ${all().length - 1} child processes): PSS ${fmt(early.pss)} MB, RSS ${fmt(early.rss)} MB ` +
      `5 s after; PSS ${fmt(late.pss)} MB, RSS ${fmt(late.rss)} MB after the ${idleSeconds} idle seconds  (${reference}${jit}; ${load()})`);
  };
  await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
  await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
  await settled('hidden', `budget PSS ${fmt(1.25 * refs.hidden.two.pss)} MB, 1.25 × the bare WebKitGTK program with two windows hidden: ` +
    referenceText(refs.hidden));

  await (await Tray.find(w)).click('打开 Kestovane 控制面板');
  await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window to show');
  await settled('shown, the main window on screen', `the bare WebKitGTK program with its first window shown: ${referenceText(refs.shown)}`);
}

async function processFigures() {
  const engine = await engineAlone();
  let refs;
  for (const v of jitVariants) {
    const w = await World.create('bench-client', { settings });
    try {
      // The references once, on the first client's display before it starts.
      refs ??= await references(w);
      Object.assign(w.env, v.env);
      await clientFigures(w, v.label, { refs, engine });
    } finally {
      await w.dispose();
    }
  }
  // Debug mode, as the settings file has it: its overview draws the mouse stage.
  const w = await World.create('bench-client-debug', { settings: { ...settings, debug_mode: true } });
  try {
    refs ??= await references(w);
    await clientFigures(w, 'debug mode, JIT on', { refs, endToText: false });
  } finally {
    await w.dispose();
  }
}

// What the page holds in pictures and canvases: each image's chosen copy at its own pixels
// against the device pixels it is shown with, and each canvas in the document at its size.
const PAGE_PIXELS = `
const done = arguments[arguments.length - 1];
Promise.all([...document.images].map(async (i) => {
  const copy = new Image();
  copy.src = i.currentSrc;
  try { await copy.decode(); } catch { /* not loaded */ }
  const r = i.getBoundingClientRect();
  return { name: i.className || 'img', pixels: [copy.naturalWidth, copy.naturalHeight],
           shown: [Math.round(r.width * devicePixelRatio), Math.round(r.height * devicePixelRatio)] };
})).then((images) => done({
  images,
  canvases: [...document.querySelectorAll('canvas')].map((c) => ({ name: c.className || 'canvas', pixels: [c.width, c.height] })),
}));`;
const megabytes = (px) => (4 * px[0] * px[1]) / 1e6;

async function pagesFigure() {
  const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  for (const mode of ['standard', 'debug']) {
    const w = await World.create(`bench-pages-${mode}`, { settings: { ...settings, debug_mode: mode === 'debug' } });
    // Each page in a web process of its own, so that each process's growth is its page's.
    w.env.KESTOVANE_WEB_PROCESS_PER_WINDOW = '1';
    try {
      const s = await w.startClientUnderDriver();
      const webProcesses = () => descendants(w.clientPid).filter((p) => alive(p) && exeName(p) === 'WebKitWebProcess');
      await eventually(() => webProcesses().length >= 2, 'both web processes');
      const pss = () => new Map(webProcesses().map((p) => [p, memoryMb([p]).pss]));
      // Under the driver the main view starts blank; the HUD's page is loaded at start.
      await sleep(5000);
      const blank = pss();
      await s.url('kestovane://app/index.html');
      await eventually(async () => s.execute('return !!document.querySelector(".sidebar .nav-item, .sidebar nav")'),
        'the overview', 30000);
      await sleep(5000);
      const shown = pss();
      const held = await s.executeAsync(PAGE_PIXELS);
      // The main page's process is the one that grew with it.
      const [mainPid] = [...shown.keys()].sort((a, b) => (shown.get(b) - blank.get(b)) - (shown.get(a) - blank.get(a)));
      const [hudPid] = [...shown.keys()].filter((p) => p !== mainPid);
      const [main] = await visibleWindows(w, MAIN_TITLE);
      await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
      await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
      await sleep(5000);
      const hidden = pss();
      const heldHidden = await s.executeAsync(PAGE_PIXELS);
      // A process cannot be read on a blank page again once it has held a page (what the page
      // held is not all given back at once): the HUD's process is read against the main's on its
      // blank start, the two alike but for their pages.
      console.log(`pages, ${mode} mode (load ${load()}): main page ${fmt(shown.get(mainPid) - blank.get(mainPid))} MB PSS over a blank page ` +
        `(process ${fmt(blank.get(mainPid))} → ${fmt(shown.get(mainPid))} MB shown, ${fmt(hidden.get(mainPid))} MB hidden); ` +
        `HUD page ${fmt(hidden.get(hudPid) - blank.get(mainPid))} MB over a blank page (process ${fmt(hidden.get(hudPid))} MB)`);
      for (const i of held.images) {
        console.log(`  image ${i.name}: decoded ${i.pixels.join(' × ')} (${fmt(megabytes(i.pixels))} MB), shown at ${i.shown.join(' × ')} device pixels`);
      }
      held.canvases.forEach((c, i) => {
        const h = heldHidden.canvases[i]?.pixels ?? [0, 0];
        console.log(`  canvas ${c.name}: ${c.pixels.join(' × ')} (${fmt(megabytes(c.pixels))} MB, and as much in its off-screen background layer) shown; ` +
          `${h.join(' × ')} hidden`);
      });
    } finally {
      await w.dispose();
    }
  }
}

async function dictationCpuFigure() {
  const w = await World.create('bench-dictation-cpu', { settings });
  // A web process per window, so that the main page's share is seen apart from the HUD's.
  w.env.KESTOVANE_WEB_PROCESS_PER_WINDOW = '1';
  try {
    const client = w.startClient();
    const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
    await w.mouseReady();
    const wav = await w.speech('long', 'one two three four five six seven eight nine ten, and once more from the top, slowly');
    await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
    await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
    // Listed at each reading: a web process that starts meanwhile (a page loaded on demand)
    // counts whole.
    const webProcesses = () => descendants(client.pid).filter((p) => alive(p) && exeName(p) === 'WebKitWebProcess');
    const shareOf = (a, b, seconds) => [...b].map(([p, c]) => (100 * (c - (a.get(p) ?? 0))) / seconds);
    // The pages finish their start (scripts compiled, chunks fetched) in the seconds after the
    // windows are up: the idle reference waits until two seconds in a row were quiet (under
    // 2 % together), at most 30 s.
    const settleStart = performance.now();
    for (let quiet = 0; quiet < 2 && performance.now() - settleStart < 30000;) {
      const s0 = cpuSeconds(webProcesses());
      const t = performance.now();
      await sleep(1000);
      const share = shareOf(s0, cpuSeconds(webProcesses()), (performance.now() - t) / 1000).reduce((a, b) => a + b, 0);
      quiet = share < 2 ? quiet + 1 : 0;
    }
    const settledAfter = (performance.now() - settleStart) / 1000;
    // The web processes idle, over the 2 s before the recording: the reference.
    const i0 = cpuSeconds(webProcesses());
    const idleStart = performance.now();
    await sleep(2000);
    const idleWall = (performance.now() - idleStart) / 1000;
    const idleShares = shareOf(i0, cpuSeconds(webProcesses()), idleWall).sort((a, b) => b - a);
    const idle = idleShares.reduce((a, b) => a + b, 0);
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    const c0 = cpuSeconds(webProcesses());
    const t0 = performance.now();
    w.recognizerSays('好');
    const reply = await w.mouse(`hold sw1 ${wav}`);
    if (!/^ok/.test(reply)) throw new Error(reply);
    const wall = (performance.now() - t0) / 1000;
    const c1 = cpuSeconds(webProcesses());
    const shares = shareOf(c0, c1, wall).sort((a, b) => b - a);
    const total = shares.reduce((a, b) => a + b, 0);
    console.log(`CPU while dictating, main window hidden (load ${load}): web processes ${total.toFixed(1)} % of one core ` +
      `(${shares.map((x) => `${x.toFixed(1)} %`).join(', ')}) over ${fmt(wall)} s of recording  (budget 5 %; idle just before, ` +
      `the web processes: ${idle.toFixed(1)} % (${idleShares.map((x) => `${x.toFixed(1)} %`).join(', ')}), settled ${fmt(settledAfter)} s after the hiding)`);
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
if (!only || only === 'respond') for (const v of jitVariants) await respondFigure(v);
if (!only || only === 'process') await processFigures();
if (!only || only === 'pages') await pagesFigure();
if (!only || only === 'dictation_cpu') await dictationCpuFigure();
if (!only || only === 'process') await sharingFigure();
if (only === 'soak') await soakFigure(Number(args.soak_minutes ?? 60));
