import { render } from 'preact';
import 'pretendard/dist/web/variable/pretendardvariable-dynamic-subset.css';
import './style.css';
import { App, subscribe } from './backend';
import { readSettings, readSnapshot } from './model';
import { forgetPage, isPage, keepPage, pushTick, setCollapsed, shell, update } from './store';
import { Shell } from './shell';

const root = document.getElementById('root')!;
let drawn = false;

function drawOnce() {
  if (drawn) return;
  drawn = true;
  render(<Shell />, root);
  // The back end shows the window on UIReady; two frames later the first drawing is on screen,
  // so the window never appears empty.
  requestAnimationFrame(() => requestAnimationFrame(() => void App.UIReady().catch(() => undefined)));
}

async function loadSettings(): Promise<void> {
  for (;;) {
    try {
      update({ settings: readSettings(await App.GetSettings()) });
      drawOnce();
      return;
    } catch {
      // Nothing is drawn without settings; the bridge may still be starting, so ask again.
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

subscribe('tick', (data) => pushTick(readSnapshot(data)));

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') keepPage();
});
window.addEventListener('pagehide', forgetPage);

App.Version()
  .then((v) => update({ version: typeof v === 'string' ? v : '' }))
  .catch(() => undefined);

App.PreviewPage()
  .then((v) => {
    if (typeof v !== 'string' || v === '') return;
    const at = v.indexOf(':');
    const page = at < 0 ? v : v.slice(0, at);
    const variant = at < 0 ? '' : v.slice(at + 1);
    if (isPage(page)) update({ page });
    if (variant === 'collapsed') setCollapsed(true, false);
    if (variant === 'bottom')
      setTimeout(() => {
        const main = document.getElementById('main');
        if (main) main.scrollTop = main.scrollHeight;
      }, 800);
  })
  .catch(() => undefined);

void loadSettings();

// Kept for the browser tests and for poking at the page by hand.
(window as unknown as { __nuvani: unknown }).__nuvani = shell;
