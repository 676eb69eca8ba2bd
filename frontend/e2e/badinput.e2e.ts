import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext } from 'playwright-core';
import { haveApp, launchBrowser, openUi, ready, startApp, type RunningApp } from './harness';
import { lookup } from '../src/i18n';
import { PAGES } from '../src/store';

const en = (key: string) => lookup('en', key);

// Records the back end never sends but a newer or broken one might: what each operation answers
// and what the events carry. Operations not named here go to the real application.
interface Feed {
  name: string;
  ticks: unknown[];
  speed: unknown[];
  rpc: Record<string, unknown>;
  // Texts that must be on a page once it is drawn: the fallbacks for this feed.
  expect: Partial<Record<(typeof PAGES)[number], string[]>>;
}

const days = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ date: `2026-12-${String(9 + i).padStart(2, '0')}`, up: 1e6 * i, down: 2e6 * i }));

const feeds: Feed[] = [
  {
    name: 'nulls everywhere',
    ticks: [null, { state: null, phone: null, quality: null, downBps: null, upBps: null, capBytes: null }],
    speed: [null],
    rpc: { GetUsage: null, HotspotStatus: null, AutoFix: null, Diagnostics: null, Version: null },
    expect: { home: [en('home.title.idle')], usage: [en('use.noHistory'), en('use.noApps')] },
  },
  {
    name: 'members of the wrong type',
    ticks: [
      { state: 42, message: [], phone: 'x', downBps: 'fast', upBps: {}, quality: [1, 2], connectedSec: -5, todayBytes: 'a', flows: true },
      [1, 2, 3],
      'tick',
    ],
    speed: [{ phase: 7, mbps: 'x', progress: null, pingMs: {}, down: [], up: 'up' }],
    rpc: {
      GetUsage: { days: [null, 5, { date: 'nonsense', up: '1', down: null }], month: 'lots', apps: [null, { name: 7 }, {}, 'chrome.exe'] },
      HotspotStatus: { on: 'yes', ssid: 5, passphrase: null, clients: 'two', devices: [1, null, 'phone'], error: 7 },
      AutoFix: [null, { name: 5, ok: 'yes' }, 'step'],
      Diagnostics: 42,
      Version: { v: 1 },
    },
    expect: { home: [en('home.title.idle')] },
  },
  {
    name: 'codes this front end does not know',
    ticks: [
      {
        state: 'waiting',
        message: 'newcode',
        phone: { net: '6G', signalLevel: 99, signalDbm: 50, battery: -20, tempC: 1e6 },
        quality: { score: 500, label: 'stellar', advice: 'dance' },
        downBps: 1e15,
        capBytes: -1,
      },
      { state: 'teleporting', usingPhone: true, quality: { score: -3, label: 'stellar', advice: 'dance' } },
    ],
    speed: [{ phase: 'warp', mbps: 1e9, progress: 5, pingMs: -1, down: 1e12, up: -4 }],
    rpc: {
      GetUsage: { days: days(7), month: -1, apps: [{ name: 'device:', up: 1e20, down: -5, blocked: true, direct: true }, { name: '' }] },
      HotspotStatus: { on: false, error: 'mystery' },
      AutoFix: [{ name: 'teleport', ok: false, detail: 'weird', param: 'x' }],
    },
    expect: { home: ['home.title.teleporting'], hotspot: ['hs.mystery'], help: ['fix.teleport', 'fix.d.weird'], speed: ['st.phase.warp'] },
  },
];

// An event stream as the application sends it, followed by lines that are not JSON at all.
function stream(f: Feed): string {
  const ev = (name: string, data: string) => `event: ${name}\ndata: ${data}\n\n`;
  return (
    'retry: 300\n\n' +
    f.ticks.map((t) => ev('tick', JSON.stringify(t))).join('') +
    ev('tick', '{"state": "connected", ') +
    f.speed.map((s) => ev('speedtest', JSON.stringify(s))).join('') +
    ev('speedtest', 'not json')
  );
}

async function feed(context: BrowserContext, f: Feed): Promise<void> {
  // The speed screen's records come from the stream above; no real test is started.
  await context.route('**/rpc/RunSpeedTest', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  // The page asks for the events after the last one it had (/events?since=N).
  await context.route(/\/events(\?.*)?$/, (r) => r.fulfill({ status: 200, contentType: 'text/event-stream', body: stream(f) }));
  for (const [op, v] of Object.entries(f.rpc))
    await context.route('**/rpc/' + op, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(v) }));
}

// Every page must still draw, show the fallbacks, and raise no error in the console.
describe.runIf(haveApp)('records the front end cannot trust', () => {
  let app: RunningApp;
  let browser: Browser;
  beforeAll(async () => {
    [app, browser] = await Promise.all([startApp({ preview: '1' }), launchBrowser()]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  for (const f of feeds)
    it(f.name, async () => {
      const ui = await openUi(browser, app, { locale: 'en-US' });
      try {
        const { page, context, errors } = ui;
        await feed(context, f);
        await page.reload();
        await ready(page);
        // The routed stream is read again on every reconnect; wait until it has been delivered.
        await page.waitForFunction(() => ((window as any).__nuvani?.down?.length ?? 0) >= 2, null, { timeout: 15_000 });
        for (const id of PAGES) {
          await page.click(`.nav-item[data-page="${id}"]`);
          const screen = page.locator(`.screen[data-screen="${id}"]`);
          await screen.waitFor();
          if (id === 'usage') await page.waitForSelector('.big-tiles');
          if (id === 'help') {
            await page.getByRole('button', { name: en('help.fix') }).click();
            await page.getByRole('button', { name: en('help.fix') }).waitFor();
            await page.getByRole('button', { name: en('common.copy') }).click();
          }
          for (const want of f.expect[id] ?? []) await expect.poll(() => screen.innerText(), { timeout: 10_000 }).toContain(want);
          expect((await screen.innerText()).trim().length, id).toBeGreaterThan(0);
        }
        expect(errors).toEqual([]);
      } finally {
        await ui.close();
      }
    });
});
