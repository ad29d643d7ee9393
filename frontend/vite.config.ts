import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The default discovery server is a build setting: the CMake cache variable
// QUORVANE_DEFAULT_SERVER reaches this build as VITE_QUORVANE_DEFAULT_SERVER.
// The content-security policy is added by the native bundle server, which
// knows the same settings.
const defaultServer = process.env.VITE_QUORVANE_DEFAULT_SERVER || 'ws://127.0.0.1:9090';

export default defineConfig({
  plugins: [react()],
  define: {
    'import.meta.env.VITE_QUORVANE_DEFAULT_SERVER': JSON.stringify(defaultServer),
  },
  server: { port: 1338, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  test: {
    environment: 'jsdom',
    // eslint/ holds the import-boundary check and its test.
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'eslint/**/*.test.js'],
    // A loaded two-core machine (CI, or browsers running beside) stretches jsdom tests past the 5 s default.
    testTimeout: 15_000,
    // A file per core: by default Vitest keeps a core for itself, which on two cores (CI)
    // runs one file at a time while its own process mostly waits.
    maxWorkers: '100%',
  },
});
