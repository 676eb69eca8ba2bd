// What the page's script allocates for each tick on Home with a phone connected, in headless
// Chromium against the application in preview mode, the ticks played by e2e/tick-feed.js on the
// page's fake clock. All of it is garbage the script engine collects in the end, but WebKit's
// engine lets its young generation grow to tens of MiB between collections and keeps what
// survives them until a full one: the more a tick allocates, the more memory the page's process
// holds over an hour. Counted by the sampling heap profiler over TICK_BENCH_TICKS ticks (default
// 600) after five minutes of them: everything allocated with the page's script on the stack.
import { join } from 'node:path';
import { withPreview } from './preview.mjs';

const ticks = Number(process.env.TICK_BENCH_TICKS ?? 600);
await withPreview(async ({ browser, url, root }) => {
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 }, locale: 'en-US' });
  const page = await context.newPage();
  await page.goto(url);
  await page.evaluate(async () => {
    const call = (op, args) => fetch('/rpc/' + op, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) }).then((r) => r.json());
    const s = await call('GetSettings', []);
    await call('SaveSettings', [{ ...s, agreed: true, language: 'en', theme: 'light' }]);
  });
  await page.clock.install();
  await page.addInitScript({ path: join(root, 'frontend/e2e/tick-feed.js') });
  await page.reload();
  await page.waitForSelector('.shell');
  await page.clock.runFor(5 * 60_000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.startSampling', {
    samplingInterval: 256,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  // One second at a time, so that every tick is drawn in a frame of its own as in the window.
  for (let i = 0; i < ticks; i++) await page.clock.runFor(1000);
  const { profile } = await cdp.send('HeapProfiler.stopSampling');
  let bytes = 0;
  const walk = (node, mine) => {
    const here = mine || node.callFrame.url.includes('/assets/index-');
    if (here) bytes += node.selfSize;
    for (const c of node.children) walk(c, here);
  };
  walk(profile.head, false);
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  console.log(`ui_home_tick_alloc_kib: ${(bytes / ticks / 1024).toFixed(1)} KiB`);
  console.log(`ui_home_elements: ${nodes} elements`);
});
