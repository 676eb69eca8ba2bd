// Time from opening the page to its UIReady call, in headless Chromium against the application
// started in preview mode: the first load, then the median of further loads.
import { withPreview } from './preview.mjs';

await withPreview(async ({ browser, url }) => {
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
});
