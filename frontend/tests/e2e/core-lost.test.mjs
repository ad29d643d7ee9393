// A page whose core goes away, between real Chromium pages over their own
// bridges through the real discovery server: bob's bridge is killed under
// his page while his link to alice stays up, and alice writes to him. Bob's
// page says once that the app lost its core, draws no sealed text, and
// sends alice no receipt for the message his core never stored.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { hook } from './clients.mjs';
import { composer, messageRow, openConversation, rowById, send, startLinkedPair } from './conversationHelpers.mjs';

const LOST = 'The app lost its connection to its core. Restart the app.';
const TEXT = 'written while your core is gone';

describe('the core lost under a page', () => {
  let pair;
  let alice;
  let bob;

  before(async () => {
    pair = await startLinkedPair();
    ({ alice, bob } = pair);
    await openConversation(alice, bob.peerId);
    await openConversation(bob, alice.peerId);
    // Both hold the other's key: what alice writes is sealed.
    await alice.page.getByText('encrypted', { exact: true }).waitFor();
    await bob.page.getByText('encrypted', { exact: true }).waitFor();
  });
  after(() => pair?.close());

  it('bob\'s page shows one banner, no sealed text, and sends no receipt for what it could not store', async () => {
    process.kill(bob.bridge.pid, 'SIGKILL');
    await bob.page.getByRole('alert').filter({ hasText: LOST }).waitFor();

    await send(alice, TEXT);
    const mine = messageRow(alice, TEXT);
    await mine.getByLabel('Sent to network').waitFor();
    const id = await mine.getAttribute('data-message-id');
    const sealed = (await hook(alice.page, 'command', 'db_get_all_messages')).find((m) => m.id === id);
    assert.equal(sealed.encrypted, true);

    // It reaches bob's page and is drawn with a note in place of its text.
    const atBob = rowById(bob, id);
    await atBob.getByTestId('message-body').filter({ hasText: 'Encrypted message — it could not be opened' }).waitFor({ timeout: 20_000 });
    // Bob's page tried to store it and gave up: past that point no receipt can be on its way.
    await bob.log.waitFor('failed to persist message after 3 attempts');
    assert.equal(await bob.page.evaluate((hex) => document.body.innerText.includes(hex), sealed.body), false, 'the sealed form is drawn');
    const bodies = await bob.page.getByTestId('message-body').allTextContents();
    assert.deepEqual(bodies.filter((text) => /[0-9a-f]{32}/i.test(text)), []);

    // Typing travels on the same ordered channel: once alice sees it, any receipt sent before it has arrived.
    await composer(bob).fill('…');
    await alice.page.getByText('bob is typing...').waitFor();
    assert.equal(await mine.getByLabel('Sent to network').count(), 1);
    assert.equal(await mine.getByLabel(/Delivered to peer|Read by recipient/).count(), 0);
    const receipts = await hook(alice.page, 'command', 'db_get_all_messages');
    assert.equal(receipts.find((m) => m.id === id).deliveryStatus, 1, 'alice stored no receipt for it');

    // One banner, however many calls failed meanwhile.
    assert.equal(await bob.page.getByRole('alert').filter({ hasText: LOST }).count(), 1);
  });
});
