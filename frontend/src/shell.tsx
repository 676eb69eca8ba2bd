import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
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
  const dot = connected ? 'ok' : s.state === 'unauthorized' ? 'warn' : ['waiting', 'connecting', 'installing', 'starting'].includes(s.state) ? 'busy' : 'off';
  return (
    <button
      type="button"
      class="status-chip"
      data-state={s.state}
      aria-label={shell.collapsed ? tipText : undefined}
      onClick={() => setPage('home')}
    >
      <span class={'dot ' + dot} />
      <span class="status-text">{stateText}</span>
      {shownRate !== '' && <span class="status-rate">↓ {shownRate}</span>}
      <Tip text={tipText} />
    </button>
  );
}

// Icons of the frame, made once (see the same on Home): an element that is the same object as in
// the last drawing is skipped whole.
const OPEN_ICON = <PanelLeftOpen size={18} />;
const CLOSE_ICON = <PanelLeftClose size={18} />;
const MIN_ICON = <Minus size={16} />;
const X_ICON = <X size={16} />;
const WARN_ICON = <TriangleAlert size={18} />;

// Only the status chip changes with each tick; the rest of the sidebar is drawn again only when
// what it shows changes (the page, the language, collapsed or not), so that a tick does not make
// a new copy of every button and icon in it for the script engine to collect.
function Sidebar(props: { lang: string }) {
  const collapsed = shell.collapsed;
  const page = shell.page;
  const version = shell.version;
  const brand = useMemo(
    () => (
      <div class="brand">
        <BrandMark />
        <div class="brand-text">
          <strong>{t('app.name')}</strong>
          <small>{t('app.tagline')}</small>
        </div>
      </div>
    ),
    [props.lang],
  );
  const nav = useMemo(
    () => (
      <nav class="nav" aria-label={t('nav.label')}>
        {NAV.map((n) => (
          <button
            type="button"
            key={n.id}
            class={'nav-item' + (page === n.id ? ' active' : '')}
            aria-current={page === n.id ? 'page' : undefined}
            aria-label={collapsed ? t(n.key) : undefined}
            data-page={n.id}
            onClick={() => setPage(n.id)}
          >
            {n.icon}
            <span class="nav-label">{t(n.key)}</span>
            <Tip text={t(n.key)} />
          </button>
        ))}
      </nav>
    ),
    [page, collapsed, props.lang],
  );
  const foot = useMemo(() => {
    const label = collapsed ? t('nav.expand') : t('nav.collapse');
    return (
      <div class="side-foot">
        <button
          type="button"
          class="collapse-btn"
          aria-label={collapsed ? label : undefined}
          aria-expanded={!collapsed}
          onClick={() => setCollapsed(!collapsed, true)}
        >
          {collapsed ? OPEN_ICON : CLOSE_ICON}
          <span class="collapse-text">
            <span>{t('nav.collapse')}</span>
            <small>{t('app.version', { v: version })}</small>
          </span>
          <Tip text={t('nav.expand')} />
        </button>
      </div>
    );
  }, [collapsed, version, props.lang]);
  return (
    <aside class="sidebar" onMouseDown={startDrag} inert={!shell.settings?.agreed}>
      {brand}
      <StatusChip />
      {nav}
      {foot}
    </aside>
  );
}

function TitleBar(props: { lang: string }) {
  return useMemo(() => (
    <header class="titlebar" onMouseDown={startDrag}>
      <div class="titlebar-space" />
      <button type="button" class="win-btn" aria-label={t('win.min')} onClick={() => void Win.minimise()}>
        {MIN_ICON}
      </button>
      <button type="button" class="win-btn close" aria-label={t('win.close')} title={t('win.close')} onClick={() => void quiet(App.HideWindow())}>
        {X_ICON}
      </button>
    </header>
  ), [props.lang]);
}

const FOCUSABLE = 'button:not(:disabled), select:not(:disabled), input:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

// A modal dialog takes the focus when it opens, keeps Tab and Shift+Tab inside itself and gives
// the focus back to where it was when it closes. Escape calls onEscape, if the dialog may close.
export function useDialogFocus(ref: { current: HTMLElement | null }, onEscape?: () => void) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = box.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && escape.current) {
        e.preventDefault();
        escape.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const all = Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (all.length === 0) {
        e.preventDefault();
        return;
      }
      const at = all.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        all[all.length - 1].focus();
      } else if (!e.shiftKey && (at < 0 || at === all.length - 1)) {
        e.preventDefault();
        all[0].focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      // After this drawing, which may be the one that lets the window behind take focus again.
      setTimeout(() => {
        if (before && before !== document.body && before.isConnected) before.focus();
        else document.getElementById('main')?.focus();
      }, 0);
    };
  }, []);
}

// Consent is what the program needs before it may connect, so Escape does not close this one:
// the only way out is to agree.
function Onboarding() {
  const [ticked, setTicked] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box);
  const start = async () => {
    await saveSettings(() => ({ agreed: true }));
    void quiet(App.Connect());
  };
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="ob-title" tabIndex={-1} ref={box}>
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
      {settings.agreed && (
        <a
          class="skip-link"
          href="#main"
          onClick={(e) => {
            e.preventDefault();
            mainRef.current?.focus();
          }}
        >
          {t('nav.skip')}
        </a>
      )}
      <Sidebar lang={lang} />
      <div class="content" inert={!settings.agreed}>
        <TitleBar lang={lang} />
        <main class="main" ref={mainRef} id="main" tabIndex={-1}>
          {st.saveFailed && (
            <Notice
              tone="danger"
              icon={WARN_ICON}
              end={
                <button type="button" class="icon-btn" aria-label={t('common.dismiss')} title={t('common.dismiss')} onClick={dismissSaveFailed}>
                  {X_ICON}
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
      {/* The state's word changes only when the state does, so a screen reader speaks each change
          once and never a tick. */}
      <p class="sr-only" role="status" data-announce="state">
        {t('state.' + st.snapshot.state)}
      </p>
      {!settings.agreed && <Onboarding />}
    </div>
  );
}
