// Starts the real application in preview mode with a throw-away home, and drives its page in
// headless Chromium. Nothing here stands in for the back end.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page, type ConsoleMessage } from 'playwright-core';

export const REPO = resolve(__dirname, '../..');
export const BUILD = resolve(REPO, process.env.BUILD_DIR ?? 'build');
export const APP_BIN = process.env.NUVANI_BIN ?? join(BUILD, 'app/nuvani');
export const SHOTS = join(BUILD, 'ui-shots');

export interface RunningApp {
  url: string;
  origin: string;
  secret: string;
  home: string;
  stderr: () => string;
  stop: () => Promise<void>;
}

const URL_LINE = /nuvani: ui at (http:\/\/127\.0\.0\.1:\d+)\/\?s=([0-9a-f]{64})/;

export async function startApp(opts: { preview?: string; page?: string; env?: Record<string, string> } = {}): Promise<RunningApp> {
  const home = mkdtempSync(join(tmpdir(), 'nuvani-ui-'));
  mkdirSync(join(home, '.config'), { recursive: true });
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) if (v !== undefined && k !== 'DISPLAY' && k !== 'WAYLAND_DISPLAY') env[k] = v;
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    NUVANI_PREVIEW: opts.preview ?? '1',
    ...(opts.page ? { NUVANI_PAGE: opts.page } : {}),
    ...(opts.env ?? {}),
  });
  const child: ChildProcess = spawn(APP_BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const found = await new Promise<RegExpExecArray>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('no ui address within 20 s; stderr:\n' + err)), 20_000);
    child.stderr!.on('data', (d: Buffer) => {
      err += d.toString();
      const m = URL_LINE.exec(err);
      if (m) {
        clearTimeout(timer);
        ok(m);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`application exited (${code}) before printing its address; stderr:\n${err}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise<void>((r) => child.once('exit', () => r()));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(t);
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { url: found[0].slice('nuvani: ui at '.length), origin: found[1], secret: found[2], home, stderr: () => err, stop };
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  errors: string[];
  close: () => Promise<void>;
}

// Opens the launch address in a fresh context; every console error and uncaught exception of
// the page is collected for the test to check.
export async function openUi(
  browser: Browser,
  app: RunningApp,
  opts: { locale?: string; colorScheme?: 'light' | 'dark'; width?: number; height?: number } = {},
): Promise<Opened> {
  const context = await browser.newContext({
    locale: opts.locale ?? 'ko-KR',
    colorScheme: opts.colorScheme ?? 'light',
    viewport: { width: opts.width ?? 1000, height: opts.height ?? 720 },
    deviceScaleFactor: 1,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('console', (m: ConsoleMessage) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.url);
  return { context, page, errors, close: () => context.close() };
}

// Calls a bound operation from inside the page, as the page itself does.
export async function rpc<T = unknown>(page: Page, op: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(
    async ([op, args]) => {
      const r = await fetch('/rpc/' + op, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
      const text = await r.text();
      if (!r.ok) throw new Error(op + ': ' + r.status + ' ' + text);
      return text ? JSON.parse(text) : null;
    },
    [op, args] as const,
  ) as Promise<T>;
}

// Waits for the shell to be drawn (settings loaded) and for at least `ticks` snapshots.
export async function ready(page: Page, ticks = 0): Promise<void> {
  await page.waitForSelector('.shell');
  if (ticks > 0)
    await page.waitForFunction((n) => ((window as any).__nuvani?.down?.length ?? 0) >= n, ticks, { timeout: 15_000 });
}

export function shotsDir(): string {
  if (!existsSync(SHOTS)) mkdirSync(SHOTS, { recursive: true });
  return SHOTS;
}

export const haveApp = existsSync(APP_BIN);
