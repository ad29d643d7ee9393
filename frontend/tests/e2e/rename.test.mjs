// A new display name, between real Chromium pages over their own bridges
// through the real discovery server: alice renames herself in the settings,
// and without a restart on either side her footer, bob's row for her and
// her next message at bob carry the new name, while their link stays up;
// after alice restarts, the new name is the one she comes back with.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openClient, peerRow, waitForPeer } from './clients.mjs';
import { waitUntil } from './discoveryServer.mjs';
import { messageRow, openConversation, send, startLinkedPair, unlock, waitLinked } from './conversationHelpers.mjs';

const NEW_NAME = 'Alicia Renamed';

describe('a new display name', () => {
  let pair;
  let alice;
  let bob;

  const footerName = (client, name) => client.page.locator('footer').filter({ hasText: name });
  const peerLeftFor = (client, peerId) => client.relay.received.filter((m) => m.type === 'peer-left' && m.peerId === peerId);
  const registrations = (client) => client.relay.sent.filter((m) => m.type === 'register');

  async function rename(client, name) {
    const { page } = client;
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('textbox', { name: 'Display name' }).fill(name);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Close settings' }).click();
  }

  before(async () => {
    pair = await startLinkedPair();
    ({ alice, bob } = pair);
    await openConversation(bob, alice.peerId);
    await openConversation(alice, bob.peerId);
  });
  after(() => pair?.close());

  it('takes effect at once: alice\'s footer, bob\'s row for her and her next message, over the same link', async () => {
    await peerRow(bob.page, alice.peerId).filter({ hasText: 'alice' }).waitFor();
    const registeredBefore = registrations(alice).length;
    await rename(alice, NEW_NAME);

    await footerName(alice, NEW_NAME).waitFor();
    await peerRow(bob.page, alice.peerId).filter({ hasText: NEW_NAME }).waitFor({ timeout: 20_000 });
    // She registered once more with the new name; bob never saw her leave, and the link held.
    assert.deepEqual(registrations(alice).slice(registeredBefore).map((m) => m.displayName), [NEW_NAME]);
    assert.deepEqual(peerLeftFor(bob, alice.peerId), []);
    await waitForPeer(bob.page, alice.peerId, { linked: true, presence: 'online' });
    // Her own conversation header at bob follows the listed name too.
    await bob.page.getByRole('heading', { name: NEW_NAME }).waitFor();

    // The settings took the selection: alice opens the conversation again.
    await openConversation(alice, bob.peerId);
    await send(alice, 'hello under my new name');
    const row = messageRow(bob, 'hello under my new name');
    await row.waitFor({ timeout: 20_000 });
    assert.equal(await row.locator('.sender').textContent(), NEW_NAME);
    // Alice's own row is named by her new name as well.
    assert.equal(await messageRow(alice, 'hello under my new name').locator('.sender').textContent(), NEW_NAME);

    // The settings field shows the new name when opened again.
    await alice.page.getByRole('button', { name: 'Settings', exact: true }).click();
    assert.equal(await alice.page.getByRole('textbox', { name: 'Display name' }).inputValue(), NEW_NAME);
    await alice.page.getByRole('button', { name: 'Close settings' }).click();
  });

  it('stays after alice restarts: she registers with it and bob lists her under it', async () => {
    alice.relay.drop();
    await alice.context.close();
    await alice.bridge.stop();
    await waitForPeer(bob.page, alice.peerId, { linked: false });

    const again = await openClient(pair.browser, pair.server, 'alice', pair.cleanups, { dataDir: alice.dataDir });
    assert.equal(await unlock(again, 'alice password'), alice.peerId);
    alice = again;
    await footerName(alice, NEW_NAME).waitFor();
    await waitUntil('alice\'s registration', () => registrations(alice).length > 0);
    assert.deepEqual(registrations(alice).map((m) => m.displayName), [NEW_NAME]);
    await waitLinked(alice, bob);
    await peerRow(bob.page, alice.peerId).filter({ hasText: NEW_NAME }).waitFor({ timeout: 20_000 });
  });
});
