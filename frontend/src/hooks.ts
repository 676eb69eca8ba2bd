import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export const easeOut = (t: number) => 1 - (1 - t) ** 3;

// Time between two drawings of a gliding number: about 10 a second still reads as motion for a
// figure that glides for well under a second, and each drawing repaints its text.
const GLIDE_STEP_MS = 1000 / 10;

// A shown number that glides from where it stands to each new target. Each step waits on a timer
// and then draws on the next animation frame: the page wakes 10 times a second while a number
// moves rather than at the display's rate, and not at all while it is hidden.
export function useAnimated(target: number, ms = 600): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  useEffect(() => {
    const from = shownRef.current;
    if (from === target) return;
    const start = performance.now();
    let raf = 0;
    let timer = 0;
    const step = (now: number) => {
      const k = Math.min(1, (now - start) / ms);
      const v = from + (target - from) * easeOut(k);
      shownRef.current = v;
      setShown(v);
      if (k < 1) timer = window.setTimeout(() => (raf = requestAnimationFrame(step)), GLIDE_STEP_MS);
    };
    raf = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(raf);
      clearTimeout(timer);
    };
  }, [target, ms]);
  return shown;
}

// Runs fn now and then every `ms` while the component is shown and the page is seen: a page in
// a hidden window asks the back end nothing, and asks at once when it is seen again.
export function useInterval(fn: () => void, ms: number): void {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    const seen = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';
    let id = 0;
    const start = () => {
      if (id || !seen()) return;
      saved.current();
      id = window.setInterval(() => saved.current(), ms);
    };
    const stop = () => {
      clearInterval(id);
      id = 0;
    };
    const follow = () => (seen() ? start() : stop());
    start();
    document.addEventListener('visibilitychange', follow);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', follow);
    };
  }, [ms]);
}

export function useAlive(): { current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// Width of an element in CSS pixels, followed as the window resizes.
export function useWidth<T extends HTMLElement>(): [{ current: T | null }, number] {
  const ref = useRef<T>(null);
  const [w, setW] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setW(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setW(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return [ref, w];
}

// What a chart's drawing depends on besides its data, size and pointer: the theme's palette,
// and the web font its labels use, which may arrive after the first drawing. Charts draw again
// only when one of these changes.
export function drawKey(): string {
  if (typeof document === 'undefined') return '';
  return (document.documentElement.getAttribute('data-theme') ?? '') + ':' + (document.fonts?.status ?? '');
}

// Colours of the palette, read from the stylesheet so charts follow the theme.
export function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}

// Prepares a canvas for drawing at the display's pixel ratio, in CSS pixel units.
export function prepareCanvas(c: HTMLCanvasElement, w: number, h: number): CanvasRenderingContext2D | null {
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.max(1, Math.round(w * dpr));
  const ph = Math.max(1, Math.round(h * dpr));
  if (c.width !== pw) c.width = pw;
  if (c.height !== ph) c.height = ph;
  c.style.width = w + 'px';
  c.style.height = h + 'px';
  const ctx = c.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return ctx;
}

// Appends a two-digit alpha to a #rrggbb colour.
export function alpha(hex: string, a: string): string {
  return /^#[0-9a-f]{6}$/i.test(hex) ? hex + a : hex;
}
