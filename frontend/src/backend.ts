// The calling layer over the desktop shell's loopback bridge. Screens call App.<Operation>() and
// subscribe to events by name; nothing else in the front end knows about HTTP.
// The bridge authenticates by the cookie it set on the first load, so same-origin requests are
// all it takes; X-Nuvani-Secret is for clients without that cookie and never needed here.

export class BackendError extends Error {
  constructor(readonly op: string, readonly status: number, message: string) {
    super(`${op}: ${message}`);
  }
}

// A call the page asked before its script ran (index.html), taken once; a later call asks anew.
function early(op: string, args: unknown[]): Promise<Response> | undefined {
  const boot = (globalThis as { nuvaniBoot?: Record<string, Promise<Response> | undefined> }).nuvaniBoot;
  const asked = args.length === 0 ? boot?.[op] : undefined;
  if (asked) boot![op] = undefined;
  return asked;
}

async function rpc<T = unknown>(op: string, ...args: unknown[]): Promise<T> {
  const res = await (early(op, args) ??
    fetch('/rpc/' + op, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(args),
    }));
  const text = await res.text();
  let body: unknown = null;
  try {
    body = text === '' ? null : JSON.parse(text);
  } catch {
    body = null;
  }
  if (!res.ok) {
    const err = body && typeof body === 'object' && 'error' in body ? String((body as { error: unknown }).error) : res.statusText;
    throw new BackendError(op, res.status, err);
  }
  return body as T;
}

export const App = {
  GetSettings: () => rpc('GetSettings'),
  SaveSettings: (s: unknown) => rpc<null>('SaveSettings', s),
  Version: () => rpc('Version'),
  PreviewPage: () => rpc('PreviewPage'),
  UIReady: () => rpc<null>('UIReady'),
  SetUILanguage: (code: string) => rpc<null>('SetUILanguage', code),
  ShowWindow: () => rpc<null>('ShowWindow'),
  HideWindow: () => rpc<null>('HideWindow'),
  QuitApp: () => rpc<null>('QuitApp'),
  Connect: () => rpc<null>('Connect'),
  Disconnect: () => rpc<null>('Disconnect'),
  GetUsage: () => rpc('GetUsage'),
  SetAppRoute: (name: string, route: string) => rpc<null>('SetAppRoute', name, route),
  SetAppBlocked: (name: string, blocked: boolean) => rpc<null>('SetAppBlocked', name, blocked),
  SetSpeedLimit: (name: string, mbps: number) => rpc<null>('SetSpeedLimit', name, mbps),
  HotspotStatus: () => rpc('HotspotStatus'),
  HotspotStart: () => rpc('HotspotStart'),
  HotspotStop: () => rpc('HotspotStop'),
  RunSpeedTest: () => rpc<null>('RunSpeedTest'),
  AutoFix: () => rpc('AutoFix'),
  Diagnostics: () => rpc('Diagnostics'),
  OpenURL: (url: string) => rpc<null>('OpenURL', url),
};

// --- events -----------------------------------------------------------------------------------

type Listener = (data: unknown) => void;
const listeners = new Map<string, Set<Listener>>();
let source: EventSource | null = null;
// The number of the last event delivered: every event of the bridge carries one, one more than
// the event before it.
let lastId = 0;

// Events the bridge keeps (the last two minutes of ticks) and sends again to a stream that asks
// for those after the last one it had: a page may stop listening to these while no one sees it
// and lose nothing.
const REPLAYED = new Set(['tick']);

function hidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

function deliver(name: string, ev: MessageEvent): void {
  // A stream that reconnected by itself asks again from where it first started: what was
  // delivered already is not delivered twice.
  const id = ev.lastEventId === '' ? NaN : Number(ev.lastEventId);
  if (Number.isFinite(id)) {
    if (id <= lastId) return;
    lastId = id;
  }
  let data: unknown;
  try {
    data = JSON.parse(ev.data);
  } catch {
    return; // a record we cannot read is dropped, not drawn
  }
  for (const fn of [...(listeners.get(name) ?? [])]) fn(data);
}

function open(): void {
  if (source || typeof EventSource === 'undefined') return;
  // A page loaded anew asks from the start (since=0) and so gets the kept history at once.
  // EventSource reconnects by itself after a dropped stream.
  const es = new EventSource('/events?since=' + lastId);
  for (const name of listeners.keys()) es.addEventListener(name, (ev: MessageEvent) => deliver(name, ev));
  source = es;
}

function close(): void {
  source?.close();
  source = null;
}

// While the window is hidden the stream closes, unless someone waits for an event that is not
// kept (a speed test running): a page no one sees then wakes for nothing, and gets what it
// missed when it is shown again.
function follow(): void {
  const needed = [...listeners].some(([name, set]) => set.size > 0 && !REPLAYED.has(name));
  if (hidden() && !needed) close();
  else open();
}

if (typeof document !== 'undefined') document.addEventListener('visibilitychange', follow);

export function subscribe(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    listeners.set(name, (set = new Set()));
    // A name new to an open stream: the stream starts again, from the last event had, to
    // listen for it too.
    close();
  }
  set.add(fn);
  follow();
  return () => {
    set!.delete(fn);
    follow();
  };
}

// --- window -----------------------------------------------------------------------------------

async function windowCall(path: string, body?: unknown): Promise<void> {
  await fetch('/window/' + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: body === undefined ? '' : JSON.stringify(body),
  }).catch(() => undefined);
}

export const Win = {
  setTitle: (title: string) => windowCall('title', title),
  minimise: () => windowCall('minimise'),
  drag: () => windowCall('drag'),
};
