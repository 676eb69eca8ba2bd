// Canvas drawing shared by the charts: smooth series, dashed guides, dots with halos.
import { alpha } from './hooks';

export interface Pt {
  x: number;
  y: number;
}

export function dashedLine(ctx: CanvasRenderingContext2D, x0: number, y0: number, x1: number, y1: number, color: string, dash: [number, number]) {
  ctx.save();
  ctx.strokeStyle = color;
  ctx.lineWidth = 1;
  ctx.setLineDash(dash);
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.stroke();
  ctx.restore();
}

// Between neighbouring points a cubic Bézier with both control points at the middle x: flat at
// every sample, so the curve never overshoots the data.
export function smoothPath(ctx: CanvasRenderingContext2D, pts: Pt[], move = true) {
  if (pts.length === 0) return;
  if (move) ctx.moveTo(pts[0].x, pts[0].y);
  else ctx.lineTo(pts[0].x, pts[0].y);
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1];
    const b = pts[i];
    const mx = (a.x + b.x) / 2;
    ctx.bezierCurveTo(mx, a.y, mx, b.y, b.x, b.y);
  }
}

export function dot(ctx: CanvasRenderingContext2D, x: number, y: number, r: number, color: string, halo = 0) {
  if (halo > 0) {
    ctx.fillStyle = alpha(color, '33');
    ctx.beginPath();
    ctx.arc(x, y, halo, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fill();
}

export const deg = (d: number) => (d * Math.PI) / 180;
