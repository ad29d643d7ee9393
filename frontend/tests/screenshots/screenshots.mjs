// Screenshots of the main screen for the README and reviews (not part of the
// test run): the welcome panel, a busy conversation with replies and
// reactions, and the settings, in the dark and the light theme, at 1280 × 800,
// plus the conversation list and a conversation on a narrow (390 px) window, in both themes. Draws a fixture page over
// fake stores served by Vite and uses Debian's Chromium via playwright-core.
//
//   node tests/screenshots/screenshots.mjs   (from frontend/)
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumBinary, frontend, serveFixture } from './fixtureServer.mjs';

const outDir = path.resolve(frontend, '../docs/screenshots');
const fixture = await serveFixture();
await mkdir(outDir, { recursive: true });

const conversation = (page) => page.getByRole('region', { name: 'Conversation with bob' });
/** Opens bob's conversation from its row in the sidebar's conversation list. */
async function openBob(page) {
  await page.locator('[data-testid="conversation"] button').filter({ hasText: 'bob' }).first().click();
  await conversation(page).getByText('bringing the benchmark numbers').waitFor();
}

const browser = await chromium.launch({ executablePath: chromiumBinary, args: ['--no-sandbox'] });
try {
  for (const theme of ['dark', 'light']) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const open = async (network) => {
      await page.goto(fixture.url(`theme=${theme}&network=${network}`));
      await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    };

    await open('empty');
    await page.screenshot({ path: path.join(outDir, `welcome-${theme}.png`) });

    await open('busy');
    await openBob(page);
    // Hover one row so its actions show.
    await conversation(page).getByText('looks good').hover();
    await page.screenshot({ path: path.join(outDir, `conversation-${theme}.png`) });

    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByText('Display Name').waitFor();
    await page.screenshot({ path: path.join(outDir, `settings-${theme}.png`) });
    await context.close();
  }

  for (const theme of ['dark', 'light']) {
    const narrow = await browser.newContext({ viewport: { width: 390, height: 780 }, deviceScaleFactor: 1 });
    const page = await narrow.newPage();
    await page.goto(fixture.url(`theme=${theme}&network=busy`));
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await page.screenshot({ path: path.join(outDir, `sidebar-narrow-${theme}.png`) });
    await openBob(page);
    await page.screenshot({ path: path.join(outDir, `conversation-narrow-${theme}.png`) });
    await narrow.close();
  }
} finally {
  await browser.close();
  await fixture.close();
}
console.log(`screenshots written to ${path.relative(process.cwd(), outDir)}`);
