import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page, Request } from 'playwright-core';
import { haveApp, launchBrowser, openUi, ready, rpc, startApp, type Opened, type RunningApp } from './harness';
import { lookup } from '../src/i18n';

interface Settings {
  dailyCapGB: number;
  capAutoSaver: boolean;
  speedLimits: Record<string, number>;
  directApps: string[];
  blockedApps: string[];
  dataSaver: string[];
  gameMode: boolean;
  [k: string]: unknown;
}

const en = (key: string, p?: Record<string, string | number>) => lookup('en', key, p);

// The screens that call the back end, against the real application in preview mode.
describe.runIf(haveApp)('screens', () => {
  let app: RunningApp;
  let browser: Browser;
  let ui: Opened;
  let page: Page;
  let calls: string[];
  beforeAll(async () => {
    [app, browser] = await Promise.all([startApp({ preview: '1' }), launchBrowser()]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });
  beforeEach(async () => {
    ui = await openUi(browser, app, { locale: 'en-US' });
    page = ui.page;
    calls = [];
    page.on('request', (r: Request) => {
      if (r.method() === 'POST' && r.url().includes('/rpc/')) calls.push(new URL(r.url()).pathname.slice(5));
    });
    await ready(page, 1);
  });
  afterEach(async () => {
    expect(ui.errors).toEqual([]);
    await ui.close();
  });
  const settings = () => rpc<Settings>(page, 'GetSettings');
  const open = async (id: string) => {
    await page.click(`.nav-item[data-page="${id}"]`);
    await page.locator(`.screen[data-screen="${id}"]`).waitFor();
  };

  it('usage: rows, pickers, and a route change that survives later saves', async () => {
    await open('usage');
    const rows = page.locator('.app-row');
    await rows.first().waitFor();
    expect(await rows.count()).toBeGreaterThan(0);

    const device = page.locator('.app-row[data-app^="device:"]');
    if ((await device.count()) > 0) {
      const ip = (await device.getAttribute('data-app'))!.slice('device:'.length);
      const name = en('app.device', { ip });
      await expect(device.locator('.app-name b').textContent()).resolves.toBe(name);
      expect(await page.getByRole('combobox', { name: en('use.route', { app: name }) }).isDisabled()).toBe(true);
      expect(await page.getByRole('combobox', { name: en('use.limit', { app: name }) }).isDisabled()).toBe(false);
    }
    const blocked = page.locator('.app-row.blocked');
    if ((await blocked.count()) > 0) {
      const name = await blocked.first().locator('.app-name b').textContent();
      expect(await page.getByRole('combobox', { name: en('use.limit', { app: name! }) }).isDisabled()).toBe(true);
      const route = page.getByRole('combobox', { name: en('use.route', { app: name! }) });
      expect(await route.inputValue()).toBe('block');
      expect(await route.isDisabled()).toBe(false);
    }

    // A speed cap is stored by name; "no cap" removes the name instead of storing 0.
    const first = rows.first();
    const app0 = (await first.getAttribute('data-app'))!;
    const name0 = (await first.locator('.app-name b').textContent())!;
    const limit = page.getByRole('combobox', { name: en('use.limit', { app: name0 }) });
    await limit.selectOption('5');
    await expect.poll(async () => (await settings()).speedLimits[app0]).toBe(5);
    await limit.selectOption('0');
    await expect.poll(async () => app0 in (await settings()).speedLimits).toBe(false);

    // Route change: the back end rewrites the lists, the page reloads its copy, and a later
    // change of another setting keeps the route.
    await page.getByRole('combobox', { name: en('use.route', { app: name0 }) }).selectOption('direct');
    await expect.poll(async () => (await settings()).directApps).toContain(app0);
    await expect.poll(() => calls.filter((c) => c === 'GetSettings').length).toBeGreaterThan(0);
    await page.getByRole('combobox', { name: en('use.cap') }).selectOption('3');
    await expect.poll(async () => (await settings()).dailyCapGB).toBe(3);
    expect((await settings()).directApps).toContain(app0);
    await page.getByRole('combobox', { name: en('use.route', { app: name0 }) }).selectOption('phone');
    await expect.poll(async () => (await settings()).directApps).not.toContain(app0);

    // The automatic data saver row exists only with an allowance, and hiding it keeps its value.
    const saverRow = page.getByRole('switch', { name: en('use.capSaver') });
    expect(await saverRow.isVisible()).toBe(true);
    const before = (await settings()).capAutoSaver;
    await page.getByRole('combobox', { name: en('use.cap') }).selectOption('0');
    await expect.poll(() => saverRow.count()).toBe(0);
    await expect.poll(async () => (await settings()).dailyCapGB).toBe(0);
    expect((await settings()).capAutoSaver).toBe(before);

    // Seven day columns, the last one labelled today.
    expect(await page.locator('.day').count()).toBe(7);
    await expect(page.locator('.day').last().locator('.day-label').textContent()).resolves.toBe(en('common.today'));
  });

  it('data saver: game mode turns every category on and locks the switches', async () => {
    const s = await settings();
    await rpc(page, 'SaveSettings', { ...s, gameMode: false, dataSaver: ['cloud-sync'] });
    await page.reload();
    await ready(page);
    await open('saver');
    const cat = (key: string) => page.getByRole('switch', { name: en(key) });
    await expect(cat('ds.cloud').getAttribute('aria-checked')).resolves.toBe('true');
    await expect(cat('ds.win').getAttribute('aria-checked')).resolves.toBe('false');
    await expect(page.locator('.page-head .pill').textContent()).resolves.toBe(en('ds.count', { n: 1 }));

    await cat('ds.win').click();
    await expect.poll(async () => (await settings()).dataSaver).toEqual(['cloud-sync', 'windows-update']);

    await page.getByRole('switch', { name: en('ds.gameMode') }).click();
    await expect.poll(async () => (await settings()).gameMode).toBe(true);
    for (const key of ['ds.win', 'ds.cloud', 'ds.game']) {
      await expect(cat(key).getAttribute('aria-checked')).resolves.toBe('true');
      expect(await cat(key).isDisabled()).toBe(true);
    }
    await expect(page.locator('.page-head .pill').textContent()).resolves.toBe(en('ds.count', { n: 3 }));

    await page.getByRole('switch', { name: en('ds.gameMode') }).click();
    await expect.poll(() => cat('ds.game').getAttribute('aria-checked')).toBe('false');
    await expect(cat('ds.win').getAttribute('aria-checked')).resolves.toBe('true');
    expect((await settings()).dataSaver).toEqual(['cloud-sync', 'windows-update']);
  });

  it('help: auto-fix runs once at a time and shows its steps; diagnostics go to the clipboard', async () => {
    await open('help');
    const fix = page.getByRole('button', { name: en('help.fix') });
    await fix.click();
    const fixing = page.getByRole('button', { name: en('help.fixing') });
    if ((await fixing.count()) > 0) expect(await fixing.isDisabled()).toBe(true);
    await page.locator('.fix-steps li').first().waitFor({ timeout: 45_000 });
    expect(calls.filter((c) => c === 'AutoFix')).toHaveLength(1);
    const steps = await page.locator('.fix-steps li').allInnerTexts();
    for (const s of steps) expect(s).not.toMatch(/^fix\./);
    expect(await page.getByRole('button', { name: en('help.fix') }).isDisabled()).toBe(false);

    await page.getByRole('button', { name: en('common.copy') }).click();
    await page.getByRole('button', { name: en('common.copied') }).waitFor();
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    const report = await rpc<string>(page, 'Diagnostics');
    expect(clip.length).toBeGreaterThan(0);
    expect(clip.split('\n')[0]).toBe(report.split('\n')[0]);
    await page.getByRole('button', { name: en('common.copy') }).waitFor({ timeout: 4000 });

    // Questions open and close independently.
    const q = page.locator('.faq-q').first();
    await q.click();
    await page.locator('.faq-a').first().waitFor();
    await page.locator('.faq-q').nth(1).click();
    expect(await page.locator('.faq-a').count()).toBe(2);
    await q.click();
    expect(await page.locator('.faq-a').count()).toBe(1);
  });

  it('hotspot: the status is asked at once and the page stays usable whatever it says', async () => {
    await open('hotspot');
    await expect.poll(() => calls.includes('HotspotStatus'), { timeout: 10_000 }).toBe(true);
    const sw = page.getByRole('switch', { name: en('nav.hotspot') });
    await sw.waitFor();
    const status = await rpc<{ on?: boolean; error?: string }>(page, 'HotspotStatus');
    if (status.error) await expect.poll(() => page.locator('.notice.danger').textContent()).toBe(en('hs.' + status.error));
    expect(await sw.isDisabled()).toBe(status.error === 'noWifi');
  });
});
