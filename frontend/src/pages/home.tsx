import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  ArrowDown, ArrowUp, Battery, BatteryCharging, Cable, Check, Clock, Database, Info, LoaderCircle, Network, Power,
  ShieldCheck, Smartphone, Sparkles, Thermometer, Timer, TriangleAlert, Usb, Waves, X,
} from 'lucide-preact';
import { App } from '../backend';
import { t } from '../i18n';
import { bytes, capMeter, chartRate, dbmPosition, duration, phoneModel, rate, recentAverage, signalBand, speedChartTop } from '../format';
import { alpha, cssVar, drawKey, prepareCanvas, useAnimated, useWidth } from '../hooks';
import { dashedLine, dot, smoothPath } from '../charts';
import { quiet, saveSettings, setPage, shell, useShell } from '../store';
import { Card, Notice, Pill, SignalBars } from '../ui';

const CONNECT_LOOK: Record<string, { cls: string; label: string; icon: preact.ComponentChildren }> = {
  idle: { cls: 'idle', label: 'cb.connect', icon: <Power size={34} /> },
  waiting: { cls: 'waiting', label: 'cb.waiting', icon: <Smartphone size={32} /> },
  unauthorized: { cls: 'unauthorized', label: 'cb.allow', icon: <TriangleAlert size={32} /> },
  installing: { cls: 'busy', label: 'cb.installing', icon: <LoaderCircle size={32} class="spin" /> },
  starting: { cls: 'busy', label: 'cb.starting', icon: <LoaderCircle size={32} class="spin" /> },
  connecting: { cls: 'busy', label: 'cb.connecting', icon: <LoaderCircle size={32} class="spin" /> },
  connected: { cls: 'connected', label: 'cb.connected', icon: <Power size={34} /> },
};

function ConnectControl(props: { state: string }) {
  const [hover, setHover] = useState(false);
  const idle = props.state === 'idle';
  // A state this screen does not know looks idle, but a click still cancels whatever runs.
  const look = CONNECT_LOOK[props.state] ?? CONNECT_LOOK.idle;
  const label = hover && !idle ? 'cb.disconnect' : look.label;
  // Says what a press does and holds the word shown on the face (the state, or the action while
  // the pointer is over it), so a spoken command matches what is seen.
  const name = idle ? t('cb.connect') : t('cb.name', { state: t(look.label), action: t('cb.disconnect') });
  return (
    <button
      type="button"
      class={'connect ' + look.cls}
      aria-label={name}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={() => void quiet(idle ? App.Connect() : App.Disconnect())}
    >
      <span class="ring" />
      <span class="ring second" />
      <span class="connect-face">
        {look.icon}
        <span class="connect-label">{t(label)}</span>
      </span>
    </button>
  );
}

// Icons drawn on every tick are made once: an element that is the same object as in the last
// drawing is skipped whole, where a new one is drawn again into the same picture, a few kB of
// garbage a tick for the script engine to collect, all day long.
const ICON = {
  down: <ArrowDown size={14} />,
  up: <ArrowUp size={14} />,
  waves: <Waves size={13} />,
  network: <Network size={13} />,
  warnSmall: <TriangleAlert size={13} />,
  warn: <TriangleAlert size={18} />,
  done: <Check size={16} strokeWidth={3} />,
  shield: <ShieldCheck size={15} />,
  charging: <BatteryCharging size={16} class="tone-success" />,
  battery: <Battery size={16} />,
  temp: <Thermometer size={16} />,
  hot: <Thermometer size={18} />,
  info: <Info size={18} />,
  close: <X size={16} />,
  today: <Database size={16} />,
  quality: <Sparkles size={16} />,
  ping: <Timer size={16} />,
  time: <Clock size={16} />,
};

function SpeedFigure(props: { label: string; bps: number; dir: 'down' | 'up' }) {
  const shown = useAnimated(props.bps, 600);
  const r = rate(shown);
  return (
    <div class={'speed-fig ' + props.dir}>
      <span class="speed-label">
        {props.dir === 'down' ? ICON.down : ICON.up}
        {props.label}
      </span>
      <span class="speed-value">
        <b>{r.num}</b>
        <small>{r.unit}</small>
      </span>
    </div>
  );
}

function StatusCard() {
  const s = shell.snapshot;
  const connected = s.state === 'connected';
  let sub: string;
  if (connected && s.usingPhone) {
    const model = s.phone.model ? phoneModel(s.phone.model) : s.device;
    sub = model + ' · ' + s.phone.carrier + ' ' + s.phone.net;
  } else if (connected) sub = t('home.wifiFirstSub');
  else sub = t('home.sub.' + s.state);
  return (
    <section class={'card status-card' + (connected ? ' glow' : '')}>
      <ConnectControl state={s.state} />
      <div class="status-mid">
        <h2>{t('home.title.' + s.state)}</h2>
        <p class="status-sub" title={sub}>
          {sub}
        </p>
        <div class="pills">
          {connected && s.usingPhone && (
            <Pill tone="success" icon={ICON.waves}>
              {t('home.usingPhone')}
            </Pill>
          )}
          {connected && !s.usingPhone && (
            <Pill tone="primary" icon={ICON.network}>
              {t('home.wifiFirst')}
            </Pill>
          )}
          {s.state === 'waiting' && (
            <Pill tone="primary" onClick={() => setPage('help')}>
              {t('home.howTo')}
            </Pill>
          )}
          {s.state === 'waiting' && s.message !== '' && (
            <Pill tone="warning" icon={ICON.warnSmall}>
              {t('err.' + s.message)}
            </Pill>
          )}
        </div>
      </div>
      {connected && (
        <div class="speeds">
          <SpeedFigure label={t('common.download')} bps={recentAverage(shell.down)} dir="down" />
          <SpeedFigure label={t('common.upload')} bps={recentAverage(shell.up)} dir="up" />
        </div>
      )}
    </section>
  );
}

const GUIDE = [
  { key: 'sg.dev', icon: <Smartphone size={16} /> },
  { key: 'sg.debug', icon: <Usb size={16} /> },
  { key: 'sg.cable', icon: <Cable size={16} /> },
  { key: 'sg.allow', icon: <Check size={16} /> },
  { key: 'sg.app', icon: <Smartphone size={16} /> },
];

export function guideStep(state: string): number {
  if (state === 'unauthorized') return 3;
  if (state === 'installing' || state === 'starting' || state === 'connecting') return 4;
  return 0;
}

export function stepStatus(i: number, n: number): 'done' | 'current' | 'todo' {
  if (i < n) return 'done';
  if (i === n || (n === 0 && i <= 2)) return 'current';
  return 'todo';
}

function SetupGuide() {
  const s = shell.snapshot;
  const n = guideStep(s.state);
  return (
    <Card class="guide" title={t('sg.title')} right={<span class="muted small">{t('sg.auto')}</span>}>
      {s.cableUnstable && (
        <Notice tone="danger" icon={ICON.warn}>
          <b>{t('sg.cableBad')}</b> {t('sg.cableBadHint')}
        </Notice>
      )}
      <ol class="steps">
        {GUIDE.map((g, i) => {
          const st = stepStatus(i, n);
          return (
            <li key={g.key} class={'step ' + st} data-step={st}>
              <span class="step-disc">{st === 'done' ? ICON.done : g.icon}</span>
              <div>
                <b>{t(g.key)}</b>
                <span class="muted">{t(g.key + 'D')}</span>
              </div>
            </li>
          );
        })}
      </ol>
      <footer class="guide-foot">
        {ICON.shield}
        <span>{t('sg.samsung')}</span>
      </footer>
    </Card>
  );
}

const CHART_H = 150;

function SpeedChart() {
  const [wrap, width] = useWidth<HTMLDivElement>();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [slot, setSlot] = useState<number | null>(null);
  const pad = (l: number[]) => [...new Array(Math.max(0, 60 - l.length)).fill(0), ...l.slice(-60)];
  const down = pad(shell.down);
  const up = pad(shell.up);
  const top = speedChartTop(down, up);

  useLayoutEffect(() => {
    const c = canvas.current;
    if (!c || width <= 0) return;
    const ctx = prepareCanvas(c, width, CHART_H, true);
    if (!ctx) return;
    const w = width;
    const h = CHART_H;
    const border = cssVar('--border');
    const dl = cssVar('--primary');
    const ul = cssVar('--success');
    for (const f of [0.25, 0.5, 0.75]) dashedLine(ctx, 0, h * f, w, h * f, border, [3, 4]);
    const pts = (vals: number[]) => vals.map((v, i) => ({ x: (i / 59) * w, y: h - (v / top) * (h - 4) - 1 }));
    const dp = pts(down);
    const upPts = pts(up);
    const grad = ctx.createLinearGradient(0, 0, 0, h);
    grad.addColorStop(0, alpha(dl, '40'));
    grad.addColorStop(1, alpha(dl, '00'));
    ctx.beginPath();
    smoothPath(ctx, dp);
    ctx.lineTo(w, h);
    ctx.lineTo(0, h);
    ctx.closePath();
    ctx.fillStyle = grad;
    ctx.fill();
    ctx.lineJoin = 'round';
    ctx.lineWidth = 2;
    ctx.strokeStyle = dl;
    ctx.beginPath();
    smoothPath(ctx, dp);
    ctx.stroke();
    ctx.strokeStyle = ul;
    ctx.beginPath();
    smoothPath(ctx, upPts);
    ctx.stroke();
    const inside = (p: { x: number; y: number }) => ({ x: Math.min(w - 4, Math.max(4, p.x)), y: Math.min(h - 4, Math.max(4, p.y)) });
    if (slot === null) {
      if (down[59] !== 0) { const p = inside(dp[59]); dot(ctx, p.x, p.y, 3.5, dl, 7); }
      if (up[59] !== 0) { const p = inside(upPts[59]); dot(ctx, p.x, p.y, 3.5, ul, 7); }
    } else {
      const x = (slot / 59) * w;
      dashedLine(ctx, x, 0, x, h, cssVar('--text3'), [2, 3]);
      const a = inside(dp[slot]);
      const b = inside(upPts[slot]);
      dot(ctx, a.x, a.y, 4, dl);
      dot(ctx, b.x, b.y, 4, ul);
    }
  }, [shell.down, shell.up, width, slot, drawKey()]);

  const onMove = (e: MouseEvent) => {
    const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
    if (rect.width <= 0) return;
    setSlot(Math.min(59, Math.max(0, Math.round(((e.clientX - rect.left) / rect.width) * 59))));
  };
  const tipLeft = slot !== null ? (slot / 59) * width : 0;
  const flip = slot !== null && tipLeft > width * 0.7;
  return (
    <div class="chart-wrap" ref={wrap} onMouseMove={onMove} onMouseLeave={() => setSlot(null)}>
      <span class="chart-top">{Math.round(top / 1e6)} Mbps</span>
      <canvas ref={canvas} role="img" aria-label={t('home.chartText', { down: chartRate(down[59]), up: chartRate(up[59]) })} />
      {slot !== null && (
        <div class="chart-tip" style={flip ? { right: width - tipLeft + 10 + 'px' } : { left: tipLeft + 10 + 'px' }}>
          <div class="tip-title">{slot === 59 ? t('chart.now') : t('chart.ago', { s: 59 - slot })}</div>
          <div class="tip-row down"><i />{chartRate(down[slot])}</div>
          <div class="tip-row up"><i />{chartRate(up[slot])}</div>
        </div>
      )}
    </div>
  );
}

const TREND_H = 28;

function SignalTrend(props: { dbm: number }) {
  const [wrap, width] = useWidth<HTMLDivElement>();
  const canvas = useRef<HTMLCanvasElement>(null);
  const band = signalBand(props.dbm);
  useLayoutEffect(() => {
    const c = canvas.current;
    if (!c || width <= 0) return;
    const ctx = prepareCanvas(c, width, TREND_H, true);
    if (!ctx) return;
    const vals = shell.dbm.filter((v) => v !== 0).slice(-60);
    if (vals.length < 2) return;
    const color = cssVar('--' + band.tone);
    const pts = vals.map((v, i) => ({ x: (i / (vals.length - 1)) * width, y: 2 + (1 - dbmPosition(v)) * (TREND_H - 4) }));
    ctx.beginPath();
    smoothPath(ctx, pts);
    ctx.lineTo(width, TREND_H);
    ctx.lineTo(0, TREND_H);
    ctx.closePath();
    ctx.fillStyle = alpha(color, '1f');
    ctx.fill();
    ctx.beginPath();
    smoothPath(ctx, pts);
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.5;
    ctx.stroke();
  }, [shell.dbm, width, band.tone, drawKey()]);
  return (
    <button type="button" class="signal-trend" onClick={() => setPage('signal')}>
      <span class="trend-head">
        <span>{t('home.signalTrend')}</span>
        <b class={'tone-' + band.tone}>{t(band.key)}</b>
      </span>
      <div ref={wrap} class="trend-canvas">
        <canvas ref={canvas} />
      </div>
    </button>
  );
}

function PhoneCard() {
  const p = shell.snapshot.phone;
  if (p.model === '')
    return (
      <Card class="phone-card" title={t('home.phone')}>
        <p class="muted empty-line">{t('home.phoneEmpty')}</p>
      </Card>
    );
  return (
    <Card class="phone-card" title={t('home.phone')}>
      <div class="phone-grid">
        <div class="pf">
          <span class="pf-key">{t('phone.net')}</span>
          <span class="pf-val"><SignalBars level={p.signalLevel} /> {p.net}</span>
        </div>
        <div class="pf">
          <span class="pf-key">{t('phone.signal')}</span>
          <span class="pf-val">{p.signalDbm !== 0 ? p.signalDbm + ' dBm' : '-'}</span>
        </div>
        <div class="pf">
          <span class="pf-key">{t('phone.battery')}</span>
          <span class="pf-val">
            {p.charging ? ICON.charging : ICON.battery} {p.battery}%
          </span>
        </div>
        <div class="pf">
          <span class="pf-key">{t('phone.temp')}</span>
          <span class={'pf-val' + (p.tempC >= 42 ? ' tone-warning' : '')} data-hot={p.tempC >= 42 ? 'yes' : 'no'}>
            {ICON.temp} {p.tempC.toFixed(1)}°C
          </span>
        </div>
        <div class="pf wide">
          <span class="pf-key">{t('phone.device')}</span>
          <span class="pf-val ellipsis">{phoneModel(p.model)} · Android {p.android}</span>
        </div>
        {p.signalDbm !== 0 && (
          <div class="pf wide">
            <SignalTrend dbm={p.signalDbm} />
          </div>
        )}
      </div>
    </Card>
  );
}

function Tile(props: { icon: preact.ComponentChildren; label: string; value: string; sub?: preact.ComponentChildren; id: string }) {
  return (
    <div class="tile" data-tile={props.id}>
      <span class="tile-icon">{props.icon}</span>
      <span class="tile-key">{t(props.label)}</span>
      <b class="tile-value">{props.value}</b>
      <div class="tile-sub">{props.sub}</div>
    </div>
  );
}

function Tiles() {
  const s = shell.snapshot;
  const connected = s.state === 'connected';
  const meter = capMeter(s.todayBytes, s.capBytes);
  const q = s.quality;
  const qTone = q.score >= 70 ? 'success' : q.score >= 50 ? 'warning' : 'danger';
  const showQ = connected && q.label !== '';
  const showPing = connected && s.pingMs !== 0;
  return (
    <div class="tiles">
      <Tile
        id="today"
        icon={ICON.today}
        label="tile.today"
        value={bytes(s.todayBytes)}
        sub={
          s.capBytes > 0 ? (
            <div class="cap">
              <div class="meter"><i class={'fill ' + meter.tone} style={{ width: meter.share * 100 + '%' }} /></div>
              <span class="muted">{t('tile.cap', { gb: Math.round(s.capBytes / 2 ** 30), p: Math.round(meter.share * 100) })}</span>
            </div>
          ) : (
            <span class="muted">{t('tile.noCap')}</span>
          )
        }
      />
      <Tile
        id="quality"
        icon={ICON.quality}
        label="tile.quality"
        value={showQ ? t('tile.score', { n: q.score }) : '-'}
        sub={showQ ? <span class={'tone-' + qTone}>{t('q.' + q.label)}</span> : undefined}
      />
      <Tile
        id="ping"
        icon={ICON.ping}
        label="tile.ping"
        value={showPing ? Math.round(s.pingMs) + ' ms' : '-'}
        sub={showPing ? <span class="muted">{t('tile.jitter', { j: Math.round(q.jitterMs), l: Math.round(q.lossPct) })}</span> : undefined}
      />
      <Tile
        id="time"
        icon={ICON.time}
        label="tile.time"
        value={connected ? duration(s.connectedSec) : '-'}
        sub={connected ? <span class="muted">{t('tile.flows', { n: s.flows })}</span> : undefined}
      />
    </div>
  );
}

export function showTip(s: typeof shell.snapshot, showTips: boolean, hidden: readonly string[]): boolean {
  const a = s.quality.advice;
  return s.state === 'connected' && !s.hot && a !== '' && s.quality.score < 85 && showTips && !hidden.includes(a);
}

export function HomePage() {
  const st = useShell();
  const s = st.snapshot;
  const settings = st.settings!;
  const connected = s.state === 'connected';
  const advice = s.quality.advice;
  const guide = ['waiting', 'unauthorized', 'installing', 'starting', 'connecting'].includes(s.state);
  return (
    <div class="stack">
      {/* The state's title below is what the eye reads first; the page's own name is for screen readers. */}
      <h1 class="sr-only">{t('nav.home')}</h1>
      {s.engineError !== '' && (
        <Notice tone="danger" icon={ICON.warn}>
          <div>
            <b>{t('home.engineError')}</b> {t('home.engineErrorHint')}
          </div>
          <div class="muted small">{s.engineError}</div>
        </Notice>
      )}
      {connected && s.hot && (
        <Notice tone="warning" icon={ICON.hot}>
          {t('home.hot', { t: Math.round(s.phone.tempC) })}
        </Notice>
      )}
      {showTip(s, settings.showTips, settings.hiddenTips) && (
        <Notice
          tone="info"
          icon={ICON.info}
          end={
            <span class="notice-end">
              {advice.startsWith('signal') && (
                <button type="button" class="btn small" onClick={() => setPage('signal')}>
                  {t('nav.signal')}
                </button>
              )}
              <button
                type="button"
                class="icon-btn"
                aria-label={t('home.hideTip')}
                title={t('home.hideTip')}
                onClick={() => void saveSettings((x) => ({ hiddenTips: [...x.hiddenTips, advice] }))}
              >
                {ICON.close}
              </button>
            </span>
          }
        >
          {t('adv.' + advice)}
        </Notice>
      )}
      <StatusCard />
      {guide && <SetupGuide />}
      <div class="split-175">
        <Card
          title={t('home.chart')}
          right={
            <span class="legend">
              <span class="lg down"><i />{t('common.download')}</span>
              <span class="lg up"><i />{t('common.upload')}</span>
            </span>
          }
        >
          <SpeedChart />
        </Card>
        <PhoneCard />
      </div>
      <Tiles />
    </div>
  );
}
