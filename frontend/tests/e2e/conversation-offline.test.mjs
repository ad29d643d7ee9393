// A direct conversation across absences, between real Chromium pages over
// their own bridges through the real discovery server: bob goes offline
// while alice writes, comes back over the same data directory after a
// bridge restart and an unlock, and finally starts again on a fresh data
// directory with the same credentials (and gets back only what alice wrote).
// The tests run in order.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { createIdentity, hook, openClient, waitForPeer } from './clients.mjs';
import { dbMessages, messageRow, openConversation as open, rowById, send, shownBody, startLinkedPair, unlock } from './conversationHelpers.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;

describe('conversation across absences', () => {
  let browser;
  let server;
  let cleanups;
  let pair;
  let alice;
  let bob;
  const ids = {};

  async function goOffline(client) {
    // The page's discovery socket is carried by this process: close it as the system would.
    client.relay.drop();
    await client.context.close();
    await client.bridge.stop();
  }

  before(async () => {
    pair = await startLinkedPair();
    ({ browser, server, cleanups, alice, bob } = pair);

    // A conversation with a reply, an edit, a reaction and read receipts both ways.
    await open(alice, bob.peerId);
    await open(bob, alice.peerId);
    await send(alice, 'first from alice');
    await messageRow(bob, 'first from alice').waitFor({ timeout: 20_000 });
    ids.first = await messageRow(bob, 'first from alice').getAttribute('data-message-id');
    await send(bob, 'reply from bob');
    await messageRow(alice, 'reply from bob').waitFor({ timeout: 20_000 });
    ids.reply = await messageRow(alice, 'reply from bob').getAttribute('data-message-id');
    await rowById(bob, ids.reply).getByLabel('Read by recipient').waitFor({ timeout: 20_000 });
    await rowById(alice, ids.first).getByLabel('Read by recipient').waitFor({ timeout: 20_000 });

    await rowById(alice, ids.first).hover();
    await rowById(alice, ids.first).getByRole('button', { name: 'Edit message' }).click();
    await rowById(alice, ids.first).getByRole('textbox', { name: 'Edit message' }).fill('first from alice, edited');
    await rowById(alice, ids.first).getByRole('textbox', { name: 'Edit message' }).press('Enter');
    await rowById(bob, ids.first).getByText('(edited)').waitFor({ timeout: 20_000 });

    await rowById(bob, ids.first).hover();
    await rowById(bob, ids.first).getByRole('button', { name: 'React to message' }).click();
    await bob.page.getByRole('button', { name: 'React with 👍' }).click();
    await rowById(alice, ids.first).getByRole('button', { name: '👍 reaction (1)' }).waitFor({ timeout: 20_000 });
  });
  after(() => pair?.close());

  it('bob offline: alice\'s new message shows "Queued — peer is offline"', async () => {
    await goOffline(bob);
    await waitForPeer(alice.page, bob.peerId, { linked: false });
    await send(alice, 'while you were away');
    const row = messageRow(alice, 'while you were away');
    await row.getByLabel('Queued — peer is offline').waitFor();
    ids.away = await row.getAttribute('data-message-id');
  });

  it('after a bridge restart and an unlock, history, edits, reactions and statuses come from bob\'s database', async () => {
    const again = await openClient(browser, server, 'bob', cleanups, { dataDir: bob.dataDir });
    // Nothing reaches the discovery server yet: what bob sees is what his database held.
    again.relay.outgoing = () => null;
    assert.equal(await unlock(again, 'bob password'), bob.peerId);
    bob = again;

    // Alice is bob's contact: she is listed among his conversations, offline.
    await bob.page.locator(`[data-testid="conversation"][data-peer-id="${alice.peerId}"][data-contact="accepted"]`).getByRole('button').first().click();
    const first = rowById(bob, ids.first);
    await first.getByTestId('message-body').filter({ hasText: 'first from alice, edited' }).waitFor({ timeout: 20_000 });
    assert.equal((await shownBody(first)).trim(), 'first from alice, edited');
    await first.getByText('(edited)').waitFor();
    await first.getByRole('button', { name: '👍 reaction (1)', pressed: true }).waitFor();
    const reply = rowById(bob, ids.reply);
    assert.equal((await shownBody(reply)).trim(), 'reply from bob');
    await reply.getByLabel('Read by recipient').waitFor();
    assert.equal(await bob.page.getByTestId('message').count(), 2);
  });

  it('bob back online: the queued message arrives once and alice sees it read', async () => {
    bob.relay.outgoing = null;
    bob.relay.drop(); // the page reconnects and registers now
    await waitForPeer(alice.page, bob.peerId, { linked: true, presence: 'online' });
    await rowById(alice, ids.away).getByLabel('Read by recipient').waitFor({ timeout: 30_000 });
    await rowById(bob, ids.away).getByTestId('message-body').filter({ hasText: 'while you were away' }).waitFor();
    assert.equal(await messageRow(bob, 'while you were away').count(), 1);
    assert.equal(alice.log.count(`flushed 1 queued messages to ${short(bob.peerId)}`), 1);
    assert.equal((await dbMessages(bob)).length, 3);
  });

  it('bob on a fresh data directory with the same credentials catches up on what alice wrote; his own message is not handed back by her', async () => {
    await goOffline(bob);
    await waitForPeer(alice.page, bob.peerId, { linked: false });
    const fresh = await openClient(browser, server, 'bob-fresh', cleanups);
    assert.equal(await createIdentity(fresh, 'bob'), bob.peerId);
    bob = fresh;
    // Accepting alice again (her messages wait in the hold until then).
    await hook(bob.page, 'addContact', alice.peerId, 'alice');
    await waitForPeer(bob.page, alice.peerId, { linked: true, presence: 'online' });
    await open(bob, alice.peerId);

    await rowById(bob, ids.away).getByTestId('message-body').filter({ hasText: 'while you were away' }).waitFor({ timeout: 30_000 });
    const first = rowById(bob, ids.first);
    await first.getByTestId('message-body').filter({ hasText: 'first from alice, edited' }).waitFor();
    await first.getByText('(edited)').waitFor();
    // Alice answered with bob's reply too: a peer's history answer never speaks for us.
    await bob.log.waitFor(`sync-response from ${short(alice.peerId)}: 1 messages naming us as sender refused — only our own devices hand those back`);
    assert.deepEqual((await dbMessages(bob)).map((m) => m.id).sort(), [ids.first, ids.away].sort());
    assert.equal(await rowById(bob, ids.reply).count(), 0);
    assert.equal(bob.log.count('queued messages to'), 0, bob.log.lines.filter((l) => l.includes('queued')).join('\n'));
  });
});
