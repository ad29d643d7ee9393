// A direct conversation between two real Chromium pages, each over its own
// bridge and data directory, through the real discovery server: the main
// screen's chat interface drives the composed session (message store,
// conversations, trust, groups) end to end.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, freePort } from './discoveryServer.mjs';
import { createIdentity, launchLinkBrowser, openClient, peerRow, waitForPeer } from './clients.mjs';

describe('direct conversation', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  let bob;

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer(await freePort());
    cleanups.push(() => server.stop());
    await server.start();
    alice = await openClient(browser, server, 'alice', cleanups);
    await createIdentity(alice, 'alice');
    bob = await openClient(browser, server, 'bob', cleanups);
    await createIdentity(bob, 'bob');
    await waitForPeer(alice.page, bob.peerId, { linked: true, presence: 'online' });
    await waitForPeer(bob.page, alice.peerId, { linked: true, presence: 'online' });
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  const open = (client, peerId) => peerRow(client.page, peerId).getByRole('button').first().click();
  const composer = (client) => client.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ });
  const message = (client, text) => client.page.getByTestId('message').filter({ hasText: text });
  const byId = (client, id) => client.page.locator(`[data-testid="message"][data-message-id="${id}"]`);

  it('alice writes to bob: bob reads it opened from its sealed form, alice sees it delivered', async () => {
    await open(alice, bob.peerId);
    await composer(alice).fill('hello bob, sealed');
    await composer(alice).press('Enter');

    const sent = message(alice, 'hello bob, sealed');
    await sent.getByLabel('Delivered to peer').waitFor({ timeout: 20_000 });

    await open(bob, alice.peerId);
    const received = message(bob, 'hello bob, sealed');
    await received.getByTestId('message-body').filter({ hasText: 'hello bob, sealed' }).waitFor({ timeout: 20_000 });
    assert.equal((await received.getByTestId('message-body').textContent()).trim(), 'hello bob, sealed');
    // It crossed sealed: the header says so and bob's log saw no plain text.
    await bob.page.getByText('encrypted', { exact: true }).first().waitFor();
    assert.ok(!bob.log.has('unencrypted'), bob.log.lines.join('\n'));
  });

  it('bob replies and reacts: alice sees the reply quoting her message and the reaction', async () => {
    const id = await message(bob, 'hello bob, sealed').getAttribute('data-message-id');
    const original = byId(bob, id);
    await original.hover();
    await original.getByRole('button', { name: 'Reply to message' }).click();
    await bob.page.getByText('Replying to').waitFor();
    await composer(bob).fill('hi alice, replying');
    await composer(bob).press('Enter');

    const reply = message(alice, 'hi alice, replying');
    await reply.getByTestId('message-body').waitFor({ timeout: 20_000 });
    assert.match(await reply.getByTestId('reply-quote').textContent(), /hello bob, sealed/);

    await original.hover();
    await original.getByRole('button', { name: 'React to message' }).click();
    await bob.page.getByRole('button', { name: 'React with 👍' }).click();
    await byId(alice, id).getByRole('button', { name: '👍 reaction (1)' }).waitFor({ timeout: 20_000 });
  });
});
