// The calling layer over the desktop shell's loopback bridge. Screens call App.<Operation>() and
// subscribe to events by name; nothing else in the front end knows about HTTP.
// The bridge authenticates by the cookie it set on the first load, so same-origin requests are
// all it takes; X-Nuvani-Secret is for clients without that cookie and never needed here.

export class BackendError extends Error {
  constructor(readonly op: string, readonly status: number, message: string) {
    super(`${op}: ${message}`);
  }
}

async function rpc<T = unknown>(op: string, ...args: unknown[]): Promise<T> {
  const res = await fetch('/rpc/' + op, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify(args),
  });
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
const attached = new Set<string>();
let source: EventSource | null = null;

function ensureSource(): EventSource | null {
  if (source) return source;
  if (typeof EventSource === 'undefined') return null;
  // EventSource reconnects by itself after a dropped stream.
  source = new EventSource('/events');
  return source;
}

function attach(name: string): void {
  const es = ensureSource();
  if (!es || attached.has(name)) return;
  attached.add(name);
  es.addEventListener(name, (ev: MessageEvent) => {
    let data: unknown;
    try {
      data = JSON.parse(ev.data);
    } catch {
      return; // a record we cannot read is dropped, not drawn
    }
    for (const fn of [...(listeners.get(name) ?? [])]) fn(data);
  });
}

export function subscribe(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  attach(name);
  return () => {
    set!.delete(fn);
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
