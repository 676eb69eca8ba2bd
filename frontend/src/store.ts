import { useEffect, useState } from 'preact/hooks';
import { App } from './backend';
import { IDLE_SNAPSHOT, readSettings, type Settings, type Snapshot } from './model';
import type { Lang } from './i18n';

export const PAGES = ['home', 'signal', 'hotspot', 'usage', 'saver', 'speed', 'settings', 'help'] as const;
export type Page = (typeof PAGES)[number];

export function isPage(v: string): v is Page {
  return (PAGES as readonly string[]).includes(v);
}

export const HISTORY_RATE = 60;
export const HISTORY_SIGNAL = 120;

export interface ShellState {
  page: Page;
  snapshot: Snapshot;
  settings: Settings | null;
  version: string;
  collapsed: boolean;
  down: number[];
  up: number[];
  dbm: number[];
  lang: Lang;
  // The last settings change could not be saved; the screen shows the settings in force.
  saveFailed: boolean;
}

function readCollapsed(): boolean {
  try {
    return localStorage.getItem('sidebar') === 'collapsed';
  } catch {
    return false;
  }
}

// The page shown, kept for the page's next load in this window: the desktop shell ends the page's
// process while the window sits in the tray and loads the page anew when it is shown.
const KEPT_PAGE = 'page';

function readKeptPage(): Page {
  try {
    const v = sessionStorage.getItem(KEPT_PAGE) ?? '';
    return isPage(v) ? v : 'home';
  } catch {
    return 'home';
  }
}

export function keepPage(): void {
  try {
    sessionStorage.setItem(KEPT_PAGE, shell.page);
  } catch {
    /* storage unavailable: the next load starts on Home */
  }
}

// A load the page itself sees coming (reload, navigation) starts afresh on Home as before.
export function forgetPage(): void {
  try {
    sessionStorage.removeItem(KEPT_PAGE);
  } catch {
    /* nothing kept */
  }
}

export const shell: ShellState = {
  page: readKeptPage(),
  snapshot: IDLE_SNAPSHOT,
  settings: null,
  version: '',
  collapsed: readCollapsed(),
  down: [],
  up: [],
  dbm: [],
  lang: 'ko',
  saveFailed: false,
};

const watchers = new Set<() => void>();
let drawPending = false;

function redraw(): void {
  drawPending = false;
  for (const w of [...watchers]) w();
}

// Changes are drawn once per animation frame, however many arrive before it: a tick, the
// settings and a language change in one frame cost one pass over the page. A page no one sees
// gets no animation frames, so nothing is drawn while the window is hidden; the next frame
// after it shows draws the state as it is then.
export function update(patch: Partial<ShellState>): void {
  Object.assign(shell, patch);
  if (drawPending) return;
  if (typeof requestAnimationFrame === 'undefined') return redraw();
  drawPending = true;
  requestAnimationFrame(redraw);
}

// Re-renders the calling component on every change of the shell state.
export function useShell(): ShellState {
  const [, setN] = useState(0);
  useEffect(() => {
    const bump = () => setN((n) => n + 1);
    watchers.add(bump);
    return () => void watchers.delete(bump);
  }, []);
  return shell;
}

const keep = (list: number[], v: number, n: number) => {
  const next = list.length >= n ? list.slice(list.length - n + 1) : list.slice();
  next.push(v);
  return next;
};

export function pushTick(s: Snapshot): void {
  const on = s.state === 'connected';
  update({
    down: keep(shell.down, on ? s.downBps : 0, HISTORY_RATE),
    up: keep(shell.up, on ? s.upBps : 0, HISTORY_RATE),
    dbm: keep(shell.dbm, on ? s.phone.signalDbm : 0, HISTORY_SIGNAL),
    snapshot: s,
  });
}

// A failed bound call leaves the screen as it was and says nothing.
export function quiet<T>(p: Promise<T>): Promise<T | undefined> {
  return p.catch(() => undefined);
}

// The one settings copy. Each change builds the whole record anew from the copy with one member
// changed, makes it the copy, and sends it whole. Changes and reloads run one after another, so
// a save never starts from a copy that a pending reload is about to replace, and the back end
// receives the saves in the order the user made them.
let settingsQueue: Promise<unknown> = Promise.resolve();

function queued(step: () => Promise<unknown>): Promise<void> {
  const next = settingsQueue.then(step, step).then(() => undefined, () => undefined);
  settingsQueue = next;
  return next;
}

// A change shows at once; when its save fails, the screen goes back to the settings in force
// (the back end's record, or the copy from before the change when even that cannot be read) and
// says so, so that it never shows a value that was not saved.
export function saveSettings(change: (s: Settings) => Partial<Settings>): Promise<void> {
  return queued(async () => {
    if (!shell.settings) return;
    const before = shell.settings;
    const next: Settings = { ...before, ...change(before) };
    update({ settings: next, saveFailed: false });
    try {
      await App.SaveSettings(next);
    } catch {
      let inForce = before;
      try {
        inForce = readSettings(await App.GetSettings());
      } catch {
        // the copy from before the change stands
      }
      update({ settings: inForce, saveFailed: true });
    }
  });
}

export function dismissSaveFailed(): void {
  update({ saveFailed: false });
}

export function saveSetting<K extends keyof Settings>(key: K, value: Settings[K]): Promise<void> {
  return saveSettings(() => ({ [key]: value }) as Partial<Settings>);
}

// After a call that changed the settings on the back end's side (a route change, the first start
// of the hotspot), the copy is reloaded so that no later save puts the old values back.
export function reloadSettings(): Promise<void> {
  return queued(async () => {
    const s = await App.GetSettings();
    update({ settings: readSettings(s) });
  });
}

// Runs a call that changes the settings on the back end's side, then reloads the copy; saves made
// meanwhile wait for both. The call's own result (or failure) is handed back.
export function withSettingsReload<T>(call: () => Promise<T>): Promise<T> {
  let result: Promise<T>;
  const done = queued(async () => {
    result = call();
    try {
      await result;
    } finally {
      update({ settings: readSettings(await App.GetSettings()) });
    }
  });
  return done.then(() => result!);
}

export function setPage(page: Page): void {
  update({ page });
}

export function setCollapsed(collapsed: boolean, store: boolean): void {
  update({ collapsed });
  if (!store) return;
  try {
    localStorage.setItem('sidebar', collapsed ? 'collapsed' : 'open');
  } catch {
    /* storage unavailable: the choice lasts for this page only */
  }
}
