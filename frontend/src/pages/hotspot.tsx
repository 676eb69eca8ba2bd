import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Copy, Laptop, TriangleAlert, Wifi } from 'lucide-preact';
import QRCode from 'qrcode';
import { App } from '../backend';
import { t } from '../i18n';
import { wifiJoinText } from '../format';
import { readHotspot, type HotspotStatus } from '../model';
import { useAlive, useInterval } from '../hooks';
import { quiet, useShell, withSettingsReload } from '../store';
import { Card, Notice, PageHead, Switch } from '../ui';

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Older web views without the async clipboard: fall back to a hidden selection.
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }
}

export { copyText };

function CopyField(props: { label: string; value: string; id: 'ssid' | 'pass'; copied: string | null; onCopy: () => void }) {
  const done = props.copied === props.id;
  return (
    <div class="field">
      <span class="field-key">{props.label}</span>
      <div class="field-row">
        <b class="selectable" data-field={props.id}>{props.value}</b>
        <button type="button" class={'btn small' + (done ? ' ok' : '')} onClick={props.onCopy}>
          {done ? <Check size={14} /> : <Copy size={14} />}
          {t(done ? 'common.copied' : 'common.copy')}
        </button>
      </div>
    </div>
  );
}

export function HotspotPage() {
  const st = useShell();
  const alive = useAlive();
  const [status, setStatus] = useState<HotspotStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [qr, setQr] = useState<string | null>(null);
  const [copied, setCopied] = useState<'ssid' | 'pass' | null>(null);
  const qrFor = useRef('');

  const take = (v: unknown) => {
    if (alive.current && v !== undefined) setStatus(readHotspot(v));
  };
  useInterval(() => void quiet(App.HotspotStatus()).then(take), 4000);

  useEffect(() => {
    if (!status || !status.on || status.ssid === '') return;
    const key = JSON.stringify([status.on, status.ssid, status.passphrase]);
    if (key === qrFor.current) return;
    qrFor.current = key;
    QRCode.toDataURL(wifiJoinText(status.ssid, status.passphrase), {
      errorCorrectionLevel: 'M',
      margin: 1,
      width: 360,
      color: { dark: '#0f172aff', light: '#ffffffff' },
    })
      .then((url) => alive.current && setQr(url))
      .catch(() => undefined);
  }, [status]);

  const toggle = async (on: boolean) => {
    setBusy(true);
    try {
      // The first start stores a newly made name and passphrase in the settings.
      const res = on ? await withSettingsReload(() => App.HotspotStart()) : await App.HotspotStop();
      take(res);
    } catch {
      /* the back end reports failures inside the status; a failed call changes nothing */
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const copy = (id: 'ssid' | 'pass', text: string) => {
    void copyText(text);
    setCopied(id);
    setTimeout(() => alive.current && setCopied(null), 1500);
  };

  const on = status?.on ?? false;
  const error = status?.error ?? '';
  const connected = st.snapshot.state === 'connected';
  return (
    <div class="stack">
      <PageHead title={t('nav.hotspot')} desc={t('hs.desc')} />
      {error !== '' && (
        <Notice tone="danger" icon={<TriangleAlert size={18} />}>
          {t('hs.' + error)}
        </Notice>
      )}
      {!connected && error === '' && (
        <Notice tone="info" icon={<Wifi size={18} />}>
          {t('hs.connectFirst')}
        </Notice>
      )}
      <Card class="hs-switch">
        <span class={'hs-icon' + (on ? ' on' : '')}>
          <Wifi size={22} />
        </span>
        <div class="row-text">
          <div class="row-title">{t(on ? 'hs.on' : 'hs.off')}</div>
          <div class="row-desc">{busy ? t('hs.busy') : on ? t('hs.clients', { n: status!.clients }) : t('hs.offHint')}</div>
        </div>
        <Switch on={on} label={t('nav.hotspot')} disabled={busy || error === 'noWifi'} onChange={(v) => void toggle(v)} />
      </Card>
      {on && status && (
        <div class="split-260">
          <Card class="qr-card">
            <div class="qr-tile">{qr && status.ssid !== '' && <img src={qr} alt={t('hs.qrAlt')} width={180} height={180} />}</div>
            <p class="muted small center">{t('hs.qrHint')}</p>
          </Card>
          <Card title={t('hs.info')}>
            <CopyField label={t('hs.ssid')} value={status.ssid} id="ssid" copied={copied} onCopy={() => copy('ssid', status.ssid)} />
            <CopyField label={t('hs.pass')} value={status.passphrase} id="pass" copied={copied} onCopy={() => copy('pass', status.passphrase)} />
            <h3 class="sub-title">{t('hs.devices', { n: status.clients, max: status.maxClients || 8 })}</h3>
            {status.devices.length === 0 ? (
              <p class="muted">{t('hs.noDevices')}</p>
            ) : (
              <ul class="devices">
                {status.devices.map((d, i) => (
                  <li key={i}>
                    <Laptop size={16} />
                    <span>{d}</span>
                  </li>
                ))}
              </ul>
            )}
          </Card>
        </div>
      )}
    </div>
  );
}
