import { useLayoutEffect, useRef } from 'preact/hooks';
import { Minus, Radar, TrendingDown, TrendingUp } from 'lucide-preact';
import { t } from '../i18n';
import { dbmPosition, signalAdvice, signalBand, signalFigures } from '../format';
import { alpha, cssVar, drawKey, prepareCanvas, useAnimated, useWidth } from '../hooks';
import { dashedLine, deg, dot } from '../charts';
import { useShell } from '../store';
import { Card, PageHead, Pill, SignalBars } from '../ui';

const GW = 250;
const GH = 220;
const CX = 125;
const CY = 128;
const R = 98;
const angle = (p: number) => deg(135 + 270 * p);

function Gauge(props: { dbm: number }) {
  const shown = useAnimated(props.dbm, 700);
  const canvas = useRef<HTMLCanvasElement>(null);
  const band = signalBand(shown);
  useLayoutEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const ctx = prepareCanvas(c, GW, GH);
    if (!ctx) return;
    ctx.lineWidth = 14;
    ctx.lineCap = 'butt';
    const seg = (from: number, to: number, color: string) => {
      ctx.strokeStyle = color;
      ctx.globalAlpha = 0.18;
      ctx.beginPath();
      ctx.arc(CX, CY, R, angle(dbmPosition(from) + 0.004), angle(dbmPosition(to) - 0.004));
      ctx.stroke();
      ctx.globalAlpha = 1;
    };
    seg(-125, -105, cssVar('--danger'));
    seg(-105, -95, cssVar('--warning'));
    seg(-95, -70, cssVar('--success'));
    const color = cssVar('--' + band.tone);
    const p = Math.max(0.001, dbmPosition(shown));
    ctx.strokeStyle = color;
    ctx.lineCap = 'round';
    ctx.beginPath();
    ctx.arc(CX, CY, R, angle(0), angle(p));
    ctx.stroke();
    const kx = CX + R * Math.cos(angle(p));
    const ky = CY + R * Math.sin(angle(p));
    ctx.beginPath();
    ctx.arc(kx, ky, 11, 0, Math.PI * 2);
    ctx.fillStyle = cssVar('--card');
    ctx.fill();
    ctx.lineWidth = 4;
    ctx.strokeStyle = color;
    ctx.stroke();
    ctx.fillStyle = cssVar('--text3');
    ctx.font = '500 11px "Pretendard Variable", system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const v of [-120, -105, -95, -85, -70]) {
      const a = angle(dbmPosition(v));
      ctx.fillText(String(v), CX + 70 * Math.cos(a), CY + 70 * Math.sin(a));
    }
  }, [shown, drawKey()]);
  const v = Math.round(shown);
  return (
    <div class="sig-gauge" role="img" aria-label={v + ' dBm'}>
      <span class={'pulse tone-bg-' + band.tone} />
      <span class={'pulse late tone-bg-' + band.tone} />
      <canvas ref={canvas} />
      <div class="sig-center">
        <b>{v}</b>
        <span>dBm</span>
        <em class={'tone-' + band.tone}>{t(band.key)}</em>
      </div>
    </div>
  );
}

const CH = 190;
const ML = 34;
const yOf = (v: number) => 6 + 178 * (1 - (Math.min(-70, Math.max(-125, v)) + 125) / 55);

function SignalChart(props: { history: number[]; best: number; text: string }) {
  const [wrap, width] = useWidth<HTMLDivElement>();
  const canvas = useRef<HTMLCanvasElement>(null);
  useLayoutEffect(() => {
    const c = canvas.current;
    if (!c || width <= 0) return;
    const ctx = prepareCanvas(c, width, CH, true);
    if (!ctx) return;
    const success = cssVar('--success');
    const warning = cssVar('--warning');
    const danger = cssVar('--danger');
    const border = cssVar('--border');
    ctx.font = '500 11px "Pretendard Variable", system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    for (const v of [-80, -95, -105, -120]) {
      dashedLine(ctx, ML, yOf(v), width, yOf(v), border, [3, 4]);
      ctx.fillStyle = cssVar('--text3');
      ctx.fillText(String(v), 2, yOf(v));
    }
    const gradient = (a: string) => {
      const g = ctx.createLinearGradient(0, 0, 0, CH);
      const at = (v: number) => Math.min(1, Math.max(0, yOf(v) / CH));
      g.addColorStop(0, alpha(success, a));
      g.addColorStop(at(-95), alpha(success, a));
      g.addColorStop(at(-100), alpha(warning, a));
      g.addColorStop(at(-105), alpha(warning, a));
      g.addColorStop(at(-110), alpha(danger, a));
      g.addColorStop(1, alpha(danger, a));
      return g;
    };
    const h = props.history;
    const n = h.length;
    const xOf = (i: number) => ML + ((i + 120 - n) / 119) * (width - 42);
    const idx = h.map((v, i) => (v !== 0 ? i : -1)).filter((i) => i >= 0);
    if (idx.length === 0) return;
    const trace = () => {
      ctx.moveTo(xOf(idx[0]), yOf(h[idx[0]]));
      for (let k = 1; k < idx.length; k++) {
        const i = idx[k];
        const prev = h[i - 1] !== 0 ? h[i - 1] : h[i];
        const x0 = xOf(idx[k - 1]);
        const x1 = xOf(i);
        const mx = (x0 + x1) / 2;
        ctx.bezierCurveTo(mx, yOf(prev), mx, yOf(h[i]), x1, yOf(h[i]));
      }
    };
    ctx.beginPath();
    trace();
    ctx.lineTo(xOf(idx[idx.length - 1]), CH);
    ctx.lineTo(xOf(idx[0]), CH);
    ctx.closePath();
    ctx.fillStyle = gradient('1f');
    ctx.fill();
    ctx.beginPath();
    trace();
    ctx.strokeStyle = gradient('ff');
    ctx.lineWidth = 3;
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    ctx.stroke();
    if (props.best !== 0) {
      const i = h.lastIndexOf(props.best);
      const x = xOf(i);
      const y = yOf(props.best);
      ctx.beginPath();
      ctx.arc(x, y, 5, 0, Math.PI * 2);
      ctx.fillStyle = cssVar('--card');
      ctx.fill();
      ctx.lineWidth = 2.5;
      ctx.strokeStyle = success;
      ctx.stroke();
      ctx.font = '700 11px "Pretendard Variable", system-ui, sans-serif';
      ctx.fillStyle = success;
      ctx.textAlign = x > width - 80 ? 'right' : 'center';
      ctx.textBaseline = 'bottom';
      ctx.fillText(t('sig.best') + ' ' + props.best, x, y - 10);
    }
    if (h[n - 1] !== 0) dot(ctx, xOf(n - 1), yOf(h[n - 1]), 4.5, cssVar('--primary'), 9);
  }, [props.history, props.best, width, drawKey()]);
  return (
    <div ref={wrap} class="sig-chart">
      <canvas ref={canvas} role="img" aria-label={props.text} />
    </div>
  );
}

function Figure(props: { label: string; value: number; tone?: string; sub?: string }) {
  return (
    <div class="figure">
      <span class="fig-key">{props.label} · dBm</span>
      <b class={props.tone ? 'tone-' + props.tone : ''}>{props.value !== 0 ? props.value : '-'}</b>
      {props.sub !== undefined && <span class="muted small">{props.sub}</span>}
    </div>
  );
}

export function SignalPage() {
  const st = useShell();
  const s = st.snapshot;
  const dbm = s.phone.signalDbm;
  if (s.state !== 'connected' || dbm === 0)
    return (
      <div class="stack">
        <PageHead title={t('nav.signal')} desc={t('sig.desc')} />
        <Card class="empty-card">
          <Radar size={56} class="muted" strokeWidth={1.4} />
          <b>{t('sig.empty')}</b>
          <span class="muted">{t('sig.emptyWifi')}</span>
        </Card>
      </div>
    );
  const f = signalFigures(st.dbm);
  const band = signalBand(dbm);
  const advice = signalAdvice(dbm);
  const d = Math.abs(f.g);
  return (
    <div class="stack">
      <PageHead title={t('nav.signal')} desc={t('sig.desc')} />
      <div class="split-300">
        <Card class="gauge-card">
          <Gauge dbm={dbm} />
        </Card>
        <div class="stack">
          <Card class="sig-status">
            <div class="pills">
              <SignalBars level={s.phone.signalLevel} />
              <Pill tone="muted">{s.phone.carrier + ' ' + s.phone.net}</Pill>
            </div>
            <h2>{t(advice + '.t')}</h2>
            <p class="muted">{t(advice)}</p>
            <div class="pills">
              {f.trend === 'flat' && <Pill tone="muted" icon={<Minus size={13} />}>{t('sig.trendFlat')}</Pill>}
              {f.trend === 'up' && <Pill tone="success" icon={<TrendingUp size={13} />}>{t('sig.trendUp', { d })}</Pill>}
              {f.trend === 'down' && <Pill tone="danger" icon={<TrendingDown size={13} />}>{t('sig.trendDown', { d })}</Pill>}
            </div>
          </Card>
          <div class="figures">
            <Figure label={t('sig.now')} value={dbm} tone={band.tone} />
            <Figure label={t('sig.avg')} value={f.avg} />
            <Figure label={t('sig.best')} value={f.best} sub={f.bestAge > 2 ? t('sig.ago', { s: f.bestAge }) : t('sig.justNow')} />
            <Figure label={t('sig.worst')} value={f.worst} />
          </div>
        </div>
      </div>
      <Card
        title={t('sig.chart')}
        right={
          <span class="legend">
            <span class="lg good"><i />{t('sig.good')}</span>
            <span class="lg fair"><i />{t('sig.fair')}</span>
            <span class="lg weak"><i />{t('sig.weak')}</span>
          </span>
        }
      >
        <SignalChart history={st.dbm} best={f.best} text={t('sig.chartText', { best: f.best, avg: f.avg, worst: f.worst })} />
      </Card>
    </div>
  );
}
