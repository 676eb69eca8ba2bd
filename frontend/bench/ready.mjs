// Time from opening the page to its UIReady call, in headless Chromium against the application
// started in preview mode: the first load, then the median of further loads.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const root = resolve(import.meta.dirname, '../..');
const bin = join(root, process.env.BUILD_DIR ?? 'build', 'app/nuvani');
if (!existsSync(bin)) {
  console.error('bench ui: ' + bin + ' is not built');
  process.exit(1);
}
const home = mkdtempSync(join(tmpdir(), 'nuvani-bench-'));
const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), NUVANI_PREVIEW: '1' };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
delete env.NUVANI_PAGE;
const app = spawn(bin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let browser;
try {
  const url = await new Promise((ok, fail) => {
    let err = '';
    const timer = setTimeout(() => fail(new Error('no ui address: ' + err)), 20000);
    app.stderr.on('data', (d) => {
      err += d;
      const m = /nuvani: ui at (\S+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    app.on('exit', (c) => fail(new Error('application exited ' + c + ': ' + err)));
  });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
  const page = await context.newPage();
  // Where a load's time goes, from the page's own clock (its navigation starts at 0): until the
  // script has arrived (the document and the cached script), from there until the page asks for
  // UIReady (running the script, the settings' answer, the first drawing and two frames), and the
  // rest of the bench's figure, before the navigation started and after the request was made
  // (the browser's own work and the test driver's messages).
  const load = async (go) => {
    const t0 = performance.now();
    const ready = page.waitForRequest((r) => r.url().endsWith('/rpc/UIReady'), { timeout: 15000 });
    await go();
    const request = await ready;
    const total = performance.now() - t0;
    // The page lists the request among its resources once it is answered.
    await request.response();
    const at = await page.evaluate(() => {
      const find = (part) => performance.getEntriesByType('resource').find((e) => e.name.includes(part));
      const script = find('/assets/index-');
      const uiReady = find('/rpc/UIReady');
      return { script: script ? script.responseEnd : NaN, ready: uiReady ? uiReady.startTime : NaN };
    });
    return { total, script: at.script, run: at.ready - at.script, outside: total - at.ready };
  };
  const median = (xs) => {
    const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : NaN;
  };
  const first = await load(() => page.goto(url));
  const runs = [];
  for (let i = 0; i < 7; i++) runs.push(await load(() => page.reload()));
  console.log(`ui_ready_first_ms: ${first.total.toFixed(0)} ms`);
  console.log(`ui_ready_median_ms: ${median(runs.map((r) => r.total)).toFixed(0)} ms`);
  console.log(`ui_ready_median_script_arrived_ms: ${median(runs.map((r) => r.script)).toFixed(0)} ms`);
  console.log(`ui_ready_median_script_to_ready_ms: ${median(runs.map((r) => r.run)).toFixed(0)} ms`);
  console.log(`ui_ready_median_outside_page_ms: ${median(runs.map((r) => r.outside)).toFixed(0)} ms`);
} finally {
  await browser?.close();
  app.kill('SIGTERM');
  await new Promise((r) => (app.exitCode !== null ? r() : app.once('exit', r)));
  rmSync(home, { recursive: true, force: true });
}
