// The application started in preview mode in a throw-away home, and headless Chromium beside it,
// for the front-end benchmarks: withPreview(fn) calls fn({ browser, url, root }) and ends both,
// and removes the home, whatever fn does.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const root = resolve(import.meta.dirname, '../..');

export async function withPreview(fn) {
  const bin = join(root, process.env.BUILD_DIR ?? 'build', 'app/nuvani');
  if (!existsSync(bin)) {
    console.error('bench ui: ' + bin + ' is not built');
    process.exit(1);
  }
  const home = mkdtempSync(join(tmpdir(), 'nuvani-bench-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), NUVANI_PREVIEW: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.NUVANI_PAGE;
  const app = spawn(bin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let browser;
  try {
    const url = await new Promise((ok, fail) => {
      let err = '';
      const timer = setTimeout(() => fail(new Error('no ui address: ' + err)), 20000);
      app.stderr.on('data', (d) => {
        err += d;
        const m = /nuvani: ui at (\S+)/.exec(err);
        if (m) {
          clearTimeout(timer);
          ok(m[1]);
        }
      });
      app.on('exit', (c) => fail(new Error('application exited ' + c + ': ' + err)));
    });
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    await fn({ browser, url, root });
  } finally {
    await browser?.close();
    app.kill('SIGTERM');
    await new Promise((r) => (app.exitCode !== null ? r() : app.once('exit', r)));
    rmSync(home, { recursive: true, force: true });
  }
}
