import { defineConfig } from 'vitest/config';

// Tests against the real discovery server binary; kept out of the fast unit run.
export default defineConfig({
  test: {
    // jsdom supplies the WebSocket that Node 20 lacks.
    environment: 'jsdom',
    include: ['tests/integration/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
