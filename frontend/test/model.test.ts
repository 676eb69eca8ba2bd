import { describe, expect, it } from 'vitest';
import { IDLE_SNAPSHOT, readFixSteps, readHotspot, readSettings, readSnapshot, readSpeedProgress, readUsage } from '../src/model';
import { guideStep, showTip, stepStatus } from '../src/pages/home';
import { toggleCategory } from '../src/pages/saver';
import { addResult, isRunning, readHistory } from '../src/pages/speed';

describe('records from the back end', () => {
  it('reads garbage as the idle snapshot', () => {
    for (const raw of [null, undefined, 42, 'tick', [], { state: null, phone: null, quality: 'x' }])
      expect(readSnapshot(raw)).toEqual(IDLE_SNAPSHOT);
    expect(IDLE_SNAPSHOT.state).toBe('idle');
    expect(IDLE_SNAPSHOT.quality).toEqual({ score: 0, label: '', advice: '', pingMs: 0, jitterMs: 0, lossPct: 0 });
  });

  it('keeps good members and replaces bad ones', () => {
    const s = readSnapshot({ state: 'connected', downBps: '5', upBps: 7, phone: { model: 'Pixel', signalDbm: null, charging: 'yes' } });
    expect(s.state).toBe('connected');
    expect(s.downBps).toBe(0);
    expect(s.upBps).toBe(7);
    expect(s.phone.model).toBe('Pixel');
    expect(s.phone.signalDbm).toBe(0);
    expect(s.phone.charging).toBe(false);
  });

  it('gives settings their defaults and keeps unknown members for the next save', () => {
    const s = readSettings({ agreed: true, dataSaver: ['cloud-sync', 3, null], speedLimits: { 'a.exe': 5, 'b.exe': 'x' }, banner: { x: 1 } });
    expect(s.agreed).toBe(true);
    expect(s.autoConnect).toBe(true);
    expect(s.heatGuard).toBe(true);
    expect(s.theme).toBe('system');
    expect(s.language).toBe('auto');
    expect(s.dataSaver).toEqual(['cloud-sync']);
    expect(s.speedLimits).toEqual({ 'a.exe': 5 });
    expect(s.banner).toEqual({ x: 1 });
    expect(readSettings(null).agreed).toBe(false);
  });

  it('reads a usage report whose apps are null', () => {
    const r = readUsage({ days: [{ date: '2026-12-15', up: 1, down: 2 }, null], month: 3, apps: null });
    expect(r.apps).toEqual([]);
    expect(r.days[1]).toEqual({ date: '', up: 0, down: 0 });
  });

  it('reads hotspot status, fix steps and speed progress with absent members', () => {
    expect(readHotspot({ on: true, devices: null })).toMatchObject({ on: true, ssid: '', devices: [], error: '' });
    expect(readFixSteps({})).toEqual([]);
    expect(readFixSteps([{ name: 'find', ok: false, detail: 'badState', param: 'offline' }, { name: 'adb' }])).toEqual([
      { name: 'find', ok: false, detail: 'badState', param: 'offline' },
      { name: 'adb', ok: false, detail: '', param: '' },
    ]);
    expect(readSpeedProgress({ phase: 'error', error: 'offline' })).toMatchObject({ phase: 'error', down: 0, error: 'offline' });
  });
});

describe('home screen rules', () => {
  it('numbers the setup guide by state', () => {
    const row = (state: string) => [0, 1, 2, 3, 4].map((i) => stepStatus(i, guideStep(state)));
    expect(row('waiting')).toEqual(['current', 'current', 'current', 'todo', 'todo']);
    expect(row('unauthorized')).toEqual(['done', 'done', 'done', 'current', 'todo']);
    expect(row('installing')).toEqual(['done', 'done', 'done', 'done', 'current']);
    expect(row('starting')).toEqual(['done', 'done', 'done', 'done', 'current']);
    expect(row('connecting')).toEqual(['done', 'done', 'done', 'done', 'current']);
  });

  it('shows a tip only below 85 while connected, cool, switched on and not hidden', () => {
    const snap = (score: number, advice = 'loss', hot = false, state = 'connected') =>
      readSnapshot({ state, hot, quality: { score, advice, label: 'fair' } });
    expect(showTip(snap(85), true, [])).toBe(false);
    expect(showTip(snap(84), true, [])).toBe(true);
    expect(showTip(snap(84, 'loss', true), true, [])).toBe(false);
    expect(showTip(snap(84), false, [])).toBe(false);
    expect(showTip(snap(84), true, ['loss'])).toBe(false);
    expect(showTip(snap(84, ''), true, [])).toBe(false);
    expect(showTip(snap(84, 'loss', false, 'waiting'), true, [])).toBe(false);
  });
});

it('data saver categories: on appends at the end, off removes every occurrence', () => {
  expect(toggleCategory(['cloud-sync'], 'windows-update', true)).toEqual(['cloud-sync', 'windows-update']);
  expect(toggleCategory(['game-updates', 'cloud-sync', 'game-updates'], 'game-updates', false)).toEqual(['cloud-sync']);
  expect(toggleCategory(['game-updates', 'cloud-sync'], 'game-updates', true)).toEqual(['cloud-sync', 'game-updates']);
});

describe('speed test history', () => {
  const r = (at: number) => ({ at, down: 1, up: 1, ping: 1, net: '5G' });
  it('keeps the newest five, newest first', () => {
    let h = readHistory(null);
    for (let i = 1; i <= 6; i++) h = addResult(h, r(i));
    expect(h.map((x) => x.at)).toEqual([6, 5, 4, 3, 2]);
  });

  it.each(['not json', '{"at":1}', 'null', '42'])('reads %s as empty', (raw) => {
    expect(readHistory(raw)).toEqual([]);
  });

  it('repairs entries with missing members', () => {
    expect(readHistory('[{"at":5,"down":"x"},null]')).toEqual([{ at: 5, down: 0, up: 0, ping: 0, net: '' }]);
  });

  it('is running only between start and done or error', () => {
    expect(isRunning(null)).toBe(false);
    for (const phase of ['ping', 'download', 'upload']) expect(isRunning(readSpeedProgress({ phase }))).toBe(true);
    for (const phase of ['done', 'error']) expect(isRunning(readSpeedProgress({ phase }))).toBe(false);
  });
});
