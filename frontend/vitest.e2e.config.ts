import { defineConfig } from 'vitest/config';

// Browser tests: headless Chromium against the real application started in preview mode. One
// file at a time, since each starts its own application and browser on a small shared machine.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    maxWorkers: 1,
    retry: 0,
  },
});
