import type { ComponentChildren, JSX } from 'preact';
import { t } from './i18n';

export function Switch(props: { on: boolean; label: string; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      class={'switch' + (props.on ? ' on' : '')}
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    >
      <span class="knob" />
    </button>
  );
}

export function Card(props: { class?: string; title?: ComponentChildren; right?: ComponentChildren; children?: ComponentChildren; style?: JSX.CSSProperties }) {
  return (
    <section class={'card' + (props.class ? ' ' + props.class : '')} style={props.style}>
      {(props.title !== undefined || props.right !== undefined) && (
        <header class="card-head">
          <h2>{props.title}</h2>
          {props.right}
        </header>
      )}
      {props.children}
    </section>
  );
}

export function Notice(props: { tone: 'danger' | 'warning' | 'info'; icon: ComponentChildren; children: ComponentChildren; end?: ComponentChildren }) {
  return (
    <div class={'notice ' + props.tone} role={props.tone === 'danger' ? 'alert' : 'status'}>
      <span class="notice-icon">{props.icon}</span>
      <div class="notice-body">{props.children}</div>
      {props.end}
    </div>
  );
}

export function Pill(props: { tone?: 'success' | 'primary' | 'warning' | 'danger' | 'muted'; icon?: ComponentChildren; children: ComponentChildren; onClick?: () => void }) {
  const cls = 'pill ' + (props.tone ?? 'muted') + (props.onClick ? ' link' : '');
  if (props.onClick)
    return (
      <button type="button" class={cls} onClick={props.onClick}>
        {props.icon}
        {props.children}
      </button>
    );
  return (
    <span class={cls}>
      {props.icon}
      {props.children}
    </span>
  );
}

export function PageHead(props: { title: string; desc: string; right?: ComponentChildren }) {
  return (
    <header class="page-head">
      <div>
        <h1>{props.title}</h1>
        <p>{props.desc}</p>
      </div>
      {props.right}
    </header>
  );
}

export function SignalBars(props: { level: number }) {
  const lvl = props.level;
  const weak = lvl <= 1;
  return (
    <span class="bars" role="img" aria-label={t('signal.bars', { n: lvl })}>
      {[5, 8, 11, 14].map((h, i) => (
        <i key={i} style={{ height: h + 'px' }} class={i < lvl ? (weak ? 'lit weak' : 'lit') : ''} />
      ))}
    </span>
  );
}

export interface Choice<V extends string | number> {
  value: V;
  label: string;
}

export function Select<V extends string | number>(props: { value: V; choices: Choice<V>[]; label: string; disabled?: boolean; onChange: (v: V) => void }) {
  return (
    <span class="select">
      <select
        aria-label={props.label}
        disabled={props.disabled}
        value={String(props.value)}
        onChange={(e) => {
          const raw = (e.currentTarget as HTMLSelectElement).value;
          const c = props.choices.find((x) => String(x.value) === raw);
          if (c) props.onChange(c.value);
        }}
      >
        {props.choices.map((c) => (
          <option key={String(c.value)} value={String(c.value)}>
            {c.label}
          </option>
        ))}
      </select>
    </span>
  );
}

// One Tab stop, the chosen option; the arrow keys move the choice, as in any radio group.
export function Segmented<V extends string>(props: { value: V; choices: Choice<V>[]; label: string; onChange: (v: V) => void }) {
  const onKey = (e: KeyboardEvent) => {
    const step = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const n = props.choices.length;
    const at = props.choices.findIndex((c) => c.value === props.value);
    const i = ((((at < 0 ? 0 : at) + step) % n) + n) % n;
    (e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="radio"]')[i]?.focus();
    props.onChange(props.choices[i].value);
  };
  const chosen = props.choices.some((c) => c.value === props.value);
  return (
    <div class="segmented" role="radiogroup" aria-label={props.label} onKeyDown={onKey}>
      {props.choices.map((c, i) => (
        <button
          key={c.value}
          type="button"
          role="radio"
          aria-checked={c.value === props.value}
          tabIndex={c.value === props.value || (!chosen && i === 0) ? 0 : -1}
          class={c.value === props.value ? 'active' : ''}
          onClick={() => props.onChange(c.value)}
        >
          {c.label}
        </button>
      ))}
    </div>
  );
}

export function Row(props: { icon: ComponentChildren; title: ComponentChildren; desc?: ComponentChildren; children?: ComponentChildren; accent?: boolean }) {
  return (
    <div class="row">
      <span class={'row-icon' + (props.accent ? ' accent' : '')}>{props.icon}</span>
      <div class="row-text">
        <div class="row-title">{props.title}</div>
        {props.desc !== undefined && <div class="row-desc">{props.desc}</div>}
      </div>
      <div class="row-ctl">{props.children}</div>
    </div>
  );
}
