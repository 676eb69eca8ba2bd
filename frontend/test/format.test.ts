import { describe, expect, it, beforeEach } from 'vitest';
import {
  appName, bytes, capMeter, chartRate, duration, mbpsFigure, phoneModel, rate, recentAverage, signalAdvice, signalBand,
  signalFigures, speedChartTop, speedGaugePos, weekdayOf, wifiJoinText,
} from '../src/format';
import { setCurrentLang } from '../src/i18n';

beforeEach(() => setCurrentLang('en'));

describe('rate format', () => {
  it.each([
    [0, '0', 'bps'],
    [999, '999', 'bps'],
    [1000, '1', 'Kbps'],
    [99_999, '100', 'Kbps'],
    [100_000, '100', 'Kbps'],
    [5_000_000, '5.0', 'Mbps'],
    [12_340_000, '12.3', 'Mbps'],
    [99_990_000, '100.0', 'Mbps'],
    [100_000_000, '100', 'Mbps'],
    [255_400_000, '255', 'Mbps'],
    [1_000_000_000, '1.00', 'Gbps'],
    [2_345_000_000, '2.35', 'Gbps'],
    [Number.NaN, '0', 'bps'],
  ])('%d bit/s shows as %s %s', (v, num, unit) => {
    expect(rate(v)).toEqual({ num, unit });
  });
});

describe('byte format', () => {
  const GB = 2 ** 30;
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [2 ** 20, '1 MB'],
    [1.5 * 2 ** 20, '2 MB'],
    [GB, '1.00 GB'],
    [5 * GB, '5.00 GB'],
    [9.999 * GB, '10.00 GB'],
    [10 * GB, '10.0 GB'],
    [12 * GB, '12.0 GB'],
  ])('%d bytes show as %s', (v, text) => {
    expect(bytes(v)).toBe(text);
  });
});

describe('duration format', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m 0s'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [3660, '1h 1m'],
    [90061, '25h 1m'],
  ])('%d s shows as %s', (v, text) => {
    expect(duration(v)).toBe(text);
  });

  it('uses the display language', () => {
    setCurrentLang('ko');
    expect(duration(3660)).toBe('1시간 1분');
    expect(duration(61)).toBe('1분 1초');
  });
});

describe('application display name', () => {
  it.each([
    ['device:192.168.137.12', 'Device 192.168.137.12'],
    ['svchost.exe', 'Windows services'],
    ['system', 'Windows system'],
    ['kakaotalk.exe', 'KakaoTalk'],
    ['chrome.exe', 'Chrome'],
    ['steamwebhelper.exe', 'Steam'],
    ['code.exe', 'VS Code'],
    ['obs64.exe', 'obs64'],
    ['updater', 'updater'],
    ['toString', 'toString'],
  ])('%s shows as %s', (name, shown) => {
    expect(appName(name)).toBe(shown);
  });

  it('translates the named processes', () => {
    setCurrentLang('ko');
    expect(appName('kakaotalk.exe')).toBe('카카오톡');
    expect(appName('device:10.0.0.2')).toBe('기기 10.0.0.2');
  });
});

it('phone model: a leading samsung in any case becomes Galaxy', () => {
  expect(phoneModel('samsung SM-S938N')).toBe('Galaxy SM-S938N');
  expect(phoneModel('SAMSUNG SM-A546')).toBe('Galaxy SM-A546');
  expect(phoneModel('Pixel 9 samsung ')).toBe('Pixel 9 samsung ');
});

describe('status chip average', () => {
  it('averages the newest three values', () => {
    expect(recentAverage([])).toBe(0);
    expect(recentAverage([300])).toBe(300);
    expect(recentAverage([1e9, 99_999, 99_999, 99_999])).toBe(99_999);
    expect(recentAverage([0, 150_000, 150_000])).toBe(100_000);
  });
});

describe('live speed chart', () => {
  const flat = (v: number) => new Array(60).fill(v);
  it.each([
    [0, 20e6],
    [5_000_000, 20e6],
    [18_181_818, 20e6],
    [18_181_819, 50e6],
    [18_000_000, 20e6],
    [200_000_000, 300e6],
    [1_900_000_000, 1.1 * 1_900_000_000],
  ])('every value at %d bit/s puts the top at %d', (v, top) => {
    expect(speedChartTop(flat(v), flat(0))).toBeCloseTo(top, 0);
  });

  it('takes the larger series', () => {
    expect(speedChartTop(flat(1e6), [...flat(0), 60e6])).toBe(100e6);
  });

  it.each([
    [0, '0 Mbps'],
    [999, '0 Mbps'],
    [1000, '1 Kbps'],
    [5_500_000, '5.5 Mbps'],
    [123_400_000, '123 Mbps'],
  ])('tooltip shows %d bit/s as %s', (v, text) => {
    expect(chartRate(v)).toBe(text);
  });
});

describe('signal bands and advice', () => {
  it.each([
    [-60, 'sig.excellent', 'success', 'sig.tipGood'],
    [-85, 'sig.excellent', 'success', 'sig.tipGood'],
    [-86, 'sig.good', 'success', 'sig.tipGood'],
    [-95, 'sig.good', 'success', 'sig.tipGood'],
    [-96, 'sig.fair', 'warning', 'sig.tipFair'],
    [-105, 'sig.fair', 'warning', 'sig.tipFair'],
    [-106, 'sig.weak', 'danger', 'sig.tipWeak'],
    [-150, 'sig.weak', 'danger', 'sig.tipWeak'],
  ])('%d dBm is %s in %s with %s', (dbm, key, tone, advice) => {
    expect(signalBand(dbm)).toEqual({ key, tone });
    expect(signalAdvice(dbm)).toBe(advice);
  });
});

describe('signal figures', () => {
  it('is all zero for an empty or all-zero history', () => {
    expect(signalFigures([])).toEqual({ best: 0, worst: 0, avg: 0, bestAge: 0, g: 0, trend: 'flat' });
    expect(signalFigures([0, 0, 0])).toEqual({ best: 0, worst: 0, avg: 0, bestAge: 0, g: 0, trend: 'flat' });
  });

  it('stays flat below ten values whatever they are', () => {
    expect(signalFigures([-120, -120, -120, -110, -100, -90, -80, -70, -70]).trend).toBe('flat');
  });

  it('rises by 3 from -100 to about -97', () => {
    const f = signalFigures([-100, -100, -100, -99, -99, -99, -98, -97, -97, -98]);
    expect(f.g).toBe(3);
    expect(f.trend).toBe('up');
  });

  it('falls and skips zero gaps', () => {
    const f = signalFigures([-90, 0, -90, -90, 0, 0, -90, -92, -93, -94, -95, -95, -95]);
    expect(f.g).toBe(-5);
    expect(f.trend).toBe('down');
    expect(f.best).toBe(-90);
    expect(f.worst).toBe(-95);
    expect(f.avg).toBe(-92);
  });

  it('counts the age of the last best value', () => {
    expect(signalFigures([-90, -95, -96]).bestAge).toBe(2);
    expect(signalFigures([-90, -95, -96, -97]).bestAge).toBe(3);
    expect(signalFigures([-90, -95, -90, -97]).bestAge).toBe(1);
  });
});

describe('hotspot joining text', () => {
  it.each([
    ['Nuvani-4F2A', 'abcd1234', 'WIFI:T:WPA;S:Nuvani-4F2A;P:abcd1234;;'],
    ['home', 'pa;ss', 'WIFI:T:WPA;S:home;P:pa\\;ss;;'],
    ['a:b', 'x', 'WIFI:T:WPA;S:a\\:b;P:x;;'],
    ['q"uote,d', 'back\\slash', 'WIFI:T:WPA;S:q\\"uote\\,d;P:back\\\\slash;;'],
  ])('%s / %s', (ssid, pass, text) => {
    expect(wifiJoinText(ssid, pass)).toBe(text);
  });
});

describe('allowance meter', () => {
  it.each([
    [0, 100, 0, 'primary'],
    [79, 100, 0.79, 'primary'],
    [80, 100, 0.8, 'warning'],
    [100, 100, 1, 'danger'],
    [250, 100, 1, 'danger'],
  ])('%d of %d fills %d in %s', (today, cap, share, tone) => {
    expect(capMeter(today, cap)).toEqual({ share, tone });
  });
});

describe('speed test figures', () => {
  it.each([
    [123.4, '123'],
    [12.34, '12.3'],
    [99.96, '100.0'],
    [0.5, '0.5'],
  ])('%d Mbps shows as %s', (v, text) => {
    expect(mbpsFigure(v)).toBe(text);
  });

  it('gauge scale is logarithmic and full from about 999 Mbps', () => {
    expect(speedGaugePos(0)).toBe(0);
    expect(speedGaugePos(9)).toBeCloseTo(1 / 3, 6);
    expect(speedGaugePos(999)).toBeCloseTo(1, 6);
    expect(speedGaugePos(5000)).toBe(1);
  });
});

it('weekday of a date is taken at local midnight', () => {
  expect(weekdayOf('2026-12-13')).toBe(0);
  expect(weekdayOf('2026-12-19')).toBe(6);
  expect(weekdayOf('2026-1-5')).toBe(-1);
  expect(weekdayOf('')).toBe(-1);
});
