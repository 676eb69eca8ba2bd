import { Link2 } from 'lucide-preact';
import { LANGS, isLang, t } from './i18n';
import { saveSetting, shell } from './store';
import { Select } from './ui';

export const MARK_GRADIENT = 'linear-gradient(135deg, #4f86ff 0%, #2f6bff 55%, #1d4fd8 100%)';

export function BrandMark(props: { size?: number }) {
  const s = props.size ?? 32;
  return (
    <span class="brand-mark" style={{ width: s + 'px', height: s + 'px', background: MARK_GRADIENT, borderRadius: Math.round(s * 0.3) + 'px' }}>
      <Link2 size={Math.round(s * 0.56)} strokeWidth={2.4} />
    </span>
  );
}

export function LanguagePicker(props: { label: string }) {
  const s = shell.settings!;
  // Anything but one of our codes resolves like "auto", so the picker shows it that way.
  const value = isLang(s.language) ? s.language : 'auto';
  return (
    <Select
      label={props.label}
      value={value}
      choices={[{ value: 'auto', label: t('set.langAuto') }, ...LANGS.map((l) => ({ value: l.code as string, label: l.name }))]}
      onChange={(v) => void saveSetting('language', v)}
    />
  );
}



