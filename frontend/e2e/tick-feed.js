// A phone connected to the page, played by the page itself: replaces EventSource with a source of
// one tick a second on the page's clock (a test's or bench's fake clock runs an hour of them in
// seconds), with figures that change as a real link's do: speeds, signal, battery, temperature,
// the network type, quality and its advice.
(() => {
  const sources = new Set();
  let id = 0;
  let n = 0;
  class FeedSource extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 1;
      sources.add(this);
    }
    close() {
      this.readyState = 2;
      sources.delete(this);
    }
  }
  window.EventSource = FeedSource;
  const tick = () => {
    n++;
    const wave = Math.sin(n / 17);
    const snap = {
      state: 'connected', device: 'R5CT', usingPhone: true,
      phone: { model: 'SM-S918N', android: '14', battery: 80 - (n % 50), charging: n % 300 < 150,
               tempC: 33 + (n % 90) / 10, net: n % 600 < 300 ? '5G' : 'LTE', signalLevel: 1 + (n % 4),
               signalDbm: -80 - Math.round(20 * Math.abs(wave)), carrier: 'Nuvani Mobile' },
      downBps: Math.round(4e6 + 3e6 * wave + (n % 7) * 1e5), upBps: Math.round(5e5 + (n % 11) * 3e4),
      sessionBytes: n * 5e5, todayBytes: 1e9 + n * 5e5, connectedSec: n, linkRttMs: 3 + (n % 5),
      pingMs: 30 + (n % 13), flows: 10 + (n % 40), hot: false, engineError: '',
      quality: { score: 60 + (n % 36), label: ['excellent', 'good', 'fair', 'poor'][n % 4],
                 advice: ['', 'signal1', 'ping', 'jitter'][Math.floor(n / 45) % 4],
                 pingMs: 30 + (n % 13), jitterMs: n % 9, lossPct: n % 3 },
      capBytes: 5 * 2 ** 30, cableUnstable: false,
    };
    const data = JSON.stringify(snap);
    id++;
    for (const s of [...sources]) s.dispatchEvent(new MessageEvent('tick', { data, lastEventId: String(id) }));
  };
  setInterval(tick, 1000);
})();
