// The web processes one by one: each page's own memory against a blank page, and their CPU
// while dictating with the main window hidden.
import { readFileSync } from 'node:fs';
import { World, eventually, descendants, alive, exeName, tool, run, sleep } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { MAIN_TITLE, settings, cpuSeconds, memoryMb, fmt } from './common.mjs';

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

export async function pagesFigure() {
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

export async function dictationCpuFigure() {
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

