// A local stand-in for the speed test's public endpoints, on 127.0.0.1: a connectivity check
// that answers 204 after a set delay, a download endpoint that sends as many bytes as asked at a
// paced rate per connection, and an upload sink that reads at a paced rate. The pacing gives the
// test known figures to expect without depending on how fast this machine's loopback is.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface SpeedServerOptions {
  pingDelayMs: number;
  downBytesPerSec: number; // per connection
  upBytesPerSec: number; // per connection
}

export interface SpeedServer {
  origin: string;
  hits: Record<string, number>;
  close: () => Promise<void>;
}

const CHUNK = 64 * 1024;
const STEP_MS = 20;

function sendPaced(res: ServerResponse, total: number, rate: number): void {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(total) });
  const chunk = Buffer.alloc(CHUNK);
  const start = Date.now();
  let sent = 0;
  let timer: NodeJS.Timeout | undefined;
  const pump = () => {
    timer = undefined;
    if (res.destroyed) return;
    const due = Math.min(total, Math.floor(((Date.now() - start) / 1000) * rate) + CHUNK);
    while (sent < due) {
      const n = Math.min(CHUNK, due - sent);
      sent += n;
      if (!res.write(n === CHUNK ? chunk : chunk.subarray(0, n))) break;
    }
    if (sent >= total) {
      res.end();
      return;
    }
    timer = setTimeout(pump, STEP_MS);
  };
  res.on('close', () => timer && clearTimeout(timer));
  pump();
}

function drainPaced(req: IncomingMessage, res: ServerResponse, rate: number): void {
  const start = Date.now();
  let got = 0;
  req.on('data', (d: Buffer) => {
    got += d.length;
    const ahead = got / rate - (Date.now() - start) / 1000;
    if (ahead > 0) {
      req.pause();
      setTimeout(() => req.resume(), ahead * 1000);
    }
  });
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('ok');
  });
  req.on('error', () => res.destroy());
}

export async function startSpeedServer(opts: SpeedServerOptions): Promise<SpeedServer> {
  const hits: Record<string, number> = {};
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://local');
    hits[url.pathname] = (hits[url.pathname] ?? 0) + 1;
    res.on('error', () => {});
    if (req.method === 'GET' && url.pathname === '/generate_204') {
      setTimeout(() => {
        res.writeHead(204);
        res.end();
      }, opts.pingDelayMs);
      return;
    }
    if (req.method === 'GET' && url.pathname === '/__down') {
      const bytes = Number(url.searchParams.get('bytes'));
      if (!Number.isSafeInteger(bytes) || bytes < 0) {
        res.writeHead(400);
        res.end();
        return;
      }
      if (req.headers.range === 'bytes=0-0' && bytes > 0) {
        res.writeHead(206, { 'Content-Range': `bytes 0-0/${bytes}`, 'Content-Length': '1' });
        res.end(Buffer.alloc(1));
        return;
      }
      sendPaced(res, bytes, opts.downBytesPerSec);
      return;
    }
    if (req.method === 'POST' && url.pathname === '/__up') {
      drainPaced(req, res, opts.upBytesPerSec);
      return;
    }
    // The other public download candidates have no stand-in here: the first one must be chosen.
    res.writeHead(404);
    res.end();
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    hits,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}
