// Screenshots of the main screen for the README and reviews (not part of the
// test run): the welcome panel, a busy conversation with replies and
// reactions, and the settings, in the dark and the light theme, at 1280 × 800,
// plus a conversation on a narrow (390 px) window. Draws a fixture page over
// fake stores served by Vite and uses Debian's Chromium via playwright-core.
//
//   node tests/screenshots/screenshots.mjs   (from frontend/)
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '../..');
const outDir = path.resolve(frontend, '../docs/screenshots');
const chromiumBinary = process.env.QUORVANE_CHROMIUM ?? '/usr/bin/chromium';

const server = await createServer({
  root: frontend,
  configFile: path.join(frontend, 'vite.config.ts'),
  server: { port: 0, host: '127.0.0.1', strictPort: false },
  logLevel: 'error',
});
await server.listen();
const address = server.httpServer.address();
const origin = `http://127.0.0.1:${address.port}`;
await mkdir(outDir, { recursive: true });

const browser = await chromium.launch({ executablePath: chromiumBinary, args: ['--no-sandbox'] });
try {
  for (const theme of ['dark', 'light']) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const open = async (network) => {
      await page.goto(`${origin}/tests/screenshots/fixture.html?theme=${theme}&network=${network}`);
      await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    };

    await open('empty');
    await page.screenshot({ path: path.join(outDir, `welcome-${theme}.png`) });

    await open('busy');
    await page.locator('[data-testid="peer"]').first().getByRole('button').click();
    await page.getByText('bringing the benchmark numbers').waitFor();
    // Hover one row so its actions show.
    await page.getByText('looks good').hover();
    await page.screenshot({ path: path.join(outDir, `conversation-${theme}.png`) });

    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByText('Display Name').waitFor();
    await page.screenshot({ path: path.join(outDir, `settings-${theme}.png`) });
    await context.close();
  }

  const narrow = await browser.newContext({ viewport: { width: 390, height: 780 }, deviceScaleFactor: 1 });
  const page = await narrow.newPage();
  await page.goto(`${origin}/tests/screenshots/fixture.html?theme=dark&network=busy`);
  await page.locator('[data-testid="peer"]').first().getByRole('button').click();
  await page.getByText('bringing the benchmark numbers').waitFor();
  await page.screenshot({ path: path.join(outDir, 'conversation-narrow-dark.png') });
  await narrow.close();
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots written to ${path.relative(process.cwd(), outDir)}`);
