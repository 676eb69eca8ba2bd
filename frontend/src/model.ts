// Records from the back end, and the readers that turn whatever arrives into a well-formed
// record: missing members, nulls and wrong types fall back to the idle values, so a malformed
// record can never break a screen.

export type State = 'idle' | 'waiting' | 'unauthorized' | 'installing' | 'starting' | 'connecting' | 'connected' | string;

export interface PhoneStatus {
  model: string;
  android: string;
  appVersion: string;
  battery: number;
  charging: boolean;
  tempC: number;
  net: string;
  signalLevel: number;
  signalDbm: number;
  carrier: string;
}

export interface Quality {
  score: number;
  label: string;
  advice: string;
  pingMs: number;
  jitterMs: number;
  lossPct: number;
}

export interface Snapshot {
  state: State;
  message: string;
  device: string;
  phone: PhoneStatus;
  downBps: number;
  upBps: number;
  sessionBytes: number;
  todayBytes: number;
  connectedSec: number;
  linkRttMs: number;
  pingMs: number;
  flows: number;
  usingPhone: boolean;
  hot: boolean;
  engineError: string;
  quality: Quality;
  capBytes: number;
  cableUnstable: boolean;
}

export interface Settings {
  agreed: boolean;
  autoConnect: boolean;
  startWithWindows: boolean;
  mode: string;
  gameMode: boolean;
  heatGuard: boolean;
  dataSaver: string[];
  blockedApps: string[];
  directApps: string[];
  theme: string;
  hotspotSsid: string;
  hotspotPass: string;
  notifications: boolean;
  language: string;
  dailyCapGB: number;
  capAutoSaver: boolean;
  speedLimits: Record<string, number>;
  showTips: boolean;
  hiddenTips: string[];
  [other: string]: unknown;
}

export interface DayUsage {
  date: string;
  up: number;
  down: number;
}

export interface AppUsage {
  name: string;
  up: number;
  down: number;
  blocked: boolean;
  direct: boolean;
}

export interface UsageReport {
  days: DayUsage[];
  month: number;
  apps: AppUsage[];
}

export interface HotspotStatus {
  on: boolean;
  ssid: string;
  passphrase: string;
  clients: number;
  maxClients: number;
  devices: string[];
  error: string;
}

export interface FixStep {
  name: string;
  ok: boolean;
  detail: string;
  param: string;
}

export interface SpeedProgress {
  phase: string;
  mbps: number;
  progress: number;
  pingMs: number;
  down: number;
  up: number;
  error: string;
}

type Obj = Record<string, unknown>;

const obj = (v: unknown): Obj => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const bool = (v: unknown): boolean => v === true;
const strList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function readPhone(v: unknown): PhoneStatus {
  const o = obj(v);
  return {
    model: str(o.model),
    android: str(o.android),
    appVersion: str(o.appVersion),
    battery: num(o.battery),
    charging: bool(o.charging),
    tempC: num(o.tempC),
    net: str(o.net),
    signalLevel: num(o.signalLevel),
    signalDbm: num(o.signalDbm),
    carrier: str(o.carrier),
  };
}

export function readQuality(v: unknown): Quality {
  const o = obj(v);
  return {
    score: num(o.score),
    label: str(o.label),
    advice: str(o.advice),
    pingMs: num(o.pingMs),
    jitterMs: num(o.jitterMs),
    lossPct: num(o.lossPct),
  };
}

export function readSnapshot(v: unknown): Snapshot {
  const o = obj(v);
  return {
    state: str(o.state) || 'idle',
    message: str(o.message),
    device: str(o.device),
    phone: readPhone(o.phone),
    downBps: num(o.downBps),
    upBps: num(o.upBps),
    sessionBytes: num(o.sessionBytes),
    todayBytes: num(o.todayBytes),
    connectedSec: num(o.connectedSec),
    linkRttMs: num(o.linkRttMs),
    pingMs: num(o.pingMs),
    flows: num(o.flows),
    usingPhone: bool(o.usingPhone),
    hot: bool(o.hot),
    engineError: str(o.engineError),
    quality: readQuality(o.quality),
    capBytes: num(o.capBytes),
    cableUnstable: bool(o.cableUnstable),
  };
}

export const IDLE_SNAPSHOT: Snapshot = readSnapshot({});

// Settings keep every member the back end sent (a save returns the whole record), with the
// members this front end reads made well-formed and given the documented defaults.
export function readSettings(v: unknown): Settings {
  const o = obj(v);
  const b = (k: string, d: boolean) => (typeof o[k] === 'boolean' ? (o[k] as boolean) : d);
  const s = (k: string, d: string) => (typeof o[k] === 'string' ? (o[k] as string) : d);
  const limits: Record<string, number> = {};
  for (const [k, x] of Object.entries(obj(o.speedLimits))) if (typeof x === 'number' && Number.isFinite(x)) limits[k] = x;
  return {
    ...o,
    agreed: b('agreed', false),
    autoConnect: b('autoConnect', true),
    startWithWindows: b('startWithWindows', false),
    mode: s('mode', 'phone'),
    gameMode: b('gameMode', false),
    heatGuard: b('heatGuard', true),
    dataSaver: strList(o.dataSaver),
    blockedApps: strList(o.blockedApps),
    directApps: strList(o.directApps),
    theme: s('theme', 'system'),
    hotspotSsid: s('hotspotSsid', ''),
    hotspotPass: s('hotspotPass', ''),
    notifications: b('notifications', true),
    language: s('language', 'auto'),
    dailyCapGB: num(o.dailyCapGB),
    capAutoSaver: b('capAutoSaver', true),
    speedLimits: limits,
    showTips: b('showTips', true),
    hiddenTips: strList(o.hiddenTips),
  };
}

export function readUsage(v: unknown): UsageReport {
  const o = obj(v);
  const days = Array.isArray(o.days) ? o.days.map((d) => { const x = obj(d); return { date: str(x.date), up: num(x.up), down: num(x.down) }; }) : [];
  const apps = Array.isArray(o.apps)
    ? o.apps.map((a) => { const x = obj(a); return { name: str(x.name), up: num(x.up), down: num(x.down), blocked: bool(x.blocked), direct: bool(x.direct) }; })
    : [];
  return { days, month: num(o.month), apps };
}

export function readHotspot(v: unknown): HotspotStatus {
  const o = obj(v);
  return {
    on: bool(o.on),
    ssid: str(o.ssid),
    passphrase: str(o.passphrase),
    clients: num(o.clients),
    maxClients: num(o.maxClients),
    devices: strList(o.devices),
    error: str(o.error),
  };
}

export function readFixSteps(v: unknown): FixStep[] {
  if (!Array.isArray(v)) return [];
  return v.map((s) => { const o = obj(s); return { name: str(o.name), ok: bool(o.ok), detail: str(o.detail), param: str(o.param) }; });
}

export function readSpeedProgress(v: unknown): SpeedProgress {
  const o = obj(v);
  return {
    phase: str(o.phase),
    mbps: num(o.mbps),
    progress: num(o.progress),
    pingMs: num(o.pingMs),
    down: num(o.down),
    up: num(o.up),
    error: str(o.error),
  };
}
