// The main screen's client session in real Chromium: it ends when the screen
// that holds it goes away (the discovery server stops listing the page) and a
// new one starts when the screen comes back. Node's event loop takes a
// detached `queueMicrotask`; a browser's does not, so this runs in a page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { createIdentity, launchLinkBrowser, openClient } from './clients.mjs';
import { DiscoveryServer, getHealth, waitUntil } from './discoveryServer.mjs';

const listed = async (server) => (await getHealth(server.port)).peers;

/** Moves the page's router to a path without a reload, as the history buttons do. */
const routeTo = (page, path) =>
  page.evaluate((to) => {
    window.history.pushState(null, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);

describe('the main screen’s session', () => {
  let browser;
  let server;
  const cleanups = [];

  before(async () => {
    browser = await launchLinkBrowser();
    server = new DiscoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  it('ends when the main screen goes away and starts again when it comes back', async () => {
    const client = await openClient(browser, server, 'holder', cleanups);
    const pageErrors = [];
    client.page.on('pageerror', (error) => pageErrors.push(error.message));
    await createIdentity(client, `holder-${Date.now()}`);
    await waitUntil('the page listed by the server', async () => (await listed(server)) === 1, 30_000);

    await routeTo(client.page, '/setup');
    await waitUntil('the ended session no longer listed', async () => (await listed(server)) === 0, 30_000);
    assert.deepEqual(pageErrors, []);
    await client.page.getByRole('button', { name: 'Enter' }).waitFor();

    await routeTo(client.page, '/');
    await client.page.getByTestId('peer-id').waitFor();
    await waitUntil('a new session listed', async () => (await listed(server)) === 1, 30_000);
    assert.deepEqual(pageErrors, []);
  });
});
