import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, CDPSession, Page } from 'playwright-core';
import { join } from 'node:path';
import { haveApp, launchBrowser, openUi, ready, startApp, type RunningApp } from './harness';

// The page stays open all day with a phone connected: what an hour of ticks leaves behind must
// be what a few minutes of them leave. The page's clock is the test's, so an hour of ticks (one a
// second, each drawn as it comes, with the numbers gliding between them) passes in seconds.
const FEED = join(__dirname, 'tick-feed.js');
interface Held {
  nodes: number;
  listeners: number;
  heapMiB: number;
}

async function held(page: Page, cdp: CDPSession): Promise<Held> {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = (name: string) => metrics.find((x) => x.name === name)?.value ?? NaN;
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  return { nodes, listeners: m('JSEventListeners'), heapMiB: m('JSHeapUsedSize') / 2 ** 20 };
}

describe.runIf(haveApp)('an hour of ticks on Home', () => {
  let app: RunningApp;
  let browser: Browser;
  beforeAll(async () => {
    [app, browser] = await Promise.all([startApp({ preview: '1' }), launchBrowser()]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  // An hour of frames is real work for the browser: half a minute on an idle two-core machine,
  // over a minute with both cores busy, so this test has a deadline of its own.
  it('holds what a few minutes hold', async () => {
    const ui = await openUi(browser, app, { locale: 'en-US' });
    try {
      const { page, errors } = ui;
      await page.clock.install();
      await page.addInitScript({ path: FEED });
      await page.reload();
      await ready(page);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      await page.clock.runFor(5 * 60_000);
      expect(await page.evaluate(() => (window as any).__nuvani.down.length)).toBe(60);
      const early = await held(page, cdp);
      // Ends on the same second of the feed's cycles as the first look, so that the same
      // notices and figures are on the screen.
      await page.clock.runFor(60 * 60_000);
      const late = await held(page, cdp);
      expect(await page.evaluate(() => (window as any).__nuvani.down.length)).toBe(60);
      expect(late.nodes).toBe(early.nodes);
      expect(late.listeners).toBe(early.listeners);
      // What the script holds after a collection: the same few MiB, give or take what the
      // engine's own caches hold at that moment.
      expect(late.heapMiB).toBeLessThan(early.heapMiB + 1);
      expect(errors).toEqual([]);
    } finally {
      await ui.close();
    }
  }, 300_000);
});
