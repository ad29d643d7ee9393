import { defineConfig } from 'vitest/config';

// Tests against the real discovery server binary; kept out of the fast unit run.
export default defineConfig({
  test: {
    // The WebSocket comes from a jsdom window of the tests' own (see webSocket.ts).
    environment: 'node',
    include: ['tests/integration/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
