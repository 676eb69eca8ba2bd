import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { haveApp, launchBrowser, openUi, ready, rpc, startApp, type RunningApp } from './harness';
import { startSpeedServer, type SpeedServer } from './speed-server';
import { lookup, type Lang } from '../src/i18n';
import { PAGES } from '../src/store';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Rules that fail the page whatever impact axe gives them: a page a screen reader user reaches by
// its headings needs its one h1 and no skipped level.
const ALWAYS = new Set(['heading-order', 'page-has-heading-one', 'landmark-one-main', 'region', 'skip-link']);

interface Found {
  id: string;
  impact: string | null;
  nodes: string[];
}

// Runs axe-core inside the page as drawn now. Evaluated rather than added as a script tag, so the
// page's own content policy stays as the application sets it.
async function audit(page: Page): Promise<Found[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  const res = await page.evaluate(async () => {
    const axe = (window as any).axe;
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return (r.violations as any[]).map((v) => ({
      id: v.id as string,
      impact: v.impact as string | null,
      nodes: (v.nodes as any[]).slice(0, 6).map((n) => `${n.target.join(' ')}: ${n.failureSummary ?? ''}`.slice(0, 300)),
    }));
  });
  return res.filter((v) => v.impact === 'critical' || v.impact === 'serious' || ALWAYS.has(v.id));
}

function report(where: string, found: Found[]): string[] {
  return found.map((f) => `${where} ${f.id} (${f.impact}): ${f.nodes.join(' | ')}`);
}

// Sets the language and theme (and whether the first-run consent was given) as a user would have
// them saved, and draws the window again with them.
async function useLook(page: Page, lang: Lang, theme: 'light' | 'dark', agreed: boolean) {
  const s = await rpc<Record<string, unknown>>(page, 'GetSettings');
  await rpc(page, 'SaveSettings', { ...s, language: lang, theme, agreed });
  await page.reload();
  await ready(page, 2);
}

// The views to check, each brought on screen and audited; what each returns is its faults.
type View = 'every page' | 'first-run dialog' | 'speed test while it runs' | 'setup guide';
const VIEWS: Record<View, (page: Page, lang: Lang) => Promise<string[]>> = {
  'every page': async (page) => {
    const faults: string[] = [];
    for (const id of PAGES) {
      await page.click(`.nav-item[data-page="${id}"]`);
      await page.locator(`.screen[data-screen="${id}"]`).waitFor();
      if (id === 'usage') await page.waitForSelector('.big-tiles');
      // Past the page's entrance, whose fade would lower every contrast measured during it.
      await page.waitForTimeout(400);
      faults.push(...report(id, await audit(page)));
    }
    return faults;
  },
  'first-run dialog': async (page, lang) => {
    await expect(page.getByRole('dialog').locator('#ob-title').textContent()).resolves.toBe(lookup(lang, 'ob.title'));
    await page.waitForTimeout(400);
    return report('first run', await audit(page));
  },
  // Home while the phone waits for its user's approval, from an application started in that state.
  'setup guide': async (page, lang) => {
    await expect(page.locator('.guide .card-head h2').textContent()).resolves.toBe(lookup(lang, 'sg.title'));
    await page.waitForTimeout(400);
    return report('setup', await audit(page));
  },
  'speed test while it runs': async (page, lang) => {
    await page.click('.nav-item[data-page="speed"]');
    await page.getByRole('button', { name: lookup(lang, 'st.start') }).click();
    await page.locator('.speed-card .progress i').waitFor({ timeout: 20_000 });
    const faults = report('speed running', await audit(page));
    // To its end, so that the next case does not open its page in the middle of this run.
    await page.getByRole('button', { name: lookup(lang, 'st.again') }).waitFor({ timeout: 60_000 });
    return faults;
  },
};

const LANGS: Lang[] = ['ko', 'en', 'ja', 'zh'];
const LOOKS = LANGS.flatMap((lang) => (['light', 'dark'] as const).map((theme) => ({ lang, theme })));
// Every page in every language and theme; the two views drawn only for a moment in each language
// once and each theme once.
const CASES = [
  ...LOOKS.map((l) => ({ view: 'every page' as View, ...l })),
  ...LOOKS.filter((l) => l.lang === 'en' || l.theme === 'dark').flatMap((l) => [
    { view: 'first-run dialog' as View, ...l },
    { view: 'speed test while it runs' as View, ...l },
    { view: 'setup guide' as View, ...l },
  ]),
];

// The pages, the first-run dialog and a running speed test, as the real application in preview
// mode draws them: axe-core finds no critical or serious fault, nor a missing or skipped heading.
describe.runIf(haveApp)('accessibility', () => {
  let browser: Browser;
  let server: SpeedServer;
  let app: RunningApp;
  let setup: RunningApp;
  beforeAll(async () => {
    server = await startSpeedServer({ pingDelayMs: 30, downBytesPerSec: 4_000_000, upBytesPerSec: 2_000_000 });
    [app, setup, browser] = await Promise.all([
      startApp({ preview: '1', env: { NUVANI_PREVIEW_SPEEDTEST: server.origin } }),
      startApp({ preview: 'setup' }),
      launchBrowser(),
    ]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    await setup?.stop();
    await server?.close();
  });

  for (const { view, lang, theme } of CASES)
    it(
      `${view}, ${lang} ${theme}`,
      async () => {
        const ui = await openUi(browser, view === 'setup guide' ? setup : app, { colorScheme: theme, width: 1280, height: 800 });
        try {
          await ready(ui.page);
          await useLook(ui.page, lang, theme, view !== 'first-run dialog');
          expect(await VIEWS[view](ui.page, lang)).toEqual([]);
          expect(ui.errors).toEqual([]);
        } finally {
          await ui.close();
        }
      },
      240_000,
    );
});
