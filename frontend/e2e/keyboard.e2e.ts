import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { haveApp, launchBrowser, openUi, ready, rpc, startApp, type RunningApp } from './harness';
import { startSpeedServer, type SpeedServer } from './speed-server';
import { lookup } from '../src/i18n';
import { PAGES } from '../src/store';

const en = (key: string, p?: Record<string, string | number>) => lookup('en', key, p);

// What has the keyboard focus, and whether a ring shows it.
interface Focus {
  tag: string;
  id: string;
  page: string;
  role: string;
  type: string;
  name: string;
  inDialog: boolean;
  ring: boolean;
}

function focusNow(page: Page): Promise<Focus | null> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return null;
    const cs = getComputedStyle(el);
    const label = el.getAttribute('aria-label');
    return {
      tag: el.tagName.toLowerCase(),
      id: el.id,
      page: el.dataset.page ?? '',
      role: el.getAttribute('role') ?? '',
      type: el.getAttribute('type') ?? '',
      name: (label ?? el.textContent ?? '').trim(),
      inDialog: el.closest('[role="dialog"]') !== null,
      ring: el.matches(':focus-visible') && cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2,
    };
  });
}

// Presses Tab until the focus is where `want` says, checking at every stop that the focus shows.
async function tabTo(page: Page, want: (f: Focus) => boolean, what: string, max = 120): Promise<Focus> {
  const path: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    const f = await focusNow(page);
    if (f === null) continue; // out of the page, on its way round
    path.push(`${f.tag}${f.page ? '[' + f.page + ']' : ''} "${f.name.slice(0, 30)}"`);
    expect(f.ring, `no focus ring on ${path.at(-1)}`).toBe(true);
    if (want(f)) return f;
  }
  throw new Error(`Tab never reached ${what}; went: ${path.join(' > ')}`);
}

// A new user with only a keyboard: the first-run dialog, every page, a setting and a speed test,
// against the real application started as on its first run.
describe.runIf(haveApp)('keyboard only', () => {
  let server: SpeedServer;
  let app: RunningApp;
  let browser: Browser;
  beforeAll(async () => {
    server = await startSpeedServer({ pingDelayMs: 20, downBytesPerSec: 4_000_000, upBytesPerSec: 2_000_000 });
    [app, browser] = await Promise.all([
      startApp({ preview: 'onboarding', env: { NUVANI_PREVIEW_SPEEDTEST: server.origin } }),
      launchBrowser(),
    ]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    await server?.close();
  });

  it(
    'from the first run to a finished speed test',
    async () => {
      const ui = await openUi(browser, app, { locale: 'en-US', width: 1280, height: 800 });
      try {
        const { page } = ui;
        await ready(page);

        // The dialog takes the focus and keeps it: Tab and Shift+Tab go round inside it, and
        // Escape does not let a user past the consent.
        const dialog = page.getByRole('dialog');
        await expect.poll(async () => (await focusNow(page))?.inDialog).toBe(true);
        for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
          await page.keyboard.press(key);
          const f = await focusNow(page);
          expect(f?.inDialog, key).toBe(true);
          expect(f?.ring, key).toBe(true);
        }
        await page.keyboard.press('Escape');
        expect(await dialog.count()).toBe(1);

        await tabTo(page, (f) => f.type === 'checkbox', 'the consent box');
        await page.keyboard.press('Space');
        expect(await dialog.getByRole('checkbox').isChecked()).toBe(true);
        await tabTo(page, (f) => f.name === en('ob.start'), 'the start button');
        await page.keyboard.press('Enter');
        await expect.poll(() => dialog.count()).toBe(0);
        expect((await rpc<{ agreed: boolean }>(page, 'GetSettings')).agreed).toBe(true);
        // The focus comes back to the window, not lost on the page's body.
        await expect.poll(async () => (await focusNow(page))?.id).toBe('main');

        // In a window opened afresh the skip link is the first stop and shows itself; it leads to
        // the page's content.
        await page.reload();
        await ready(page, 1);
        const skip = await tabTo(page, () => true, 'anything', 1);
        expect(skip.name).toBe(en('nav.skip'));
        const box = await page.locator('.skip-link').boundingBox();
        expect(box && box.y >= 0 && box.height > 0).toBe(true);
        await page.keyboard.press('Enter');
        expect((await focusNow(page))?.id).toBe('main');

        // Every page through the menu, which marks the page shown.
        const nav = page.getByRole('navigation', { name: en('nav.label') });
        for (const id of PAGES) {
          await tabTo(page, (f) => f.page === id, `the menu's ${id}`);
          await page.keyboard.press('Enter');
          await page.locator(`.screen[data-screen="${id}"]`).waitFor();
          await expect(nav.locator('[aria-current="page"]').getAttribute('data-page')).resolves.toBe(id);
          await expect(page.locator(`.screen[data-screen="${id}"] h1`).count()).resolves.toBe(1);
        }

        // A switch with Space, a choice of three with the arrow keys.
        await tabTo(page, (f) => f.page === 'settings', 'the settings page');
        await page.keyboard.press('Enter');
        const before = await rpc<{ notifications: boolean; theme: string }>(page, 'GetSettings');
        await tabTo(page, (f) => f.role === 'switch' && f.name === en('set.notify'), 'the notifications switch');
        await page.keyboard.press('Space');
        await expect.poll(async () => (await rpc<{ notifications: boolean }>(page, 'GetSettings')).notifications).toBe(!before.notifications);
        const theme = await tabTo(page, (f) => f.role === 'radio', 'the theme choice');
        expect(theme.name).toBe(en('set.theme.' + before.theme));
        await page.keyboard.press('ArrowRight');
        const order = ['system', 'light', 'dark'];
        const next = order[(order.indexOf(before.theme) + 1) % 3];
        await expect.poll(async () => (await rpc<{ theme: string }>(page, 'GetSettings')).theme).toBe(next);
        const moved = await focusNow(page);
        expect(moved?.name).toBe(en('set.theme.' + next));
        expect(moved?.ring).toBe(true);

        // A speed test: started with Enter; its result is put into words for a screen reader
        // once the run ends, the same figures the tiles show.
        await tabTo(page, (f) => f.page === 'speed', 'the speed page');
        await page.keyboard.press('Enter');
        await tabTo(page, (f) => f.name === en('st.start'), 'the start button');
        const said = page.locator('[data-announce="speed"]');
        expect(await said.textContent()).toBe('');
        await page.keyboard.press('Enter');
        await expect.poll(() => said.textContent(), { timeout: 60_000, interval: 250 }).not.toBe('');
        const figure = async (id: string) => ((await page.locator(`[data-result="${id}"] .tile-value`).textContent()) ?? '').replace(/ (Mbps|ms)$/, '');
        expect(await said.textContent()).toBe(en('st.result', { down: await figure('down'), up: await figure('up'), ping: await figure('ping') }));
        expect(await page.getByRole('button', { name: en('st.again') }).isEnabled()).toBe(true);

        // The connection's state is in a polite region of its own, in words the chip shows.
        const state = page.locator('[data-announce="state"]');
        expect(await state.getAttribute('role')).toBe('status');
        await expect(state.textContent()).resolves.toBe(await page.locator('.status-chip .status-text').textContent());
        expect(ui.errors).toEqual([]);
      } finally {
        await ui.close();
      }
    },
    240_000,
  );
});
