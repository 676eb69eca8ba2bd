import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Request } from 'playwright-core';
import { join } from 'node:path';
import { haveApp, launchBrowser, openUi, ready, rpc, shotsDir, startApp } from './harness';
import { lookup } from '../src/i18n';

describe.runIf(haveApp)('shell', () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it('first-run dialog blocks until the box is ticked, then saves agreed and connects', async () => {
    const app = await startApp({ preview: 'onboarding' });
    const ui = await openUi(browser, app, { locale: 'en-US' });
    try {
      const { page, errors } = ui;
      const calls: string[] = [];
      page.on('request', (r: Request) => {
        if (r.method() === 'POST' && r.url().includes('/rpc/')) calls.push(new URL(r.url()).pathname.slice(5));
      });
      await ready(page);
      const dialog = page.getByRole('dialog');
      await expect(dialog.locator('h2').textContent()).resolves.toBe(lookup('en', 'ob.title'));
      const start = dialog.getByRole('button', { name: lookup('en', 'ob.start') });
      expect(await start.isDisabled()).toBe(true);
      // The dialog covers the window: the sidebar cannot be reached underneath it.
      await expect(page.click('.nav-item[data-page="help"]', { timeout: 800 })).rejects.toThrow();

      // Changing its language switches the dialog's texts at once and tells the back end.
      await dialog.getByRole('combobox').selectOption('ja');
      await expect.poll(() => dialog.locator('h2').textContent()).toBe(lookup('ja', 'ob.title'));
      expect(calls).toContain('SetUILanguage');
      expect((await rpc<{ language: string; agreed: boolean }>(page, 'GetSettings')).language).toBe('ja');
      await page.screenshot({ path: join(shotsDir(), 'onboarding-ja-light.png') });

      await dialog.getByRole('checkbox').check();
      const startJa = dialog.getByRole('button', { name: lookup('ja', 'ob.start') });
      expect(await startJa.isDisabled()).toBe(false);
      await startJa.click();
      await expect.poll(() => dialog.count()).toBe(0);
      await expect.poll(() => calls.includes('Connect')).toBe(true);
      expect(calls.indexOf('SaveSettings')).toBeLessThan(calls.lastIndexOf('Connect'));
      expect((await rpc<{ agreed: boolean }>(page, 'GetSettings')).agreed).toBe(true);
      expect(errors).toEqual([]);
    } finally {
      await ui.close();
      await app.stop();
    }
  });

  it('setup guide shows the steps of the unauthorized state', async () => {
    const app = await startApp({ preview: 'setup' });
    const ui = await openUi(browser, app, { locale: 'en-US' });
    try {
      const { page, errors } = ui;
      await ready(page, 2);
      await expect(page.locator('.status-card h2').textContent()).resolves.toBe(lookup('en', 'home.title.unauthorized'));
      const steps = await page.locator('.step').evaluateAll((els) => els.map((e) => e.getAttribute('data-step')));
      expect(steps).toEqual(['done', 'done', 'done', 'current', 'todo']);
      await expect(page.locator('.guide .card-head h2').textContent()).resolves.toBe(lookup('en', 'sg.title'));
      // Not connected: the quality, latency and time tiles show "-" while today's usage stays.
      for (const tile of ['quality', 'ping', 'time']) await expect(page.locator(`[data-tile="${tile}"] .tile-value`).textContent()).resolves.toBe('-');
      // A press cancels: the name says so beside the state shown on the face.
      await expect(page.locator('.connect').getAttribute('aria-label')).resolves.toBe(
        lookup('en', 'cb.name', { state: lookup('en', 'cb.allow'), action: lookup('en', 'cb.disconnect') }),
      );
      await expect(page.locator('.status-chip .status-text').textContent()).resolves.toBe(lookup('en', 'state.unauthorized'));
      await page.screenshot({ path: join(shotsDir(), 'setup-en-light.png') });
      expect(errors).toEqual([]);
    } finally {
      await ui.close();
      await app.stop();
    }
  });

  it('collapsed sidebar keeps icons only and shows tooltips; the chip shows the speed', async () => {
    const app = await startApp({ preview: '1', page: 'signal:collapsed' });
    const ui = await openUi(browser, app, { locale: 'en-US' });
    try {
      const { page, errors } = ui;
      await ready(page, 3);
      await page.locator('.screen[data-screen="signal"]').waitFor();
      expect(await page.locator('.sidebar').evaluate((e) => e.getBoundingClientRect().width)).toBe(76);
      expect(await page.locator('.nav-label').first().isVisible()).toBe(false);

      await page.hover('.nav-item[data-page="usage"]');
      const tip = page.locator('.nav-item[data-page="usage"] .tip');
      await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
      expect(await tip.textContent()).toBe(lookup('en', 'nav.usage'));

      await page.hover('.status-chip');
      const chipTip = await page.locator('.status-chip .tip').textContent();
      expect(chipTip).toMatch(new RegExp('^' + lookup('en', 'state.connected') + ' · ↓ \\d+ Mbps$'));

      await page.hover('.collapse-btn');
      expect(await page.locator('.collapse-btn').getAttribute('aria-label')).toBe(lookup('en', 'nav.expand'));
      await page.screenshot({ path: join(shotsDir(), 'collapsed-en-light.png') });

      // The variant collapses without storing; a click expands and stores the choice.
      expect(await page.evaluate(() => localStorage.getItem('sidebar'))).toBeNull();
      await page.click('.collapse-btn');
      expect(await page.evaluate(() => localStorage.getItem('sidebar'))).toBe('open');
      await expect.poll(() => page.locator('.sidebar').evaluate((e) => Math.round(e.getBoundingClientRect().width))).toBe(232);
      const rate = await page.locator('.status-chip .status-rate').textContent();
      expect(rate).toMatch(/^↓ \d+ Mbps$/);
      expect(errors).toEqual([]);
    } finally {
      await ui.close();
      await app.stop();
    }
  });

  it('a hidden page stops listening and, seen again, has every tick it missed; a page loaded anew gets the history', async () => {
    const app = await startApp({ preview: '1' });
    const first = await openUi(browser, app, { locale: 'en-US' });
    let second: Awaited<ReturnType<typeof openUi>> | undefined;
    try {
      const { page, errors } = first;
      await ready(page, 2);
      const seen = (state: string) =>
        page.evaluate((v) => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
          document.dispatchEvent(new Event('visibilitychange'));
        }, state);
      const history = (p: typeof page) => p.evaluate(() => (window as any).__nuvani.down as number[]);
      await seen('hidden');
      const atHide = (await history(page)).length;
      // Ticks keep coming once a second meanwhile; a page no one sees takes none of them.
      await page.waitForTimeout(3500);
      expect((await history(page)).length).toBe(atHide);
      await seen('visible');
      await expect.poll(async () => (await history(page)).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(atHide + 3);

      // A page opened now starts from the bridge's kept ticks: the same history, no hole and
      // nothing twice.
      second = await openUi(browser, app, { locale: 'en-US' });
      await ready(second.page, 2);
      await expect
        .poll(async () => JSON.stringify(await history(page)) === JSON.stringify(await history(second!.page)), { timeout: 10_000 })
        .toBe(true);
      expect(errors).toEqual([]);
      expect(second.errors).toEqual([]);
    } finally {
      await second?.close();
      await first.close();
      await app.stop();
    }
  });

  it('theme follows the system live while "system" is chosen; settings choices take effect', async () => {
    const app = await startApp({ preview: '1', page: 'settings' });
    const ui = await openUi(browser, app, { locale: 'en-US', colorScheme: 'light' });
    try {
      const { page, errors } = ui;
      await ready(page);
      await page.click('.nav-item[data-page="settings"]');
      expect(await page.getAttribute('html', 'data-theme')).toBe('light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe('dark');

      await page.getByRole('radio', { name: lookup('en', 'set.theme.light') }).click();
      await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe('light');
      expect((await rpc<{ theme: string }>(page, 'GetSettings')).theme).toBe('light');

      await page.getByRole('radio', { name: lookup('en', 'set.modeWifi') }).click();
      await expect(page.getByText(lookup('en', 'set.modeWifiDesc'))).toBeTruthy();
      await expect.poll(async () => (await rpc<{ mode: string }>(page, 'GetSettings')).mode).toBe('wifi-first');
      expect(await page.getByText(lookup('en', 'set.modeWifiDesc')).isVisible()).toBe(true);

      // Language: every text changes at once.
      await page.getByRole('combobox', { name: lookup('en', 'set.language') }).selectOption('zh');
      await expect.poll(() => page.locator('.screen h1').textContent()).toBe(lookup('zh', 'nav.settings'));
      // The document's language is set once the new texts have been drawn, not with them.
      await expect.poll(() => page.getAttribute('html', 'lang')).toBe('zh');
      await expect.poll(() => page.locator('.nav-item[data-page="help"] .nav-label').textContent()).toBe(lookup('zh', 'nav.help'));
      expect(errors).toEqual([]);
    } finally {
      await ui.close();
      await app.stop();
    }
  });
});
