// HUD event to DOM, over the events that change what the HUD shows.
import { World, eventually, sleep, descendants, alive, run, tool } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { settings, percentile, fmt, load, cpuSeconds, cpuUsed, MAIN_TITLE } from './common.mjs';

// Waits until the client's process tree has been quiet (under 5 % of one core together) for
// two half-seconds in a row, at most 30 s; answers the seconds it took.
async function settled(pid) {
  const tree = () => [pid, ...descendants(pid)].filter(alive);
  const begun = performance.now();
  for (let quiet = 0; quiet < 2 && performance.now() - begun < 30000;) {
    const before = cpuSeconds(tree());
    const t = performance.now();
    await sleep(500);
    const share = cpuUsed(before, cpuSeconds(tree())) / ((performance.now() - t) / 1000);
    quiet = share < 0.05 ? quiet + 1 : 0;
  }
  return (performance.now() - begun) / 1000;
}

// The forwarder's record of each HUD event it sends; kestovane_client=info covers the forwarder's
// target too, so the longer directive that lets its debug records through comes on top.
const HUD_LOG = 'kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info,' +
  'kestovane_client_lib::forwarder=debug,kestovane_desktop::gtk=debug';
// The shell's record of a web process giving back its pages' memory (no window on screen).
const RELEASED = /web process released memory \(([^)]+)\): ([0-9.]+) MB of its own before, ([0-9.]+) MB after, in ([0-9.]+) ms/;
const HUD_SENT = /hud event sent at (\d+) us \(seconds ([^)]+)\)/g;
// What the HUD page shows, read at each DOM change, and the HUD events as the page's bridge
// hands them on. Run again, it starts the readings afresh.
const HUD_PROBE = `
  if (window.__hudProbe) {
    Object.assign(window.__hudProbe, { arrivals: [], changes: [], initial: window.__hudProbe.shown() });
    return true;
  }
  const now = () => performance.timeOrigin + performance.now();
  const shown = () => document.querySelector('.hud-stage')?.outerHTML ?? '';
  const probe = { arrivals: [], changes: [], initial: shown(), shown };
  window.__hudProbe = probe;
  new MutationObserver(() => probe.changes.push([now(), shown()])).observe(document.documentElement,
    { subtree: true, childList: true, attributes: true, characterData: true });
  window.__kestovane.listen('kestovane:hud',
    (h) => probe.arrivals.push([now(), h.seconds, JSON.stringify(h)]));
  return true;`;

// One recording through the simulated mouse, its HUD events timed from the forwarder's send
// (records after `logFrom` in the client's output) to the HUD page's DOM.
async function timeOneRecording(w, s, wav, logFrom) {
  await s.execute(HUD_PROBE);
  const typedBefore = w.typed();
  const reply = await w.mouse(`hold sw1 ${wav}`);
  if (!/^ok/.test(reply)) throw new Error(reply);
  await eventually(() => w.typed() === typedBefore + '好', 'the result');
  await sleep(2500); // the HUD's result and its hiding
  const { arrivals, changes, initial } = await s.execute('return { arrivals: window.__hudProbe.arrivals, ' +
    'changes: window.__hudProbe.changes, initial: window.__hudProbe.initial }');
  const sent = [...w.driver.output.slice(logFrom).matchAll(HUD_SENT)].map((m) => [Number(m[1]) / 1000, Number(m[2])]);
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
  return { total, delivery, byPayload, events: arrivals.length };
}

export async function hudFigure() {
  const w = await World.create('bench-hud', { settings });
  w.env.KESTOVANE_LOG = HUD_LOG;
  try {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    const wav = await w.speech('hud', 'one two three four five six seven eight nine ten, and once more from the top');
    w.recognizerSays('好');
    await w.mouseReady();
    await s.switchToPage('#/hud');
    // The start's own work (the pages' first renders, the local recognizer's warm-up) is
    // over before the user speaks: the figure is the HUD's while dictating.
    const settledAfter = await settled(w.clientPid);
    // The first recording shows the HUD window for the first time (its page's first render
    // shares the web process); the second is every later one.
    // The third comes after the main window was closed and the web process gave back what the
    // pages no longer used (compiled code among it): the HUD's scripts run afresh.
    for (const which of ['the first recording after the start', 'the next recording',
      'a recording after the pages released their memory']) {
      let released = '';
      if (which.startsWith('a recording after')) {
        const from = w.driver.output.length;
        const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
        await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
        const m = await eventually(() => w.driver.output.slice(from).match(RELEASED), 'the web process to release its memory');
        released = `; before it the web process gave back ${fmt(Number(m[2]) - Number(m[3]))} MB (${m[2]} → ${m[3]} MB of its own) in ${m[4]} ms (${m[1]})`;
      }
      const r = await timeOneRecording(w, s, wav, w.driver.output.length);
      console.log(`HUD event to DOM, ${which}: p50 ${fmt(percentile(r.total, 0.5))} ms, p95 ${fmt(percentile(r.total, 0.95))} ms over the ${r.total.length} of ${r.events} events that changed what the HUD shows  (budget p95 16 ms; of it to the probe's listener, called after the page's own, which now renders, p50 ${fmt(percentile(r.delivery, 0.5))} ms, p95 ${fmt(percentile(r.delivery, 0.95))} ms; the client settled ${fmt(settledAfter)} s after its start${released}; ${load()})`);
      console.log(`  counted as first taken, every event with a new payload to the next DOM change: p50 ${fmt(percentile(r.byPayload, 0.5))} ms, p95 ${fmt(percentile(r.byPayload, 0.95))} ms over ${r.byPayload.length}`);
    }
  } finally {
    await w.dispose();
  }
}
