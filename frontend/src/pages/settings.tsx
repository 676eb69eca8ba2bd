import {
  Bell, ExternalLink, Globe, Lightbulb, MonitorSmartphone, Moon, Plug, Power, Shield, Thermometer, User,
} from 'lucide-preact';
import { App } from '../backend';
import { t } from '../i18n';
import { MAKER_URL, PRODUCT_URL } from '../links';
import { quiet, saveSetting, useShell } from '../store';
import { Card, Row, Segmented, Switch, PageHead } from '../ui';
import { LanguagePicker } from '../brand';

export function SettingsPage() {
  const st = useShell();
  const s = st.settings!;
  const theme = s.theme === 'light' || s.theme === 'dark' ? s.theme : 'system';
  return (
    <div class="stack">
      <PageHead title={t('nav.settings')} desc="" />
      <Card title={t('set.connection')}>
        <Row icon={<Plug size={18} />} title={t('set.auto')} desc={t('set.autoDesc')}>
          <Switch on={s.autoConnect} label={t('set.auto')} onChange={(v) => void saveSetting('autoConnect', v)} />
        </Row>
        <Row icon={<Power size={18} />} title={t('set.startup')} desc={t('set.startupDesc')}>
          <Switch on={s.startWithWindows} label={t('set.startup')} onChange={(v) => void saveSetting('startWithWindows', v)} />
        </Row>
        <Row icon={<MonitorSmartphone size={18} />} title={t('set.mode')} desc={t(s.mode === 'phone' ? 'set.modePhoneDesc' : 'set.modeWifiDesc')}>
          <Segmented
            label={t('set.mode')}
            value={s.mode}
            choices={[
              { value: 'phone', label: t('set.modePhone') },
              { value: 'wifi-first', label: t('set.modeWifi') },
            ]}
            onChange={(v) => void saveSetting('mode', v)}
          />
        </Row>
      </Card>
      <Card title={t('set.protect')}>
        <Row icon={<Bell size={18} />} title={t('set.notify')} desc={t('set.notifyDesc')}>
          <Switch on={s.notifications} label={t('set.notify')} onChange={(v) => void saveSetting('notifications', v)} />
        </Row>
        <Row icon={<Lightbulb size={18} />} title={t('set.tips')} desc={t('set.tipsDesc')}>
          {s.hiddenTips.length > 0 && (
            <button type="button" class="btn small" onClick={() => void saveSetting('hiddenTips', [])}>
              {t('set.tipsReset', { n: s.hiddenTips.length })}
            </button>
          )}
          <Switch on={s.showTips} label={t('set.tips')} onChange={(v) => void saveSetting('showTips', v)} />
        </Row>
        <Row icon={<Thermometer size={18} />} title={t('set.heat')} desc={t('set.heatDesc')}>
          <Switch on={s.heatGuard} label={t('set.heat')} onChange={(v) => void saveSetting('heatGuard', v)} />
        </Row>
      </Card>
      <Card title={t('set.display')}>
        <Row icon={<Moon size={18} />} title={t('set.theme')} desc={t('set.themeDesc')}>
          <Segmented
            label={t('set.theme')}
            value={theme}
            choices={(['system', 'light', 'dark'] as const).map((v) => ({ value: v, label: t('set.theme.' + v) }))}
            onChange={(v) => void saveSetting('theme', v)}
          />
        </Row>
        <Row icon={<Globe size={18} />} title={t('set.language')} desc={t('set.languageDesc')}>
          <LanguagePicker label={t('set.language')} />
        </Row>
      </Card>
      <Card title={t('set.about')}>
        <Row icon={<User size={18} />} title={t('dev.title') + ' · ' + t('dev.name')} desc={t('dev.desc')}>
          <button type="button" class="btn small" onClick={() => void quiet(App.OpenURL(MAKER_URL))}>
            <ExternalLink size={14} />
            {t('dev.visit')}
          </button>
        </Row>
        <Row icon={<Shield size={18} />} title={t('app.version', { v: st.version })} desc={t('set.terms')}>
          <button type="button" class="btn small" onClick={() => void quiet(App.OpenURL(PRODUCT_URL))}>
            <ExternalLink size={14} />
            {t('dev.update')}
          </button>
        </Row>
      </Card>
    </div>
  );
}
