import { useState } from 'preact/hooks';
import { Check, CircleCheck, CircleX, ClipboardCopy, Copy, ExternalLink, Wrench } from 'lucide-preact';
import { App } from '../backend';
import { t } from '../i18n';
import { MAKER_HOST, MAKER_URL, PRODUCT_URL } from '../links';
import { readFixSteps, type FixStep } from '../model';
import { useAlive } from '../hooks';
import { quiet } from '../store';
import { Card, PageHead, Row } from '../ui';
import { BrandMark } from '../brand';
import { copyText } from './hotspot';

export const FAQ = ['usb', 'noReact', 'samsung', 'drop', 'battery', 'terms'];

function Faq() {
  const [open, setOpen] = useState<Set<string>>(new Set());
  const toggle = (id: string) =>
    setOpen((o) => {
      const n = new Set(o);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  return (
    <Card title={t('help.faq')}>
      <div class="faq">
        {FAQ.map((id) => {
          const isOpen = open.has(id);
          return (
            <div class={'faq-item' + (isOpen ? ' open' : '')} key={id}>
              <button type="button" class="faq-q" aria-expanded={isOpen} onClick={() => toggle(id)}>
                <span>{t('faq.' + id + '.q')}</span>
                <span class="faq-mark" aria-hidden="true">{isOpen ? '–' : '+'}</span>
              </button>
              {isOpen && <p class="faq-a">{t('faq.' + id + '.a')}</p>}
            </div>
          );
        })}
      </div>
    </Card>
  );
}

export function HelpPage() {
  const alive = useAlive();
  const [running, setRunning] = useState(false);
  const [steps, setSteps] = useState<FixStep[] | null>(null);
  const [copied, setCopied] = useState(false);

  const fix = async () => {
    setRunning(true);
    setSteps(null);
    const res = await quiet(App.AutoFix());
    if (!alive.current) return;
    if (res !== undefined) setSteps(readFixSteps(res));
    setRunning(false);
  };
  const diag = async () => {
    const text = await quiet(App.Diagnostics());
    if (typeof text !== 'string' || !alive.current) return;
    await copyText(text);
    setCopied(true);
    setTimeout(() => alive.current && setCopied(false), 2000);
  };

  return (
    <div class="stack">
      <PageHead title={t('nav.help')} desc={t('help.desc')} />
      <Card>
        <Row icon={<Wrench size={18} />} accent title={t('help.fix')} desc={t('help.fixDesc')}>
          <button type="button" class="btn primary" disabled={running} onClick={() => void fix()}>
            {t(running ? 'help.fixing' : 'help.fix')}
          </button>
        </Row>
        {steps && (
          <ul class="fix-steps">
            {steps.map((s, i) => (
              <li key={i} class={s.ok ? 'ok' : 'bad'}>
                {s.ok ? <CircleCheck size={18} class="tone-success" /> : <CircleX size={18} class="tone-danger" />}
                <div>
                  <b>{t('fix.' + s.name)}</b>
                  <span class="muted">{t('fix.d.' + s.detail, { p: s.param })}</span>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <Card>
        <Row icon={<ClipboardCopy size={18} />} title={t('help.diag')} desc={t('help.diagDesc')}>
          <button type="button" class={'btn' + (copied ? ' ok' : '')} onClick={() => void diag()}>
            {copied ? <Check size={14} /> : <Copy size={14} />}
            {t(copied ? 'common.copied' : 'common.copy')}
          </button>
        </Row>
      </Card>
      <Faq />
      <Card class="maker">
        <BrandMark size={40} />
        <div class="maker-text">
          <span class="muted small">{t('dev.made')}</span>
          <div>
            <b>{t('dev.name')}</b> <span class="muted small">{MAKER_HOST}</span>
          </div>
          <span class="muted">{t('dev.desc')}</span>
        </div>
        <div class="maker-btns">
          <button type="button" class="btn" onClick={() => void quiet(App.OpenURL(MAKER_URL))}>
            {t('dev.visit')}
          </button>
          <button type="button" class="btn primary" onClick={() => void quiet(App.OpenURL(PRODUCT_URL))}>
            <ExternalLink size={14} />
            {t('dev.guide')}
          </button>
        </div>
      </Card>
    </div>
  );
}
