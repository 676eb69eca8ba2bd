import { TEXTS } from './texts';

export type Lang = 'ko' | 'en' | 'ja' | 'zh';

export interface LangInfo {
  code: Lang;
  name: string;
  locale: string;
  weekdays: readonly string[];
}

// Index order selects the column of the text table.
export const LANGS: readonly LangInfo[] = [
  { code: 'ko', name: '한국어', locale: 'ko-KR', weekdays: ['일', '월', '화', '수', '목', '금', '토'] },
  { code: 'en', name: 'English', locale: 'en-US', weekdays: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'] },
  { code: 'ja', name: '日本語', locale: 'ja-JP', weekdays: ['日', '月', '火', '水', '木', '金', '土'] },
  { code: 'zh', name: '简体中文', locale: 'zh-CN', weekdays: ['周日', '周一', '周二', '周三', '周四', '周五', '周六'] },
];

export function langIndex(code: Lang): number {
  return LANGS.findIndex((l) => l.code === code);
}

export function langInfo(code: Lang): LangInfo {
  return LANGS[Math.max(0, langIndex(code))];
}

export function isLang(v: unknown): v is Lang {
  return v === 'ko' || v === 'en' || v === 'ja' || v === 'zh';
}

// The settings' language wins when it names one of ours; otherwise the web view's reported
// language decides, and a web view that reports none gets Korean, the product's home market.
export function resolveLanguage(setting: unknown, reported: string | null | undefined): Lang {
  if (isLang(setting)) return setting;
  const r = (reported ?? '').toLowerCase();
  if (r === '') return 'ko';
  if (r.startsWith('ko')) return 'ko';
  if (r.startsWith('ja')) return 'ja';
  if (r.startsWith('zh')) return 'zh';
  return 'en';
}

export type Params = Record<string, string | number>;

// Numbers are written without locale so that every language shows a point as decimal separator.
function textForm(v: string | number): string {
  return typeof v === 'number' ? String(v) : v;
}

export function lookup(lang: Lang, key: string, params?: Params): string {
  const row = Object.prototype.hasOwnProperty.call(TEXTS, key) ? TEXTS[key] : undefined;
  let s = row ? row[Math.max(0, langIndex(lang))] : key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      if (value === undefined || value === null) continue;
      s = s.split('{' + name + '}').join(textForm(value));
    }
  }
  return s;
}

export function hasKey(key: string): boolean {
  return Object.prototype.hasOwnProperty.call(TEXTS, key);
}

// The display language of the page; the shell sets it before each full redraw.
let current: Lang = 'ko';

export function setCurrentLang(l: Lang): void {
  current = l;
}

export function currentLang(): Lang {
  return current;
}

export function t(key: string, params?: Params): string {
  return lookup(current, key, params);
}
