// Mouse stage benchmark, run by hand after `npm run build` (npm run bench:stage): the main-thread
// time per animation frame of the debug overview while the stage's demo runs, against an empty
// animation loop (a blank page whose frame callback does nothing) measured in the same run.
// Per frame: the renderer's main-thread task time (CDP Performance.TaskDuration) divided by the
// frames drawn, and the time spent inside the frame callbacks themselves. Rounds alternate between
// the two pages, so drift on a shared machine hits both alike.
import { launchChromium, startPreview } from './preview.mjs';

const rounds = Number(process.env.ROUNDS ?? 6);
const seconds = Number(process.env.SECONDS ?? 4);
const blankPage = '<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body></body></html>';

const { server, base } = await startPreview(blankPage);

// Counts frames and the time inside every frame callback.
const instrument = () => {
  const raf = window.requestAnimationFrame.bind(window);
  window.__bench = { frames: 0, callbackMs: 0 };
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      const start = performance.now();
      try {
        cb(t);
      } finally {
        window.__bench.frames += 1;
        window.__bench.callbackMs += performance.now() - start;
      }
    });
};

const browser = await launchChromium();

async function measure(kind) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, colorScheme: 'dark' });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  if (kind === 'stage') {
    await page.goto(base + '/index.html');
    await page.getByRole('navigation', { name: '主导航' }).waitFor();
    await page.keyboard.press('Control+Shift+D');
    await page.getByRole('group', { name: '视觉触发模式' }).getByRole('button', { name: '演示' }).click();
  } else {
    await page.goto(base + '/blank.html');
    await page.evaluate(() => {
      const tick = () => requestAnimationFrame(tick);
      requestAnimationFrame(tick);
    });
  }
  await page.waitForTimeout(600);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const task = metrics.find((m) => m.name === 'TaskDuration').value * 1000;
    const b = await page.evaluate(() => ({ ...window.__bench }));
    return { task, ...b };
  };
  const a = await metric();
  await page.waitForTimeout(seconds * 1000);
  const b = await metric();
  await context.close();
  const frames = b.frames - a.frames;
  return { frames, fps: frames / seconds, taskPerFrame: (b.task - a.task) / frames, callbackPerFrame: (b.callbackMs - a.callbackMs) / frames };
}

const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const results = { empty: [], stage: [] };
for (let i = 0; i < rounds; i++) {
  results.empty.push(await measure('empty'));
  results.stage.push(await measure('stage'));
}

console.log(`Main-thread time per animation frame, ${rounds} rounds of ${seconds} s each (medians):`);
for (const kind of ['empty', 'stage']) {
  const r = results[kind];
  const label = kind === 'empty' ? 'empty animation loop' : 'mouse stage demo    ';
  console.log(
    `  ${label}  ${median(r.map((x) => x.fps)).toFixed(1)} fps  task ${median(r.map((x) => x.taskPerFrame)).toFixed(3)} ms/frame` +
      `  in frame callbacks ${median(r.map((x) => x.callbackPerFrame)).toFixed(3)} ms/frame`,
  );
}
const extra = median(results.stage.map((x) => x.taskPerFrame)) - median(results.empty.map((x) => x.taskPerFrame));
console.log(`  stage − empty: ${extra.toFixed(3)} ms of main-thread time per frame (${((extra / 16.667) * 100).toFixed(1)} % of a 60 Hz frame)`);

await browser.close();
server.close();
