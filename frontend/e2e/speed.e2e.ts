import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { haveApp, launchBrowser, openUi, ready, rpc, startApp, type Opened, type RunningApp } from './harness';
import { startSpeedServer, type SpeedServer } from './speed-server';
import { lookup } from '../src/i18n';
import type { SpeedProgress } from '../src/model';

const en = (key: string) => lookup('en', key);

// As the events carry it: a record without a failure may leave `error` out.
type Progress = Omit<SpeedProgress, 'error'> & { error?: string };

// What the speed screen showed at one moment.
interface Seen {
  label: string;
  bar: number | null; // the progress bar's fill in per cent, null when there is none
  down: string;
  up: string;
  ping: string;
  button: string;
  disabled: boolean;
}

const PING_DELAY_MS = 40;

// The speed-test screen through whole runs against a local server that plays the public
// endpoints, with the application started in preview mode and pointed at it.
describe.runIf(haveApp)('speed test screen', () => {
  let server: SpeedServer;
  let app: RunningApp;
  let browser: Browser;
  let ui: Opened;
  let page: Page;

  beforeAll(async () => {
    server = await startSpeedServer({ pingDelayMs: PING_DELAY_MS, downBytesPerSec: 4_000_000, upBytesPerSec: 2_000_000 });
    [app, browser] = await Promise.all([
      startApp({ preview: '1', page: 'speed', env: { NUVANI_PREVIEW_SPEEDTEST: server.origin } }),
      launchBrowser(),
    ]);
    ui = await openUi(browser, app, { locale: 'en-US' });
    page = ui.page;
    await ready(page, 1);
    await page.locator('.screen[data-screen="speed"]').waitFor();
    // Records every "speedtest" event as sent, and every state of the screen as drawn.
    await page.evaluate(
      () =>
        new Promise<void>((ok) => {
          const w = window as any;
          w.__events = [] as unknown[];
          w.__seen = [] as unknown[];
          const es = new EventSource('/events');
          es.addEventListener('speedtest', (e: MessageEvent) => w.__events.push(JSON.parse(e.data)));
          es.addEventListener('open', () => ok());
          const screen = document.querySelector('.screen[data-screen="speed"]')!;
          const text = (sel: string) => screen.querySelector(sel)?.textContent ?? '';
          const record = () => {
            const bar = screen.querySelector<HTMLElement>('.progress i');
            const btn = screen.querySelector<HTMLButtonElement>('.speed-card button')!;
            const s = {
              label: text('.speed-gauge em'),
              bar: bar ? parseFloat(bar.style.width) : null,
              down: text('[data-result="down"] .tile-value'),
              up: text('[data-result="up"] .tile-value'),
              ping: text('[data-result="ping"] .tile-value'),
              button: btn.textContent ?? '',
              disabled: btn.disabled,
            };
            const last = w.__seen[w.__seen.length - 1];
            if (!last || JSON.stringify(last) !== JSON.stringify(s)) w.__seen.push(s);
          };
          new MutationObserver(record).observe(screen, { subtree: true, childList: true, characterData: true, attributes: true });
        }),
    );
  }, 60_000);

  afterAll(async () => {
    if (ui) expect(ui.errors).toEqual([]);
    await browser?.close();
    await app?.stop();
    await server?.close();
  });

  const events = () => page.evaluate(() => (window as any).__events as Progress[]);
  const seen = () => page.evaluate(() => (window as any).__seen as Seen[]);
  const forget = () =>
    page.evaluate(() => {
      (window as any).__events = [];
      (window as any).__seen = [];
    });
  const history = () => page.evaluate(() => JSON.parse(localStorage.getItem('speedHistory') ?? '[]'));
  const tile = (id: string) => page.locator(`[data-result="${id}"] .tile-value`).textContent();
  const label = () => page.locator('.speed-gauge em').textContent();
  const figure = (v: number) => (v >= 100 ? v.toFixed(0) : v.toFixed(1));
  const phaseText = (p: string) => en('st.phase.' + p);

  async function runToEnd(button: string): Promise<Progress[]> {
    await forget();
    await page.getByRole('button', { name: button }).click();
    await expect.poll(async () => (await events()).at(-1)?.phase, { timeout: 60_000, interval: 250 }).toMatch(/^(done|error)$/);
    return events();
  }

  // Checks one finished run: the events in order, the screen through every phase, the figures.
  async function checkRun(ev: Progress[]): Promise<Progress> {
    const phases = ev.map((e) => e.phase).filter((p, i, a) => p !== a[i - 1]);
    expect(phases).toEqual(['ping', 'download', 'upload', 'done']);
    const done = ev.at(-1)!;
    expect(done.progress).toBe(1);
    expect(done.mbps).toBe(0);
    expect(done.error).toBeUndefined();
    // The test server's delay may end a fraction of a millisecond early (Node's timers count
    // whole milliseconds from the loop's cached clock), so the floor allows one millisecond.
    expect(done.pingMs).toBeGreaterThanOrEqual(PING_DELAY_MS - 1);
    expect(done.pingMs).toBeLessThan(1000);
    // Paced at 4 MB/s and 2 MB/s per transfer, four transfers: far from zero, far from loopback speed.
    for (const v of [done.down, done.up]) {
      expect(v).toBeGreaterThan(5);
      expect(v).toBeLessThan(500);
    }
    // Progress only grows within a phase; the upload ticks already carry the download result.
    for (const ph of ['download', 'upload']) {
      const ticks = ev.filter((e) => e.phase === ph).map((e) => e.progress);
      expect(ticks.length).toBeGreaterThan(4);
      expect(ticks).toEqual([...ticks].sort((a, b) => a - b));
    }
    for (const e of ev.filter((x) => x.phase === 'upload')) expect(e.down).toBe(done.down);

    const want = { down: figure(done.down) + ' Mbps', up: figure(done.up) + ' Mbps', ping: figure(done.pingMs) + ' ms' };
    const shown = await seen();
    const labels = shown.map((s) => s.label).filter((l, i, a) => l !== a[i - 1] && l !== en('st.ready'));
    expect(labels).toEqual(['ping', 'download', 'upload', 'done'].map(phaseText));
    for (const s of shown) {
      if (s.label === en('st.ready')) continue;
      const running = s.label !== phaseText('done');
      expect(s.disabled).toBe(running);
      expect(s.button).toBe(en(running ? 'st.running' : 'st.again'));
      if (running) {
        expect(s.bar).not.toBeNull();
        expect(s.bar!).toBeGreaterThanOrEqual(0);
        expect(s.bar!).toBeLessThanOrEqual(100);
      } else expect(s.bar).toBeNull();
      // The tiles fill in as the phases end: latency, then download, then upload.
      const at = ['ping', 'download', 'upload', 'done'].map(phaseText).indexOf(s.label);
      expect(s.ping).toBe(at >= 1 ? want.ping : '-');
      expect(s.down).toBe(at >= 2 ? want.down : '-');
      expect(s.up).toBe(at >= 3 ? want.up : '-');
    }
    const bars = (p: string) => shown.filter((s) => s.label === phaseText(p)).map((s) => s.bar!);
    for (const p of ['download', 'upload']) {
      expect(bars(p)).toEqual([...bars(p)].sort((a, b) => a - b));
      expect(Math.max(...bars(p))).toBeGreaterThan(50);
    }

    // The gauge settles on the download result.
    await expect.poll(() => page.locator('.speed-gauge b').textContent()).toBe(figure(done.down));
    await expect.poll(() => page.locator('.speed-gauge').getAttribute('aria-label')).toBe(done.down.toFixed(0) + ' Mbps');
    for (const id of ['down', 'up', 'ping'] as const) expect(await tile(id)).toBe(want[id]);
    return done;
  }

  function checkRow(text: string, r: Progress) {
    expect(text).toMatch(/^\d{1,2}\/\d{1,2}, \d{2}:\d{2}\s?[AP]M/);
    expect(text).toContain('5G');
    expect(text).toContain(`↓ ${Math.round(r.down)} Mbps`);
    expect(text).toContain(`↑ ${Math.round(r.up)} Mbps`);
    expect(text).toContain(`${Math.round(r.pingMs)} ms`);
  }

  let first: Progress;

  it('a full run shows each phase, fills the tiles in order and keeps the result', async () => {
    expect(await label()).toBe(en('st.ready'));
    expect(await page.locator('.screen[data-screen="speed"] .page-head').textContent()).toContain(en('st.descPhone'));
    expect(await page.locator('.history').count()).toBe(0);
    for (const id of ['down', 'up', 'ping']) expect(await tile(id)).toBe('-');

    first = await checkRun(await runToEnd(en('st.start')));
    expect(server.hits['/generate_204']).toBe(6);
    expect(server.hits['/__down']).toBeGreaterThan(1); // the one-byte probe and the transfers
    expect(server.hits['/files/1Gb.dat']).toBeUndefined(); // the first candidate answered
    expect(server.hits['/__up']).toBeGreaterThan(0);

    const h = await history();
    expect(h).toHaveLength(1);
    expect(h[0]).toMatchObject({ down: first.down, up: first.up, ping: first.pingMs, net: '5G' });
    const rows = page.locator('.history li');
    expect(await rows.count()).toBe(1);
    checkRow((await rows.first().textContent())!, first);
  }, 90_000);

  it('a second run starts from the again button, ignores a second start, and goes first in the history', async () => {
    await forget();
    await page.getByRole('button', { name: en('st.again') }).click();
    await expect.poll(async () => (await events()).some((e) => e.phase === 'download'), { timeout: 20_000 }).toBe(true);
    await rpc(page, 'RunSpeedTest'); // while one runs: nothing new starts
    await expect.poll(async () => (await events()).at(-1)?.phase, { timeout: 60_000, interval: 250 }).toBe('done');
    const ev = await events();
    expect(ev.filter((e) => e.phase === 'ping')).toHaveLength(1);
    expect(ev.filter((e) => e.phase === 'done')).toHaveLength(1);
    const second = await checkRun(ev);

    const h = await history();
    expect(h).toHaveLength(2);
    expect(h[0]).toMatchObject({ down: second.down, up: second.up, ping: second.pingMs });
    expect(h[1]).toMatchObject({ down: first.down, up: first.up, ping: first.pingMs });
    expect(h[0].at).toBeGreaterThanOrEqual(h[1].at);
    const rows = page.locator('.history li');
    expect(await rows.count()).toBe(2);
    checkRow((await rows.nth(0).textContent())!, second);
    checkRow((await rows.nth(1).textContent())!, first);
  }, 90_000);

  it('a server that refuses shows the offline failure and keeps the history', async () => {
    await server.close();
    const ev = await runToEnd(en('st.again'));
    expect(ev.map((e) => e.phase)).toEqual(['ping', 'error']);
    expect(ev[1]).toEqual({ phase: 'error', mbps: 0, progress: 0, pingMs: 0, down: 0, up: 0, error: 'offline' });
    await expect.poll(label).toBe(phaseText('error'));
    // Exact: the words also end the sentence a screen reader is given, out of sight.
    expect(await page.getByText(en('st.offline'), { exact: true }).isVisible()).toBe(true);
    await page.getByRole('button', { name: en('st.again') }).waitFor();
    expect(await page.locator('.speed-card .progress').count()).toBe(0);
    for (const id of ['down', 'up', 'ping']) expect(await tile(id)).toBe('-');
    await expect.poll(() => page.locator('.speed-gauge b').textContent()).toBe('0.0');
    expect(await history()).toHaveLength(2);
    expect(await page.locator('.history li').count()).toBe(2);
  }, 90_000);
});
