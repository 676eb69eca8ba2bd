import { afterEach, describe, expect, it, vi } from 'vitest';
import { readSettings } from '../src/model';
import { saveSettings, shell, update } from '../src/store';

// The bridge as the page sees it: each operation answers with a status and a body.
function bridge(answers: Record<string, () => { status: number; body: unknown }>) {
  const calls: string[] = [];
  vi.stubGlobal('fetch', async (url: string) => {
    const op = String(url).replace('/rpc/', '');
    calls.push(op);
    const a = answers[op]?.() ?? { status: 404, body: { error: 'unknown operation: ' + op } };
    return new Response(JSON.stringify(a.body), { status: a.status });
  });
  return calls;
}

describe('saving a setting', () => {
  afterEach(() => vi.unstubAllGlobals());

  const cases = [
    {
      name: 'saved: the new value stays',
      save: { status: 200, body: null },
      inForce: { status: 200, body: { theme: 'light' } },
      want: 'dark',
      failed: false,
    },
    {
      name: 'refused: the screen shows the record in force and says so',
      save: { status: 500, body: { error: 'settings.json: disk full' } },
      inForce: { status: 200, body: { theme: 'system' } },
      want: 'system',
      failed: true,
    },
    {
      name: 'refused and the record unreadable: back to the value before',
      save: { status: 400, body: { error: 'SaveSettings: bad arguments' } },
      inForce: { status: 500, body: { error: 'gone' } },
      want: 'light',
      failed: true,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      update({ settings: readSettings({ theme: 'light' }), saveFailed: false });
      const calls = bridge({ SaveSettings: () => c.save, GetSettings: () => c.inForce });
      await saveSettings(() => ({ theme: 'dark' }));
      expect(shell.settings?.theme).toBe(c.want);
      expect(shell.saveFailed).toBe(c.failed);
      expect(calls[0]).toBe('SaveSettings');
    });
  }

  it('a later save that works clears the notice', async () => {
    update({ settings: readSettings({ theme: 'light' }), saveFailed: true });
    bridge({ SaveSettings: () => ({ status: 200, body: null }) });
    await saveSettings(() => ({ theme: 'dark' }));
    expect(shell.saveFailed).toBe(false);
    expect(shell.settings?.theme).toBe('dark');
  });
});
