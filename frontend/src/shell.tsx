import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ChartColumn, Cog, Gauge, House, LifeBuoy, Leaf, Minus, PanelLeftClose, PanelLeftOpen, Radar, TriangleAlert, Wifi, X,
} from 'lucide-preact';
import { App, Win } from './backend';
import { resolveLanguage, setCurrentLang, t } from './i18n';
import { rateText, recentAverage } from './format';
import { dismissSaveFailed, quiet, saveSettings, setCollapsed, setPage, shell, update, useShell, type Page } from './store';
import { BrandMark, LanguagePicker } from './brand';
import { useLagged } from './hooks';
import { Notice } from './ui';
import { HomePage } from './pages/home';
import { SignalPage } from './pages/signal';
import { HotspotPage } from './pages/hotspot';
import { UsagePage } from './pages/usage';
import { SaverPage } from './pages/saver';
import { SpeedPage } from './pages/speed';
import { SettingsPage } from './pages/settings';
import { HelpPage } from './pages/help';

const NAV: { id: Page; key: string; icon: ComponentChildren }[] = [
  { id: 'home', key: 'nav.home', icon: <House size={18} /> },
  { id: 'signal', key: 'nav.signal', icon: <Radar size={18} /> },
  { id: 'hotspot', key: 'nav.hotspot', icon: <Wifi size={18} /> },
  { id: 'usage', key: 'nav.usage', icon: <ChartColumn size={18} /> },
  { id: 'saver', key: 'nav.saver', icon: <Leaf size={18} /> },
  { id: 'speed', key: 'nav.speed', icon: <Gauge size={18} /> },
  { id: 'settings', key: 'nav.settings', icon: <Cog size={18} /> },
  { id: 'help', key: 'nav.help', icon: <LifeBuoy size={18} /> },
];

const SCREENS: Record<Page, () => ComponentChildren> = {
  home: () => <HomePage />,
  signal: () => <SignalPage />,
  hotspot: () => <HotspotPage />,
  usage: () => <UsagePage />,
  saver: () => <SaverPage />,
  speed: () => <SpeedPage />,
  settings: () => <SettingsPage />,
  help: () => <HelpPage />,
};

// The window has no system frame: a press on the bare title bar or sidebar moves it, a press on
// any control in them does not.
function startDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  if (target && target.closest('button, select, input, a, label, [data-nodrag]')) return;
  void Win.drag();
}

function Tip(props: { text: string }) {
  return shell.collapsed ? (
    <span class="tip" role="tooltip">
      {props.text}
    </span>
  ) : null;
}

function StatusChip() {
  const s = shell.snapshot;
  const connected = s.state === 'connected';
  const avg = recentAverage(shell.down);
  const showRate = connected && avg >= 100_000;
  const latest = shell.down.length ? shell.down[shell.down.length - 1] : 0;
  const stateText = t('state.' + s.state);
  const tipText = stateText + (connected && latest >= 100_000 ? ' · ↓ ' + rateText(avg) : '');
  // Far from the charts, so drawn a little after the tick's frame (see useLagged).
  const shownRate = useLagged(showRate ? rateText(avg) : '', 100);
  const dot = connected ? 'ok' : s.state === 'unauthorized' ? 'warn' : ['waiting', 'connecting', 'installing'].includes(s.state) ? 'busy' : 'off';
  return (
    <button type="button" class="status-chip" data-state={s.state} onClick={() => setPage('home')}>
      <span class={'dot ' + dot} />
      <span class="status-text">{stateText}</span>
      {shownRate !== '' && <span class="status-rate">↓ {shownRate}</span>}
      <Tip text={tipText} />
    </button>
  );
}

function Sidebar() {
  const collapsed = shell.collapsed;
  const label = collapsed ? t('nav.expand') : t('nav.collapse');
  return (
    <aside class="sidebar" onMouseDown={startDrag}>
      <div class="brand">
        <BrandMark />
        <div class="brand-text">
          <strong>{t('app.name')}</strong>
          <small>{t('app.tagline')}</small>
        </div>
      </div>
      <StatusChip />
      <nav class="nav">
        {NAV.map((n) => (
          <button
            type="button"
            key={n.id}
            class={'nav-item' + (shell.page === n.id ? ' active' : '')}
            aria-current={shell.page === n.id ? 'page' : undefined}
            data-page={n.id}
            onClick={() => setPage(n.id)}
          >
            {n.icon}
            <span class="nav-label">{t(n.key)}</span>
            <Tip text={t(n.key)} />
          </button>
        ))}
      </nav>
      <div class="side-foot">
        <button type="button" class="collapse-btn" aria-label={label} onClick={() => setCollapsed(!collapsed, true)}>
          {collapsed ? <PanelLeftOpen size={18} /> : <PanelLeftClose size={18} />}
          <span class="collapse-text">
            <span>{t('nav.collapse')}</span>
            <small>{t('app.version', { v: shell.version })}</small>
          </span>
          <Tip text={t('nav.expand')} />
        </button>
      </div>
    </aside>
  );
}

function TitleBar() {
  return (
    <div class="titlebar" onMouseDown={startDrag}>
      <div class="titlebar-space" />
      <button type="button" class="win-btn" aria-label={t('win.min')} onClick={() => void Win.minimise()}>
        <Minus size={16} />
      </button>
      <button type="button" class="win-btn close" aria-label={t('win.close')} title={t('win.close')} onClick={() => void quiet(App.HideWindow())}>
        <X size={16} />
      </button>
    </div>
  );
}

function Onboarding() {
  const [ticked, setTicked] = useState(false);
  const start = async () => {
    await saveSettings(() => ({ agreed: true }));
    void quiet(App.Connect());
  };
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="ob-title">
        <div class="ob-top">
          <BrandMark size={44} />
          <LanguagePicker label={t('set.language')} />
        </div>
        <h2 id="ob-title">{t('ob.title')}</h2>
        <p class="muted">{t('ob.sub')}</p>
        <ol class="ob-steps">
          {[1, 2, 3].map((i) => (
            <li key={i}>
              <span class="ob-num">{i}</span>
              <div>
                <strong>{t('ob.s' + i)}</strong>
                <span class="muted">{t('ob.s' + i + 'd')}</span>
              </div>
            </li>
          ))}
        </ol>
        <label class="ob-agree">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked((e.currentTarget as HTMLInputElement).checked)} />
          <span>{t('ob.agree')}</span>
        </label>
        <button type="button" class="btn primary wide" disabled={!ticked} onClick={() => void start()}>
          {t('ob.start')}
        </button>
      </div>
    </div>
  );
}

function useSystemDark(): boolean {
  const mq = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const [dark, setDark] = useState(mq ? mq.matches : false);
  useEffect(() => {
    if (!mq) return;
    const on = () => setDark(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return dark;
}

export function Shell() {
  const st = useShell();
  const settings = st.settings!;
  const lang = resolveLanguage(settings.language, typeof navigator !== 'undefined' ? navigator.language : '');
  setCurrentLang(lang);
  const systemDark = useSystemDark();
  const theme = settings.theme === 'light' || settings.theme === 'dark' ? settings.theme : systemDark ? 'dark' : 'light';
  const mainRef = useRef<HTMLElement>(null);

  // Set while rendering, before any chart below draws, so canvases read the new palette.
  if (document.documentElement.getAttribute('data-theme') !== theme) document.documentElement.setAttribute('data-theme', theme);

  // The first drawing is made in this language throughout, as it is set above before any part
  // draws; a later change draws every part again, as parts drawn before this one had the old.
  const drawnBefore = useRef(false);
  useEffect(() => {
    document.documentElement.lang = lang;
    if (!drawnBefore.current) shell.lang = lang;
    else if (shell.lang !== lang) update({ lang });
    drawnBefore.current = true;
    void quiet(App.SetUILanguage(lang));
    void Win.setTitle(t('app.name'));
  }, [lang]);

  // A new page starts at its top. The first page already does: scrolling there would only make
  // the browser lay the page out during its first drawing.
  const shownPage = useRef(st.page);
  useEffect(() => {
    if (shownPage.current === st.page) return;
    shownPage.current = st.page;
    mainRef.current?.scrollTo({ top: 0 });
  }, [st.page]);

  return (
    <div class={'shell' + (st.collapsed ? ' collapsed' : '') + (settings.agreed ? '' : ' modal-open')}>
      <Sidebar />
      <div class="content">
        <TitleBar />
        <main class="main" ref={mainRef} id="main">
          {st.saveFailed && (
            <Notice
              tone="danger"
              icon={<TriangleAlert size={18} />}
              end={
                <button type="button" class="icon-btn" aria-label={t('common.dismiss')} title={t('common.dismiss')} onClick={dismissSaveFailed}>
                  <X size={16} />
                </button>
              }
            >
              {t('common.saveFailed')}
            </Notice>
          )}
          <div class="screen" key={st.page + ':' + lang} data-screen={st.page}>
            {SCREENS[st.page]()}
          </div>
        </main>
      </div>
      {!settings.agreed && <Onboarding />}
    </div>
  );
}
