import { useState } from 'preact/hooks';
import { App } from '../backend';
import { currentLang, langInfo, t } from '../i18n';
import { appName, bytes, weekdayOf } from '../format';
import { readUsage, type AppUsage, type UsageReport } from '../model';
import { useAlive, useInterval } from '../hooks';
import { quiet, saveSetting, saveSettings, shell, useShell, withSettingsReload } from '../store';
import { Card, PageHead, Row, Select, Switch } from '../ui';
import { Gauge as GaugeIcon, ShieldCheck } from 'lucide-preact';

export const CAP_CHOICES = [0, 1, 2, 3, 5, 10, 20, 50];
export const LIMIT_CHOICES = [0, 1, 3, 5, 10, 20, 50];
const ROUTES = ['phone', 'direct', 'block'] as const;

function DailyChart(props: { days: UsageReport['days'] }) {
  const totals = props.days.map((d) => d.up + d.down);
  const sum = totals.reduce((a, b) => a + b, 0);
  const max = Math.max(1, ...totals);
  const h = sum === 0 ? 64 : 150;
  const weekdays = langInfo(currentLang()).weekdays;
  return (
    <>
      {sum === 0 && <p class="muted">{t('use.noHistory')}</p>}
      <div class="daily" style={{ height: h + 'px' }}>
        {props.days.map((d, i) => {
          const last = i === props.days.length - 1;
          const total = totals[i];
          const wd = weekdayOf(d.date);
          return (
            <div class="day" key={d.date + i}>
              <span class="day-amount">{total > 0 ? bytes(total) : ''}</span>
              <div class="day-bar-area">
                <i class={'day-bar' + (last ? ' today' : '')} title={bytes(total)} style={{ height: `max(4px, ${(total / max) * 100}%)` }} />
              </div>
              <span class="day-label">{last ? t('common.today') : wd >= 0 ? weekdays[wd] : '-'}</span>
            </div>
          );
        })}
      </div>
    </>
  );
}

function AppRow(props: { app: AppUsage; max: number; onRoute: (route: string) => void }) {
  const a = props.app;
  const name = appName(a.name);
  const total = a.up + a.down;
  const limits = shell.settings!.speedLimits;
  const limit = Object.prototype.hasOwnProperty.call(limits, a.name) ? limits[a.name] : 0;
  const route = a.blocked ? 'block' : a.direct ? 'direct' : 'phone';
  const setLimit = (v: number) =>
    void saveSettings((s) => {
      const next = { ...s.speedLimits };
      if (v === 0) delete next[a.name];
      else next[a.name] = v;
      return { speedLimits: next };
    });
  const limitChoices = LIMIT_CHOICES.includes(limit) ? LIMIT_CHOICES : [...LIMIT_CHOICES, limit].sort((x, y) => x - y);
  return (
    <div class={'app-row' + (a.blocked ? ' blocked' : '')} data-app={a.name}>
      <span class="badge">{(name[0] ?? '?').toUpperCase()}</span>
      <div class="app-name">
        <b class="ellipsis">{name}</b>
        <span class="muted small">
          {a.blocked ? t('use.blocked') : '↓ ' + bytes(a.down) + ' · ↑ ' + bytes(a.up)}
          {a.direct && <span class="mini-pill">{t('use.viaPc')}</span>}
        </span>
      </div>
      <div class="meter"><i class="fill primary" style={{ width: (total / props.max) * 100 + '%' }} /></div>
      <b class="app-total">{bytes(total)}</b>
      <Select
        label={t('use.limit', { app: name })}
        value={limit}
        disabled={a.blocked}
        choices={limitChoices.map((v) => ({ value: v, label: v === 0 ? t('use.noLimit') : v + ' Mbps' }))}
        onChange={setLimit}
      />
      <Select
        label={t('use.route', { app: name })}
        value={route}
        disabled={a.name.startsWith('device:')}
        choices={ROUTES.map((r) => ({ value: r as string, label: t('use.r.' + r) }))}
        onChange={props.onRoute}
      />
    </div>
  );
}

export function UsagePage() {
  const st = useShell();
  const alive = useAlive();
  const [report, setReport] = useState<UsageReport | null>(null);
  const load = () =>
    void quiet(App.GetUsage()).then((v) => {
      if (alive.current && v !== undefined) setReport(readUsage(v));
    });
  useInterval(load, 3000);
  if (!report) return null;
  const settings = st.settings!;
  const week = report.days.reduce((a, d) => a + d.up + d.down, 0);
  const max = Math.max(1, ...report.apps.map((a) => a.up + a.down));
  const route = (name: string, r: string) =>
    void withSettingsReload(() => App.SetAppRoute(name, r))
      .then(load)
      .catch(() => undefined);
  const capChoices = CAP_CHOICES.includes(settings.dailyCapGB) ? CAP_CHOICES : [...CAP_CHOICES, settings.dailyCapGB].sort((x, y) => x - y);
  return (
    <div class="stack">
      <PageHead title={t('nav.usage')} desc={t('use.desc')} />
      <div class="big-tiles">
        <div class="big-tile">
          <span>{t('use.week')}</span>
          <b>{bytes(week)}</b>
        </div>
        <div class="big-tile">
          <span>{t('use.month')}</span>
          <b>{bytes(report.month)}</b>
        </div>
      </div>
      <Card>
        <Row icon={<GaugeIcon size={18} />} title={t('use.cap')} desc={t('use.capDesc')}>
          <Select
            label={t('use.cap')}
            value={settings.dailyCapGB}
            choices={capChoices.map((n) => ({ value: n, label: n === 0 ? t('common.off') : t('use.capGB', { n }) }))}
            onChange={(v) => void saveSetting('dailyCapGB', v)}
          />
        </Row>
        {settings.dailyCapGB > 0 && (
          <Row icon={<ShieldCheck size={18} />} title={t('use.capSaver')} desc={t('use.capSaverDesc')}>
            <Switch on={settings.capAutoSaver} label={t('use.capSaver')} onChange={(v) => void saveSetting('capAutoSaver', v)} />
          </Row>
        )}
      </Card>
      <Card title={t('use.daily')}>
        <DailyChart days={report.days} />
      </Card>
      <Card title={t('use.apps')} right={<span class="muted small">{t('use.appsHint')}</span>}>
        {report.apps.length === 0 ? (
          <p class="muted">{t('use.noApps')}</p>
        ) : (
          <div class="apps">
            {report.apps.map((a) => (
              <AppRow key={a.name} app={a} max={max} onRoute={(r) => route(a.name, r)} />
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}
