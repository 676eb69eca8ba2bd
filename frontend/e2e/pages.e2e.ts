import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { join } from 'node:path';
import { haveApp, launchBrowser, openUi, ready, rpc, shotsDir, startApp, type RunningApp } from './harness';
import { lookup, type Lang } from '../src/i18n';
import { PAGES } from '../src/store';

// Every page in every language and theme, drawn by the real application in preview mode, must
// come up without a console error; Korean and English are photographed for review.
describe.runIf(haveApp)('every page, language and theme', () => {
  let app: RunningApp;
  let browser: Browser;
  beforeAll(async () => {
    [app, browser] = await Promise.all([startApp({ preview: '1' }), launchBrowser()]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  const langs: Lang[] = ['ko', 'en', 'ja', 'zh'];
  for (const lang of langs)
    for (const theme of ['light', 'dark'] as const)
      it(`${lang} ${theme}`, async () => {
        const ui = await openUi(browser, app, { colorScheme: theme === 'dark' ? 'light' : 'dark' });
        try {
          const { page, errors } = ui;
          await ready(page);
          const s = await rpc<Record<string, unknown>>(page, 'GetSettings');
          await rpc(page, 'SaveSettings', { ...s, language: lang, theme });
          await page.reload();
          await ready(page, 3);
          expect(await page.getAttribute('html', 'data-theme')).toBe(theme);
          expect(await page.getAttribute('html', 'lang')).toBe(lang);
          for (const id of PAGES) {
            await page.click(`.nav-item[data-page="${id}"]`);
            const screen = page.locator(`.screen[data-screen="${id}"]`);
            await screen.waitFor();
            if (id === 'usage') await page.waitForSelector('.big-tiles');
            if (id !== 'home') await expect(screen.locator('h1').first().textContent()).resolves.toBe(lookup(lang, 'nav.' + id));
            const text = (await screen.innerText()).trim();
            expect(text.length, id).toBeGreaterThan(0);
            // No key of the table leaks onto the screen untranslated.
            expect(text, id).not.toMatch(/\b(home|sig|hs|use|ds|st|set|sg|help|dev|fix|tile|nav|common)\.[a-zA-Z.]+/);
            if (lang === 'ko' || lang === 'en') {
              await page.waitForTimeout(350);
              await page.screenshot({ path: join(shotsDir(), `${id}-${lang}-${theme}.png`) });
            }
          }
          expect(errors).toEqual([]);
        } finally {
          await ui.close();
        }
      });
});
