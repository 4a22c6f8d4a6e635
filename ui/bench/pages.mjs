// Page benchmark, run by hand after `npm run build` (npm run bench):
//  1. the bytes the main window loads before its first render (raw and gzip -9 per file, as
//     stored in the executable if it were compressed), and
//  2. the time from navigation start to the overview's first render in Debian's chromium, against
//     a blank page served by the same server in the same run (the floor of navigation itself).
// Each load uses a fresh browser context, so nothing comes from the cache.
import { chromium } from '@playwright/test';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = join(import.meta.dirname, '..', 'dist');
const runs = Number(process.env.RUNS ?? 25);
const csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };
const blankPage = '<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body><div class="overview-hero"></div></body></html>';

if (!existsSync(join(dist, 'index.html'))) {
  console.error('ui/dist is missing: run `npm run build` first');
  process.exit(1);
}

const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  if (path === '/blank.html') {
    res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
    return res.end(blankPage);
  }
  const file = join(dist, path === '/' ? 'index.html' : path);
  if (!file.startsWith(dist)) return res.writeHead(403).end();
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store', 'Content-Security-Policy': csp });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// Records, in the page, when the overview first shows up in the DOM.
const markRender = () => {
  const done = () => {
    if (window.__firstRender === undefined && document.querySelector('.overview-hero')) {
      window.__firstRender = performance.now();
      return true;
    }
    return false;
  };
  new MutationObserver((_, obs) => done() && obs.disconnect()).observe(document, { childList: true, subtree: true });
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking'],
});

async function load(url, collect) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  await page.addInitScript(markRender);
  const seen = [];
  let rendered = false;
  if (collect) {
    page.on('response', async (r) => {
      if (rendered || r.url().startsWith('data:')) return;
      seen.push(r.body().then((b) => ({ url: r.url().replace(base, ''), raw: b.length, gz: gzipSync(b, { level: 9 }).length }), () => null));
    });
  }
  await page.goto(url);
  await page.waitForFunction(() => window.__firstRender !== undefined);
  rendered = true;
  const ms = await page.evaluate(() => window.__firstRender);
  const files = (await Promise.all(seen)).filter(Boolean);
  await context.close();
  return { ms, files };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { p50: at(0.5), p95: at(0.95), min: s[0] };
};

const { files } = await load(base + '/index.html', true);
console.log('Loaded by the main window before its first render:');
for (const f of files) console.log(`  ${f.url.padEnd(44)} ${String(f.raw).padStart(8)} B  gzip ${String(f.gz).padStart(7)} B`);
const raw = files.reduce((a, f) => a + f.raw, 0);
const gz = files.reduce((a, f) => a + f.gz, 0);
console.log(`  total ${files.length} files: ${(raw / 1024).toFixed(1)} KiB, gzip ${(gz / 1024).toFixed(1)} KiB`);

const app = [];
const blank = [];
for (let i = 0; i < runs; i++) {
  // interleaved, so drift on a shared machine hits both alike
  blank.push((await load(base + '/blank.html', false)).ms);
  app.push((await load(base + '/index.html', false)).ms);
}
const a = stats(app);
const b = stats(blank);
console.log(`\nTime to first render, navigation start → overview in the DOM (${runs} cold loads each):`);
console.log(`  blank page  p50 ${b.p50.toFixed(1)} ms  p95 ${b.p95.toFixed(1)} ms  min ${b.min.toFixed(1)} ms`);
console.log(`  overview    p50 ${a.p50.toFixed(1)} ms  p95 ${a.p95.toFixed(1)} ms  min ${a.min.toFixed(1)} ms`);
console.log(`  overview − blank at p50: ${(a.p50 - b.p50).toFixed(1)} ms`);

await browser.close();
server.close();
