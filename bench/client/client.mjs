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
//   - the memory figure alone, --runs times (3), with the spread of the runs: --only=memory;
//   dbus-run-session -- node bench/client/client.mjs [--build=build/release]
//     [--only=start|paint|hud|respond|process|pages|dictation_cpu|memory] [--runs=3] [--jit=both|on|off] [--utterances=20]
//     [--idle_seconds=60] [--keys=50] [--switches=42]
// Each group lives in a module of its own beside this one; common.mjs holds the options and
// the readings they share.
import { existsSync } from 'node:fs';
import { args, only, jitVariants } from './common.mjs';
import { startFigure, paintFigure } from './start.mjs';
import { hudFigure } from './hud.mjs';
import { respondFigure } from './respond.mjs';
import { processFigures, sharingFigure, memoryFigure } from './process.mjs';
import { pagesFigure, dictationCpuFigure } from './pages.mjs';
import { soakFigure } from './soak.mjs';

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
if (only === 'memory') await memoryFigure(Number(args.runs ?? 3));
if (only === 'soak') await soakFigure(Number(args.soak_minutes ?? 60));
