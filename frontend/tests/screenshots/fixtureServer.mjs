// Builds the fixture page (tests/screenshots/fixture.html) the way the
// application is built, into a temporary folder, and serves it on loopback.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, preview } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontend = path.resolve(here, '../..');
export const chromiumBinary = process.env.QUORVANE_CHROMIUM ?? '/usr/bin/chromium';

export async function serveFixture() {
  const outDir = await mkdtemp(path.join(tmpdir(), 'quorvane-fixture-'));
  const configFile = path.join(frontend, 'vite.config.ts');
  await build({
    root: frontend,
    configFile,
    logLevel: 'error',
    build: { outDir, emptyOutDir: true, rollupOptions: { input: path.join(here, 'fixture.html') } },
  });
  const server = await preview({
    root: frontend,
    configFile,
    logLevel: 'error',
    build: { outDir },
    preview: { port: 0, host: '127.0.0.1', strictPort: false },
  });
  const { port } = server.httpServer.address();
  return {
    url: (query) => `http://127.0.0.1:${port}/tests/screenshots/fixture.html?${query}`,
    async close() {
      await new Promise((resolve) => server.httpServer.close(resolve));
      await rm(outDir, { recursive: true, force: true });
    },
  };
}
