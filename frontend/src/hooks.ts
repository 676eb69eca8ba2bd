import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export const easeOut = (t: number) => 1 - (1 - t) ** 3;

// Time between two drawings of a gliding number. Each drawing of the page costs the web view a
// pass of style, layout and paint and a copy to the window, whatever changed, and on Home the
// speed figures' glide was three of the five drawings of every second; a figure that moves to a
// new value every second and glides there over 600 ms in two steps of 300 ms (88 %, there) still
// reads as motion, at two drawings a second instead of three.
const GLIDE_STEP_MS = 300;

// A shown number that glides from where it stands to each new target. Each step waits on a timer
// and then draws on the next animation frame, so nothing is drawn while the page is hidden; the
// first step comes one step after the new target, not in the frame that brought it.
// Asked at each change rather than once, so a change of the system's setting applies at once.
export function reducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function useAnimated(target: number, ms = 600): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  useEffect(() => {
    const from = shownRef.current;
    if (from === target) return;
    if (reducedMotion()) {
      shownRef.current = target;
      setShown(target);
      return;
    }
    const start = performance.now();
    let raf = 0;
    let timer = 0;
    const step = (now: number) => {
      const k = Math.min(1, (now - start) / ms);
      const v = from + (target - from) * easeOut(k);
      shownRef.current = v;
      setShown(v);
      if (k < 1) wait();
    };
    const wait = () => (timer = window.setTimeout(() => (raf = requestAnimationFrame(step)), GLIDE_STEP_MS));
    wait();
    return () => {
      cancelAnimationFrame(raf);
      clearTimeout(timer);
    };
  }, [target, ms]);
  return shown;
}

// A value drawn `ms` after it changes, in a frame of its own. Without compositing, the web view
// paints each frame's changes into one picture of the box around all of them: a figure in the
// sidebar that changes in the same frame as the charts stretches that box over the whole window
// every second. In a frame of its own (between the tick's and the gliding numbers' first step) it
// costs a picture of its own size. The first drawing shows the value at once.
export function useLagged<T>(value: T, ms: number): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    let raf = 0;
    const timer = window.setTimeout(() => (raf = requestAnimationFrame(() => setShown(() => value))), ms);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(raf);
    };
  }, [value, ms]);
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

// Width of an element in CSS pixels, followed as the window resizes. The observer reports it
// once the browser has laid the page out anyway; asking the element during the first drawing
// would make the browser lay out the whole page there and then, a second time, before the page
// could show anything (the most expensive step of the first drawing).
export function useWidth<T extends HTMLElement>(): [{ current: T | null }, number] {
  const ref = useRef<T>(null);
  const [w, setW] = useState(0);
  // Observed from before the first paint, so that the observer's first report comes in the
  // same frame, after its layout, and the chart is drawn in it.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (typeof ResizeObserver === 'undefined') {
      setW(el.clientWidth);
      return;
    }
    const ro = new ResizeObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) setW(Math.round(last.contentRect.width));
    });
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

// Prepares a canvas for drawing at the display's pixel ratio, in CSS pixel units. Charts draw in
// layout effects, before the browser paints: a tick's new figures and its new curves reach the
// screen in one repaint, not in two frames one after the other. A chart that fills its box takes
// its size from the stylesheet (`fills`), so that drawing it never changes the page's layout;
// a canvas of a fixed size gets it here.
export function prepareCanvas(c: HTMLCanvasElement, w: number, h: number, fills = false): CanvasRenderingContext2D | null {
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.max(1, Math.round(w * dpr));
  const ph = Math.max(1, Math.round(h * dpr));
  if (c.width !== pw) c.width = pw;
  if (c.height !== ph) c.height = ph;
  if (!fills) {
    if (c.style.width !== w + 'px') c.style.width = w + 'px';
    if (c.style.height !== h + 'px') c.style.height = h + 'px';
  }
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
