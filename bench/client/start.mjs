// start: process start to the overview rendered, through WebKitWebDriver; start to both
// windows painted: the main window's page on screen (its pixels) and the HUD's page loaded in
// its hidden window; the HUD capsule on screen at its first show.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { World, eventually } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { MAIN_TITLE, HUD_TITLE, settings, fmt, load, logTime } from './common.mjs';

export async function startFigure() {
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
      `(budget 1500 ms on 2 cores at low load; of it the driver's session and the process start ${fmt(session)} ms; the DOM polled through the driver every 25 ms; ${load()})`);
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

// The start's stages as the client records them (debug records of its run, set-up and shell),
// each the first of its kind, in ms from `wall0`, in the order they came.
const STAGE_LOG = 'kestovane_client_lib::run=debug,kestovane_client_lib::setup=debug';
const STAGE_RECORD = /^(\S+Z) +\w+ (kestovane_client_lib::(?:run|setup)|kestovane_desktop::gtk): ([^\n(]*[^\n( ])/gm;
function startStages(output, wall0) {
  const seen = new Map();
  for (const m of output.matchAll(STAGE_RECORD)) {
    const what = m[3].replace(/^display: .*/, 'display open').replace(/^web views: .*/, 'renderer chosen');
    if (!seen.has(what)) seen.set(what, logTime(m[1]) - wall0);
  }
  return [...seen].sort((a, b) => a[1] - b[1]).map(([what, at]) => `${what} ${fmt(at)}`).join(', ');
}

export async function paintFigure() {
  const w = await World.create('bench-paint', { settings });
  // The default filter, the shell's record of the renderer it chose and of its pages.
  w.env.KESTOVANE_LOG = 'kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info,' +
    `kestovane_desktop::gtk=debug,${STAGE_LOG}`;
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
    console.log(`start to both windows painted: ${fmt(both)} ms  (budget 1500 ms on 2 cores at low load; the later of the main window's overview on screen, ` +
      `read from its pixels, ${fmt(main - t0)} ms (its final picture, unchanged for 1.5 s after; mapped at ${fmt(mapped - t0)} ms, ` +
      `its first picture not blank (the boot screen) at ${fmt(painted.first - t0)} ms; one reading ${fmt(painted.readMs)} ms), ` +
      `and the HUD's page loaded in its hidden window ${fmt(hudReady)} ms (the shell's record); renderer: ${renderer}; ${load()})`);
    console.log(`  the HUD is drawn only when shown: at its first show, the voice key pressed once the mouse was ready, the capsule was on screen ` +
      `${fmt(hud - hudMapped)} ms after its window was seen mapped, ${fmt(hud - pressed)} ms after the key (the page's first frames, the shell's record: ` +
      `${hudFrame} after the key; pixels polled with xwd)`);
    console.log(`  where the start went, the client's records in ms from its process start: ${startStages(client.output, wall0)}`);
  } finally {
    await w.dispose();
  }
}

