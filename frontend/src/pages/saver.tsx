import { CloudOff, Gamepad2, MonitorDown, Swords } from 'lucide-preact';
import { t } from '../i18n';
import { saveSetting, useShell } from '../store';
import { Card, PageHead, Pill, Row, Switch } from '../ui';

export const CATEGORIES = [
  { id: 'windows-update', key: 'ds.win', icon: <MonitorDown size={18} /> },
  { id: 'cloud-sync', key: 'ds.cloud', icon: <CloudOff size={18} /> },
  { id: 'game-updates', key: 'ds.game', icon: <Gamepad2 size={18} /> },
];

export function toggleCategory(list: readonly string[], id: string, on: boolean): string[] {
  const rest = list.filter((x) => x !== id);
  return on ? [...rest, id] : rest;
}

export function SaverPage() {
  const st = useShell();
  const s = st.settings!;
  const n = s.gameMode ? 3 : s.dataSaver.length;
  return (
    <div class="stack">
      <PageHead
        title={t('nav.saver')}
        desc={t('ds.desc')}
        right={n > 0 ? <Pill tone="success">{t('ds.count', { n })}</Pill> : <Pill tone="muted">{t('common.off')}</Pill>}
      />
      <Card>
        {CATEGORIES.map((c) => (
          <Row key={c.id} icon={c.icon} title={t(c.key)} desc={t(c.key + 'Desc')}>
            <Switch
              on={s.gameMode || s.dataSaver.includes(c.id)}
              disabled={s.gameMode}
              label={t(c.key)}
              onChange={(on) => void saveSetting('dataSaver', toggleCategory(st.settings!.dataSaver, c.id, on))}
            />
          </Row>
        ))}
      </Card>
      <Card>
        <Row icon={<Swords size={18} />} accent title={t('ds.gameMode')} desc={t('ds.gameModeDesc')}>
          <Switch on={s.gameMode} label={t('ds.gameMode')} onChange={(v) => void saveSetting('gameMode', v)} />
        </Row>
      </Card>
      <p class="muted small hint">{t('ds.hint')}</p>
    </div>
  );
}
