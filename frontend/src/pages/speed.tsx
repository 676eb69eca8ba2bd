import { useEffect, useRef, useState } from 'preact/hooks';
import { ArrowDown, ArrowUp, Play, Timer } from 'lucide-preact';
import { App, subscribe } from '../backend';
import { currentLang, langInfo, t } from '../i18n';
import { mbpsFigure, speedGaugePos } from '../format';
import { readSpeedProgress, type SpeedProgress } from '../model';
import { cssVar, drawKey, prepareCanvas, useAlive, useAnimated } from '../hooks';
import { deg } from '../charts';
import { quiet, useShell } from '../store';
import { Card, PageHead } from '../ui';

export interface SpeedResult {
  at: number;
  down: number;
  up: number;
  ping: number;
  net: string;
}

const KEY = 'speedHistory';

export function readHistory(raw: string | null): SpeedResult[] {
  if (!raw) return [];
  try {
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v
      .filter((e): e is Record<string, unknown> => e !== null && typeof e === 'object')
      .map((e) => ({
        at: typeof e.at === 'number' ? e.at : 0,
        down: typeof e.down === 'number' ? e.down : 0,
        up: typeof e.up === 'number' ? e.up : 0,
        ping: typeof e.ping === 'number' ? e.ping : 0,
        net: typeof e.net === 'string' ? e.net : '',
      }))
      .slice(0, 5);
  } catch {
    return [];
  }
}

export function addResult(list: readonly SpeedResult[], r: SpeedResult): SpeedResult[] {
  return [r, ...list].slice(0, 5);
}

function loadHistory(): SpeedResult[] {
  try {
    return readHistory(localStorage.getItem(KEY));
  } catch {
    return [];
  }
}

export const isRunning = (p: SpeedProgress | null) => p !== null && p.phase !== 'done' && p.phase !== 'error';

const W = 340;
const H = 236;
const CX = 170;
const CY = 150;
const R = 122;
const ang = (u: number) => deg(150 + 240 * u);
const MARKS = [0, 10, 50, 100, 250, 500, 1000];

function SpeedGauge(props: { value: number; label: string }) {
  const shown = useAnimated(props.value, 400);
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const ctx = prepareCanvas(c, W, H);
    if (!ctx) return;
    ctx.lineCap = 'round';
    ctx.lineWidth = 18;
    ctx.strokeStyle = cssVar('--surface2');
    ctx.beginPath();
    ctx.arc(CX, CY, R, ang(0), ang(1));
    ctx.stroke();
    ctx.lineCap = 'butt';
    ctx.font = '500 11px "Pretendard Variable", system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const m of MARKS) {
      const a = ang(speedGaugePos(m));
      ctx.strokeStyle = cssVar('--border-strong');
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(CX + 104 * Math.cos(a), CY + 104 * Math.sin(a));
      ctx.lineTo(CX + 96 * Math.cos(a), CY + 96 * Math.sin(a));
      ctx.stroke();
      ctx.fillStyle = shown >= m && shown > 0 ? cssVar('--text2') : cssVar('--text3');
      ctx.fillText(String(m), CX + 80 * Math.cos(a), CY + 80 * Math.sin(a));
    }
    const u = speedGaugePos(shown);
    if (u > 0.003) {
      const g = ctx.createLinearGradient(CX - R, 0, CX + R, 0);
      g.addColorStop(0, '#7c5cff');
      g.addColorStop(1, cssVar('--primary'));
      ctx.lineCap = 'round';
      ctx.lineWidth = 18;
      ctx.strokeStyle = g;
      ctx.save();
      ctx.filter = 'blur(6px)';
      ctx.globalAlpha = 0.45;
      ctx.beginPath();
      ctx.arc(CX, CY, R, ang(0), ang(u));
      ctx.stroke();
      ctx.restore();
      ctx.beginPath();
      ctx.arc(CX, CY, R, ang(0), ang(u));
      ctx.stroke();
      ctx.fillStyle = '#ffffff';
      ctx.beginPath();
      ctx.arc(CX + R * Math.cos(ang(u)), CY + R * Math.sin(ang(u)), 6, 0, Math.PI * 2);
      ctx.fill();
    }
  }, [shown, drawKey()]);
  return (
    <div class="speed-gauge" role="img" aria-label={shown.toFixed(0) + ' Mbps'}>
      <canvas ref={canvas} />
      <div class="sg-center">
        <b>{mbpsFigure(shown)}</b>
        <span>Mbps</span>
        <em>{props.label}</em>
      </div>
    </div>
  );
}

function ResultTile(props: { icon: preact.ComponentChildren; label: string; value: number; unit: string; id: string }) {
  const has = props.value !== 0;
  return (
    <div class="tile" data-result={props.id}>
      <span class="tile-icon">{props.icon}</span>
      <span class="tile-key">{props.label}</span>
      <b class="tile-value">
        {has ? mbpsFigure(props.value) : '-'}
        {has && <small> {props.unit}</small>}
      </b>
    </div>
  );
}

export function SpeedPage() {
  const st = useShell();
  const alive = useAlive();
  const s = st.snapshot;
  const [prog, setProg] = useState<SpeedProgress | null>(null);
  const [history, setHistory] = useState<SpeedResult[]>(loadHistory);
  const usingPhone = s.state === 'connected' && s.usingPhone;
  const net = usingPhone ? s.phone.net || 'Phone' : 'Wi-Fi';

  useEffect(
    () =>
      subscribe('speedtest', (data) => {
        if (!alive.current) return;
        const p = readSpeedProgress(data);
        setProg(p);
        if (p.phase !== 'done') return;
        setHistory((h) => {
          const next = addResult(h, { at: Date.now(), down: p.down, up: p.up, ping: p.pingMs, net });
          try {
            localStorage.setItem(KEY, JSON.stringify(next));
          } catch {
            /* storage full or unavailable: the result still shows on this page */
          }
          return next;
        });
      }),
    [s.usingPhone, s.phone.net],
  );

  const running = isRunning(prog);
  const gaugeValue = running ? prog!.mbps : prog?.phase === 'done' ? prog.down : 0;
  const label = prog ? t('st.phase.' + prog.phase) : t('st.ready');
  const locale = langInfo(currentLang()).locale;
  const when = (at: number) =>
    new Date(at).toLocaleString(locale, { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  return (
    <div class="stack">
      <PageHead title={t('nav.speed')} desc={t(s.usingPhone ? 'st.descPhone' : 'st.descPc')} />
      <Card class="speed-card">
        <SpeedGauge value={gaugeValue} label={label} />
        {prog?.phase === 'error' && <p class="muted center">{t('st.offline')}</p>}
        {running && (
          <div class="progress" role="progressbar" aria-label={label} aria-valuenow={Math.round(Math.min(1, prog!.progress) * 100)}>
            <i style={{ width: Math.min(100, Math.max(0, prog!.progress * 100)) + '%' }} />
          </div>
        )}
        <button
          type="button"
          class="btn primary wide"
          disabled={running}
          onClick={() => {
            setProg(null);
            void quiet(App.RunSpeedTest());
          }}
        >
          <Play size={16} />
          {t(running ? 'st.running' : prog ? 'st.again' : 'st.start')}
        </button>
      </Card>
      {/* Spoken once when a run ends, not at each of its ticks. */}
      <p class="sr-only" role="status" data-announce="speed">
        {prog?.phase === 'done'
          ? t('st.result', { down: mbpsFigure(prog.down), up: mbpsFigure(prog.up), ping: mbpsFigure(prog.pingMs) })
          : prog?.phase === 'error'
            ? t('st.phase.error') + ': ' + t('st.offline')
            : ''}
      </p>
      <div class="tiles three">
        <ResultTile id="down" icon={<ArrowDown size={16} />} label={t('common.download')} value={prog?.down ?? 0} unit="Mbps" />
        <ResultTile id="up" icon={<ArrowUp size={16} />} label={t('common.upload')} value={prog?.up ?? 0} unit="Mbps" />
        <ResultTile id="ping" icon={<Timer size={16} />} label={t('tile.ping')} value={prog?.pingMs ?? 0} unit="ms" />
      </div>
      {history.length > 0 && (
        <Card title={t('st.history')}>
          <ul class="history">
            {history.map((h, i) => (
              <li key={h.at + ':' + i}>
                <span class="h-when">{when(h.at)}</span>
                <span class="pill muted">{h.net}</span>
                <span class="h-figs">
                  <span class="tone-primary">↓ {Math.round(h.down)} Mbps</span>
                  <span class="tone-success">↑ {Math.round(h.up)} Mbps</span>
                  <span class="muted">{Math.round(h.ping)} ms</span>
                </span>
              </li>
            ))}
          </ul>
        </Card>
      )}
    </div>
  );
}
