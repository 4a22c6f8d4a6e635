// Page responsiveness: a key typed into the macro editor, and a switch of view, to the DOM and
// to the next frame, with the JIT on and with JSC_useJIT=0.
import { World, eventually, sleep } from '../../e2e/lib/world.mjs';
import { readFileSync } from 'node:fs';
import { args, settings, keysTyped, viewSwitches, fmt, load, p50p95, webProcessesWith } from './common.mjs';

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

export async function respondFigure(variant) {
  const w = await World.create('bench-respond', { settings });
  Object.assign(w.env, variant.env);
  try {
    const s = await w.startClientUnderDriver();
    await s.url('kestovane://app/index.html');
    await eventually(async () => s.execute('return !!document.querySelector("[data-testid=hero-status]")'), 'the overview');
    // A style sheet laid over the pages' (--css=<file>), to find what a frame costs.
    if (args.css) {
      await s.execute('const e = document.createElement("style"); e.textContent = arguments[0]; document.head.append(e); return true;',
        [readFileSync(args.css, 'utf8')]);
    }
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
      `(budget: to that frame rendered p95 33 ms, two frames; the driver's key sent to that frame rendered ${p50p95(keys.map((k, i) => origin + k.rendered - keySent[i]))}${jit}; ${load()})`);
    console.log(`[${variant.label}] switching views: click to the view's content in the DOM ${p50p95(later.map((x) => x.dom - x.click))}, ` +
      `to the next frame's start ${p50p95(later.map((x) => x.frame - x.click))}, to that frame rendered ${p50p95(later.map((x) => x.rendered - x.click))} ` +
      `over ${later.length} switches between overview, voice macros and settings  ` +
      `(budget: to that frame rendered p95 100 ms; the driver's click sent to that frame rendered ${p50p95(later.map((x, i) => origin + x.rendered - switchSent[i + 1]))}; ` +
      `the first visit to voice macros, its chunk fetched: ${fmt(firstMacros.rendered - firstMacros.click)} ms to its frame rendered; ${load()})`);
    const byView = [...new Set(later.map((x) => x.label))].map((view) => {
      const to = later.filter((x) => x.label === view);
      return `to ${view} ${p50p95(to.map((x) => x.rendered - x.click))} over ${to.length} (DOM ${p50p95(to.map((x) => x.dom - x.click))}, frame start ${p50p95(to.map((x) => x.frame - x.click))})`;
    });
    console.log(`  click to the next frame rendered, by view: ${byView.join('; ')}`);
  } finally {
    await w.dispose();
  }
}

