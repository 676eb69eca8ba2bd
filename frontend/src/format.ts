import { hasKey, t } from './i18n';

export interface NumUnit {
  num: string;
  unit: string;
}

const GB = 2 ** 30;
const MB = 2 ** 20;

export function rate(bps: number): NumUnit {
  const v = Number.isFinite(bps) ? bps : 0;
  if (v >= 1e9) return { num: (v / 1e9).toFixed(2), unit: 'Gbps' };
  if (v >= 1e6) return { num: (v / 1e6).toFixed(v >= 1e8 ? 0 : 1), unit: 'Mbps' };
  if (v >= 1e3) return { num: (v / 1e3).toFixed(0), unit: 'Kbps' };
  return { num: v.toFixed(0), unit: 'bps' };
}

export function rateText(bps: number): string {
  const r = rate(bps);
  return r.num + ' ' + r.unit;
}

export function bytes(n: number): string {
  const v = Number.isFinite(n) ? n : 0;
  if (v >= GB) return (v / GB).toFixed(v >= 10 * GB ? 1 : 2) + ' GB';
  if (v >= MB) return (v / MB).toFixed(0) + ' MB';
  if (v >= 1024) return (v / 1024).toFixed(0) + ' KB';
  return String(Math.round(v)) + ' B';
}

export function duration(seconds: number): string {
  const sec = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  if (h > 0) return t('dur.h', { h, m });
  if (m > 0) return t('dur.m', { m, s });
  return t('dur.s', { s });
}

const FIXED_NAMES: Record<string, string> = {
  'chrome.exe': 'Chrome',
  'msedge.exe': 'Microsoft Edge',
  'firefox.exe': 'Firefox',
  'zoom.exe': 'Zoom',
  'ms-teams.exe': 'Teams',
  'discord.exe': 'Discord',
  'steam.exe': 'Steam',
  'steamwebhelper.exe': 'Steam',
  'onedrive.exe': 'OneDrive',
  'spotify.exe': 'Spotify',
  'slack.exe': 'Slack',
  'code.exe': 'VS Code',
};

export function appName(name: string): string {
  if (name.startsWith('device:')) return t('app.device', { ip: name.slice('device:'.length) });
  if (hasKey('appn.' + name)) return t('appn.' + name);
  if (Object.prototype.hasOwnProperty.call(FIXED_NAMES, name)) return FIXED_NAMES[name];
  return name.replace(/\.exe$/, '');
}

export function phoneModel(model: string): string {
  return model.replace(/^samsung /i, 'Galaxy ');
}

// Average of the newest three values (fewer when the list is shorter); 0 for an empty list.
export function recentAverage(list: readonly number[]): number {
  const last = list.slice(-3);
  if (last.length === 0) return 0;
  return last.reduce((a, b) => a + b, 0) / last.length;
}

// --- live speed chart ---------------------------------------------------------------------

const CHART_STEPS_MBPS = [10, 20, 50, 100, 200, 300, 500, 1000, 2000];

export function speedChartTop(down: readonly number[], up: readonly number[]): number {
  const m = 1.1 * Math.max(1e7, ...down, ...up);
  for (const s of CHART_STEPS_MBPS) if (s * 1e6 >= m) return s * 1e6;
  return m;
}

// Rate in the chart tooltip: megabits from 10^6 up, kilobits below, and "0 Mbps" for nothing.
export function chartRate(bps: number): string {
  if (bps >= 1e6) return (bps / 1e6).toFixed(bps >= 1e8 ? 0 : 1) + ' Mbps';
  if (bps >= 1e3) return (bps / 1e3).toFixed(0) + ' Kbps';
  return '0 Mbps';
}

// --- signal ---------------------------------------------------------------------------------

export type Tone = 'success' | 'warning' | 'danger';

export interface Band {
  key: string;
  tone: Tone;
}

export function signalBand(dbm: number): Band {
  if (dbm >= -85) return { key: 'sig.excellent', tone: 'success' };
  if (dbm >= -95) return { key: 'sig.good', tone: 'success' };
  if (dbm >= -105) return { key: 'sig.fair', tone: 'warning' };
  return { key: 'sig.weak', tone: 'danger' };
}

export function signalAdvice(dbm: number): string {
  if (dbm >= -95) return 'sig.tipGood';
  if (dbm >= -105) return 'sig.tipFair';
  return 'sig.tipWeak';
}

export interface SignalFigures {
  best: number;
  worst: number;
  avg: number;
  bestAge: number;
  g: number;
  trend: 'up' | 'down' | 'flat';
}

const mean = (a: readonly number[]) => a.reduce((x, y) => x + y, 0) / a.length;

export function signalFigures(history: readonly number[]): SignalFigures {
  const v = history.filter((x) => x !== 0);
  const L = v.length;
  if (L === 0) return { best: 0, worst: 0, avg: 0, bestAge: 0, g: 0, trend: 'flat' };
  const best = Math.max(...v);
  const worst = Math.min(...v);
  const avg = Math.round(mean(v));
  const bestAge = L - 1 - v.lastIndexOf(best);
  const g = L >= 10 ? Math.round(mean(v.slice(L - 3)) - mean(v.slice(L - 10, L - 7))) : 0;
  const trend = g >= 2 ? 'up' : g <= -2 ? 'down' : 'flat';
  return { best, worst, avg, bestAge, g, trend };
}

// Position of a dBm value on the finder's scale, 0 at -125 and 1 at -70.
export function dbmPosition(v: number): number {
  return Math.min(1, Math.max(0, (v + 125) / 55));
}

// --- hotspot --------------------------------------------------------------------------------

const wifiEscape = (s: string) => s.replace(/[\\;,:"]/g, (c) => '\\' + c);

export function wifiJoinText(ssid: string, pass: string): string {
  return 'WIFI:T:WPA;S:' + wifiEscape(ssid) + ';P:' + wifiEscape(pass) + ';;';
}

// --- usage ----------------------------------------------------------------------------------

export interface CapMeter {
  share: number;
  tone: 'danger' | 'warning' | 'primary';
}

export function capMeter(today: number, cap: number): CapMeter {
  const share = Math.min(1, cap > 0 ? today / cap : 0);
  return { share, tone: share >= 1 ? 'danger' : share >= 0.8 ? 'warning' : 'primary' };
}

// Weekday of a YYYY-MM-DD date, taken at local midnight; -1 for a malformed date.
export function weekdayOf(date: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return -1;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getDay();
}

// --- speed test -----------------------------------------------------------------------------

export function mbpsFigure(v: number): string {
  return v.toFixed(v >= 100 ? 0 : 1);
}

export function speedGaugePos(v: number): number {
  return Math.min(1, Math.log10(1 + Math.max(0, v)) / 3);
}
