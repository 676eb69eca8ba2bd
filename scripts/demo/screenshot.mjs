// A picture of a running demo's page in headless Chromium, as the README shows it:
//   node scripts/demo/screenshot.mjs URL OUT.png [page]
// URL is the address `scripts/run --demo` printed; page is a side-menu page id (default: home).
// It waits for ten seconds of ticks, so the speed graph has something to draw.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../frontend/package.json'));
const { chromium } = require('playwright-core');

const [url, out, pageId = 'home'] = process.argv.slice(2);
if (!url || !out) {
  console.error('usage: node scripts/demo/screenshot.mjs URL OUT.png [page]');
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const context = await browser.newContext({ locale: 'en-US', colorScheme: 'light', viewport: { width: 1000, height: 720 } });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('.shell');
  if (pageId !== 'home') await page.click(`[data-page="${pageId}"]`);
  await page.waitForFunction(() => (window.__nuvani?.down?.length ?? 0) >= 10, null, { timeout: 30_000 });
  await page.screenshot({ path: out });
} finally {
  await browser.close();
}
