import { describe, expect, it } from 'vitest';
import { lookup, resolveLanguage, LANGS } from '../src/i18n';
import { TEXTS } from '../src/texts';

describe('text lookup', () => {
  it('shows a missing key as the key itself', () => {
    expect(lookup('en', 'err.somethingNew')).toBe('err.somethingNew');
    expect(lookup('ko', 'constructor')).toBe('constructor');
  });

  it('replaces a marker at every place it occurs', () => {
    // No row repeats a marker, so the repeat is checked through a key that is its own text.
    expect(lookup('en', '{x} and {x}', { x: 5 })).toBe('5 and 5');
    expect(lookup('en', 'hs.devices', { n: 3, max: 8 })).toBe('Connected devices · 3/8');
  });

  it('leaves a marker without value unchanged', () => {
    expect(lookup('en', 'hs.devices', { n: 2 })).toBe('Connected devices · 2/{max}');
    expect(lookup('ko', 'app.version')).toBe('버전 {v}');
  });

  it('writes numbers without locale', () => {
    expect(lookup('ko', 'app.version', { v: 0.5 })).toBe('버전 0.5');
    expect(lookup('zh', 'tile.cap', { gb: 1.5, p: 80 })).toBe('1.5GB 中的 80%');
  });

  it('shows fix.d.found as its parameter alone in every language', () => {
    for (const l of LANGS) expect(lookup(l.code, 'fix.d.found', { p: 'Galaxy S25' })).toBe('Galaxy S25');
  });

  it('quotes the fixed texts exactly', () => {
    expect(lookup('ko', 'state.unauthorized')).toBe('허용 필요');
    expect(lookup('zh', 'state.installing')).toBe('正在安装应用');
    expect(lookup('ja', 'state.waiting')).toBe('スマホ待機中');
    expect(lookup('en', 'tile.cap', { gb: 5, p: 40 })).toBe('40% of 5 GB');
    expect(lookup('ko', 'sig.trendDown', { d: 4 })).toBe('나빠지는 중 −4dB');
  });
});

describe('language resolution', () => {
  it.each([
    ['ko', 'en-US', 'ko'],
    ['ja', undefined, 'ja'],
    ['auto', 'zh-TW', 'zh'],
    ['auto', 'pt-BR', 'en'],
    ['auto', '', 'ko'],
    ['auto', undefined, 'ko'],
    ['', 'JA-jp', 'ja'],
    ['fr', 'ko-KR', 'ko'],
    [null, 'en-GB', 'en'],
  ])('setting %s with web view %s gives %s', (setting, reported, lang) => {
    expect(resolveLanguage(setting, reported)).toBe(lang);
  });
});

describe('text table', () => {
  const markers = (s: string) => (s.match(/\{[a-z]+\}/gi) ?? []).sort();
  const rows = Object.entries(TEXTS);

  // The table's rows, with the hotspot's busy Wi-Fi, the failed save (its notice and the
  // button that closes it) and what only a screen reader speaks (the menu's name, the skip link,
  // the connect button's name, the charts' summaries, a speed test's result); a row lost in an
  // edit shows here.
  it('has 298 rows of four non-empty texts', () => {
    expect(rows).toHaveLength(298);
    for (const [key, row] of rows) {
      expect(row, key).toHaveLength(4);
      for (const text of row) expect(text.trim(), key).not.toBe('');
    }
  });

  it('carries the same markers in all four languages', () => {
    for (const [key, row] of rows) {
      const ko = markers(row[0]);
      for (const text of row.slice(1)) expect(markers(text), key).toEqual(ko);
    }
  });

  it('keeps the product name in the rows that carry it', () => {
    for (const key of ['app.name', 'ob.title', 'set.startupDesc']) for (const text of TEXTS[key]) expect(text, key).toContain('Nuvani');
  });

  it('has every key that the screens form from back-end codes', () => {
    const formed = [
      ...['idle', 'waiting', 'unauthorized', 'installing', 'starting', 'connecting', 'connected'].flatMap((s) => ['state.' + s, 'home.title.' + s]),
      ...['idle', 'waiting', 'unauthorized', 'installing', 'starting', 'connecting'].map((s) => 'home.sub.' + s),
      ...['installing', 'starting', 'connecting'].map((s) => 'cb.' + s),
      ...['install', 'apk-missing', 'apk-stand-in', 'app-newer', 'agent', 'unreachable', 'attach', 'dns', 'generic'].map((c) => 'err.' + c),
      ...['signal0', 'signal1', 'signal2', 'loss', 'ping', 'jitter', 'hot'].map((c) => 'adv.' + c),
      ...['excellent', 'good', 'fair', 'poor'].map((c) => 'q.' + c),
      ...['noWifi', 'noProfile', 'wifiOff', 'unsupported', 'failed'].map((c) => 'hs.' + c),
      ...['ping', 'download', 'upload', 'done', 'error'].map((c) => 'st.phase.' + c),
      ...['adb', 'find', 'cleanup', 'app', 'dns'].map((c) => 'fix.' + c),
      ...['ok', 'adbFailed', 'adbNoReply', 'noDevice', 'unauthorized', 'badState', 'found', 'appVersion', 'appMissing', 'dnsFailed', 'reinstall'].map((c) => 'fix.d.' + c),
      ...['usb', 'noReact', 'samsung', 'drop', 'battery', 'terms'].flatMap((c) => ['faq.' + c + '.q', 'faq.' + c + '.a']),
      ...['sig.tipGood', 'sig.tipFair', 'sig.tipWeak'].map((k) => k + '.t'),
      ...['ds.win', 'ds.cloud', 'ds.game'].map((k) => k + 'Desc'),
      ...['sg.dev', 'sg.debug', 'sg.cable', 'sg.allow', 'sg.app'].map((k) => k + 'D'),
      ...['system', 'light', 'dark'].map((k) => 'set.theme.' + k),
    ];
    for (const key of formed) expect(TEXTS[key], key).toBeDefined();
  });
});
