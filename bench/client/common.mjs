// What every group of the client benchmark shares: its options, the windows' titles and the
// stored settings, and the readings of the process tree (CPU, memory, load, log times).
import { readFileSync } from 'node:fs';
import { descendants, exeName } from '../../e2e/lib/world.mjs';

export const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = a.match(/^--([^=]+)=(.*)$/);
  if (!m) throw new Error(`unknown argument ${a}`);
  return [m[1], m[2]];
}));
if (args.build) process.env.KESTOVANE_E2E_BUILD = args.build;
export const only = args.only; // start | paint | hud | respond | process | pages | dictation_cpu | memory | soak
export const utterances = Number(args.utterances ?? 20);
export const idleSeconds = Number(args.idle_seconds ?? 60);
export const keysTyped = Number(args.keys ?? 50);
export const viewSwitches = Number(args.switches ?? 42);
// The JavaScript engine's JIT as shipped, and turned off in the client's environment (which its
// web processes inherit): the memory, END to text and page-responsiveness figures run under both.
if (!['both', 'on', 'off'].includes(args.jit ?? 'both')) throw new Error(`--jit=${args.jit}: both, on or off`);
export const jitVariants = [
  { label: 'JIT on', env: {} },
  { label: 'JSC_useJIT=0', env: { JSC_useJIT: '0' } },
].filter((v) => (args.jit ?? 'both') === 'both' || (args.jit === 'off') === ('JSC_useJIT' in v.env));
export const MAIN_TITLE = 'Kestovane 智能语音鼠标';
export const HUD_TITLE = 'Kestovane Voice HUD';
export const settings = { injection_mode: 'native_ime' };

const ticks = 100; // USER_HZ on Linux
// CPU seconds of each process, by process id.
export function cpuSeconds(pids) {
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
export function cpuUsed(before, after) {
  let sum = 0;
  for (const [p, t] of after) sum += t - (before.get(p) ?? 0);
  return sum;
}
export function memoryMb(pids) {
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
// The memory a group of processes adds to the system, from /proc/<pid>/smaps: each process's
// private pages (mapped by it alone), and its pages shared with any other process counted once
// across the group, whatever else maps them. A mapping of a file is one segment of it (device,
// inode, offset, length); the same segment in several of the group's processes counts with its
// largest reading, as the libraries' pages are the same ones in each. PSS splits a shared page
// among every process on the machine that maps it, so it falls as other programs map the same
// libraries; this does not. Shared anonymous pages (no file to name them) count in each
// process. Also returns the largest files' share, for finding what a process maps that it
// should not.
export function memoryAdded(pids) {
  let priv = 0;
  let sharedAnon = 0;
  const segments = new Map(); // segment -> { kb, path }
  const byFile = new Map(); // path -> private kB
  const byProgram = new Map(); // program -> private kB, and the shared pages it was first to map
  for (const p of pids) {
    const program = exeName(p) || String(p);
    let text;
    try {
      text = readFileSync(`/proc/${p}/smaps`, 'utf8');
    } catch {
      continue; // gone
    }
    let seg = null;
    const close = () => {
      if (!seg) return;
      priv += seg.priv;
      byProgram.set(program, (byProgram.get(program) ?? 0) + seg.priv);
      if (seg.path) byFile.set(seg.path, (byFile.get(seg.path) ?? 0) + seg.priv);
      if (seg.key) {
        const held = segments.get(seg.key);
        if (!held || held.kb < seg.shared) segments.set(seg.key, { kb: seg.shared, path: seg.path, program: held?.program ?? program });
      } else {
        sharedAnon += seg.shared;
        byProgram.set(program, (byProgram.get(program) ?? 0) + seg.shared);
      }
    };
    for (const line of text.split('\n')) {
      const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ ([0-9a-f]+) (\S+) (\d+)\s*(.*)$/);
      if (head) {
        close();
        const [, from, to, offset, dev, inode, path] = head;
        const length = parseInt(to, 16) - parseInt(from, 16);
        seg = {
          priv: 0, shared: 0, path: path || null,
          key: inode !== '0' ? `${dev} ${inode} ${offset} ${length}` : null,
        };
        continue;
      }
      const m = line.match(/^(Shared|Private)_(Clean|Dirty):\s+(\d+) kB/);
      if (m && seg) seg[m[1] === 'Private' ? 'priv' : 'shared'] += Number(m[3]);
    }
    close();
  }
  let shared = 0;
  for (const { kb, path, program } of segments.values()) {
    shared += kb;
    if (path) byFile.set(path, (byFile.get(path) ?? 0) + kb);
    byProgram.set(program, (byProgram.get(program) ?? 0) + kb);
  }
  const mb = (kb) => (kb * 1024) / 1e6;
  const top = [...byFile].sort((a, b) => b[1] - a[1]).slice(0, 12)
    .map(([path, kb]) => ({ path, mb: mb(kb) }));
  const programs = [...byProgram].sort((a, b) => b[1] - a[1]).map(([name, kb]) => ({ name, mb: mb(kb) }));
  return { added: mb(priv + shared + sharedAnon), private: mb(priv), shared: mb(shared + sharedAnon), top, programs };
}
export const percentile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
export const fmt = (x) => x.toFixed(1);
// The machine's load beside each figure: the 1, 5 and 15 minute averages.
export const load = () => `load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`;
export const p50p95 = (xs) => `p50 ${fmt(percentile(xs, 0.5))} ms, p95 ${fmt(percentile(xs, 0.95))} ms`;
// The web processes under `pid` whose environment has `name=value`, of all its web processes.
export function webProcessesWith(pid, name, value) {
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
export function logTime(stamp) {
  const m = stamp.match(/^(.*T\d\d:\d\d:\d\d)\.(\d{6})Z$/);
  return Date.parse(`${m[1]}Z`) + Number(m[2]) / 1000;
}
