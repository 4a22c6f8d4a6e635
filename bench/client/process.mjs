// The figures of one running client: END to text (timed by the focus window's key events,
// beside the engine alone), memory of the whole process tree and its idle CPU, hidden and
// shown, beside the bare WebKitGTK program; and the pages in one shared web process against
// one each.
import { readFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { World, eventually, descendants, alive, exeName, tool, run, sleep } from '../../e2e/lib/world.mjs';
import { visibleWindows } from '../../e2e/lib/x11.mjs';
import { Tray } from '../../e2e/lib/tray.mjs';
import {
  MAIN_TITLE, settings, utterances, idleSeconds, jitVariants, cpuSeconds, cpuUsed, memoryMb,
  memoryAdded, percentile, fmt, load, p50p95, webProcessesWith,
  args,
} from './common.mjs';

// The bare WebKitGTK program with one or two windows on the world's display, idle like the
// client: all windows hidden, or the first one shown; measured while the client is not running,
// as its shared pages would otherwise be split between the two.
async function referenceMemory(w, windows, shown) {
  const name = `reference-${windows}${shown ? '-shown' : ''}`;
  const ref = w.spawn(name, tool('bench/bench_webkit_reference'), [`--windows=${windows}`, ...(shown ? ['--shown'] : [])]);
  try {
    await eventually(() => ref.output.includes('ready'), `the reference program with ${windows} windows`);
    await sleep(5000);
    const pids = [ref.pid, ...descendants(ref.pid)].filter(alive);
    return { ...memoryMb(pids), ...memoryAdded(pids) };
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
  `two windows added ${fmt(two.added)} MB, PSS ${fmt(two.pss)} MB, RSS ${fmt(two.rss)} MB; ` +
  `one window added ${fmt(one.added)} MB, PSS ${fmt(one.pss)} MB, RSS ${fmt(one.rss)} MB`;
// What the client's tree adds to the system beside the reference's, as a ratio to its budget.
const addedText = (m, ref) =>
  `added ${fmt(m.added)} MB (private ${fmt(m.private)} MB, shared counted once ${fmt(m.shared)} MB) = ` +
  `${(m.added / ref.added).toFixed(2)} × the bare program's ${fmt(ref.added)} MB`;
// The client's tree in two: the client with WebKit's processes, which the bare WebKitGTK program
// is the measure of, and what else runs under it: the local recognizer's worker, a Python
// program that holds its speech model for idle_unload_secs (300 s) after its last request so the
// next dictation does not wait for the model to load. Here it holds the end-to-end tests' stub;
// with the real model it is hundreds of MB, whatever the pages do.
const isWebKit = (p) => /^WebKit/.test(exeName(p));
const readTree = (pid, pids) => {
  const pages = pids.filter((p) => p === pid || isWebKit(p));
  const rest = pids.filter((p) => !pages.includes(p));
  return {
    ...memoryMb(pages), ...memoryAdded(pages),
    tree: { ...memoryMb(pids), ...memoryAdded(pids) },
    rest: { ...memoryAdded(rest), names: [...new Set(rest.map((p) => exeName(p) || String(p)))] },
  };
};
const restText = (m, ref) => (m.rest.names.length === 0 ? 'nothing else runs under the client' :
  `beside them ${m.rest.names.join(', ')} (the local recognizer's worker, its model kept for idle_unload_secs) ` +
  `added ${fmt(m.rest.added)} MB; the whole tree ${fmt(m.tree.added)} MB = ${(m.tree.added / ref.added).toFixed(2)} ×, ` +
  `PSS ${fmt(m.tree.pss)} MB`);
// The files whose pages weigh most in the tree (private and shared once).
const topText = (m) => m.top.map((f) => `${f.path.replace(/^.*\//, '')} ${fmt(f.mb)}`).join(', ') +
  `; by program (shared pages with the first to map them): ${m.programs.map((p) => `${p.name} ${fmt(p.mb)}`).join(', ')}`;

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
      const asked = Date.now();
      const reply = await w.mouse(`hold sw1 ${wav}`);
      const answered = Date.now();
      if (!/^ok/.test(reply)) throw new Error(reply);
      // The mouse's own moment of END (wall clock, like the focus window's key times): the
      // reply itself may come after the text was typed.
      const endWall = endNotified(reply);
      // Both stamps are the wall clock (CLOCK_REALTIME, as Date.now() here): END lies between
      // the command and its reply, and no key of the text comes before it. A stamp on another
      // clock (the monotonic one counts from boot) fails this by years.
      if (endWall < asked - 1 || endWall > answered + 1) {
        throw new Error(`utterance ${i}: END at ${endWall} ms is not between the command (${asked}) and its reply (${answered}): ` +
          'the mouse does not stamp END on the wall clock');
      }
      const end = endWall - performance.timeOrigin;
      await eventually(() => w.typed() === before + text, `utterance ${i}`);
      byPolling.push(performance.now() - end);
      const keys = w.keyTimes().slice(keysBefore);
      if (keys.map((k) => k.text).join('') !== text) {
        throw new Error(`utterance ${i}: the focus window's key records give "${keys.map((k) => k.text).join('')}"`);
      }
      if (keys[0].at < endWall) {
        throw new Error(`utterance ${i}: the first key (${keys[0].at} ms) came before END (${endWall} ms): the clocks differ`);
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
  const reading = () => readTree(pid, all());
  const settled = async (how, reference, ref) => {
    await sleep(5000);
    const early = reading();
    await idle(how);
    const late = reading();
    console.log(`[${label}] memory idle ${how}, the client and WebKit's processes: ` +
      `5 s after: ${addedText(early, ref)}, PSS ${fmt(early.pss)} MB, RSS ${fmt(early.rss)} MB; ` +
      `after the ${idleSeconds} idle seconds: ${addedText(late, ref)}, PSS ${fmt(late.pss)} MB, RSS ${fmt(late.rss)} MB  (${reference}${jit}; ${load()})`);
    console.log(`  ${restText(late, ref)}`);
    console.log(`  the heaviest files after the idle seconds, MB: ${topText(late.tree)}`);
  };
  await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
  await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
  await settled('hidden', `budget added ${fmt(1.25 * refs.hidden.two.added)} MB, 1.25 × the bare WebKitGTK program with two windows hidden: ` +
    referenceText(refs.hidden), refs.hidden.two);

  await (await Tray.find(w)).click('打开 Kestovane 控制面板');
  await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window to show');
  await settled('shown, the main window on screen', `the bare WebKitGTK program with its first window shown: ${referenceText(refs.shown)}`,
    refs.shown.two);
}

// The memory figure alone, `runs` times, each run in a fresh world with its own reference
// measured first: the client started, its main window hidden, read 5 s and `idleSeconds`
// after; then the spread of the runs.
export async function memoryFigure(runs) {
  const seen = [];
  for (let r = 0; r < runs; ++r) {
    const w = await World.create('bench-memory', { settings });
    try {
      const ref = await referenceMemory(w, 2, false);
      const client = w.startClient();
      const pid = client.pid;
      const all = () => [pid, ...descendants(pid)].filter(alive);
      const main = await eventually(async () => (await visibleWindows(w, MAIN_TITLE))[0], 'the main window');
      await w.mouseReady();
      await run(tool('kestovane-platform/kestovane_close_window'), [main], w.env);
      await eventually(async () => (await visibleWindows(w, MAIN_TITLE)).length === 0, 'the main window to hide');
      await sleep(5000);
      const early = readTree(pid, all());
      await sleep(Math.max(0, idleSeconds - 5) * 1000);
      const late = readTree(pid, all());
      const at = load();
      console.log(`[run ${r + 1} of ${runs}] memory idle hidden, the client and WebKit's processes: 5 s after: ${addedText(early, ref)}, PSS ${fmt(early.pss)} MB; ` +
        `${idleSeconds} s after: ${addedText(late, ref)}, PSS ${fmt(late.pss)} MB = ${(late.pss / ref.pss).toFixed(2)} × the bare program's ${fmt(ref.pss)} MB  ` +
        `(budget: added ≤ ${fmt(1.25 * ref.added)} MB, 1.25 × the bare WebKitGTK program with two windows hidden; ${at})`);
      console.log(`  ${restText(late, ref)}`);
      console.log(`  the heaviest files ${idleSeconds} s after hiding, MB: ${topText(late.tree)}`);
      console.log(`  the bare program's heaviest files, MB: ${topText(ref)}`);
      // Each program's own heaviest files, to find what one maps that it need not.
      if (args.detail) {
        for (const p of all()) {
          const m = memoryAdded([p]);
          console.log(`  ${exeName(p) || p} alone: added ${fmt(m.added)} MB (private ${fmt(m.private)} MB): ` +
            m.top.map((f) => `${f.path.replace(/^.*\//, '')} ${fmt(f.mb)}`).join(', '));
        }
      }
      seen.push({ added: late.added / ref.added, pss: late.pss / ref.pss, tree: late.tree.added / ref.added, at });
    } finally {
      await w.dispose();
    }
  }
  const spread = (xs) => `${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)} ×`;
  console.log(`memory idle hidden over ${runs} runs, ${idleSeconds} s after hiding, as a ratio to the bare program: ` +
    `the client and WebKit's processes added ${spread(seen.map((x) => x.added))}, PSS ${spread(seen.map((x) => x.pss))}; ` +
    `with the recognizer's worker ${spread(seen.map((x) => x.tree))}  (loads: ${seen.map((x) => x.at.replace('load ', '')).join('; ')})`);
}

export async function processFigures() {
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

// The client's memory idle hidden with its windows' pages in one shared web process and, with
// KESTOVANE_WEB_PROCESS_PER_WINDOW=1, in one each: the variants one after another in the same
// world, each after one utterance (the HUD painted once, the recognizer loaded), `rounds` times.
export async function sharingFigure(rounds = 2) {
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
