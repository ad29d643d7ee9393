// An identity rotation between two real Chromium pages over real bridges and
// the real discovery server: alice and bob are contacts and chat; alice
// rotates; bob sees one banner and acknowledges it; then both go on in one
// conversation with the whole history readable, bob keeps alice as a contact
// under her new id, and new messages travel under the new id. Over a reload
// of both, it stays so. The checks run in order on one set-up.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { rotateIdentity, waitForPeer } from './clients.mjs';
import { waitUntil } from './discoveryServer.mjs';
import { dbMessages, messageRow, openConversation, send, shownBody, startLinkedPair, waitLinked } from './conversationHelpers.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;
const BEFORE = ['alice, before the rotation', 'bob, before the rotation'];
const AFTER = ['bob, after the rotation', 'alice, after the rotation'];

describe('an identity rotation keeps the conversation, the contact and the history', () => {
  let pair;
  let alice;
  let bob;
  let oldAlice; // alice's id before the rotation

  const contactRow = (c, peerId) => c.page.locator(`[data-testid="conversation"][data-peer-id="${peerId}"][data-contact="accepted"]`);
  const requestRow = (c, peerId) => c.page.locator(`section[aria-label="contact requests"] [data-testid="contact-request"][data-peer-id="${peerId}"]`);
  const banners = (c) => c.page.locator('[data-testid="key-rotation"], [data-testid="key-warning"]');
  const bodiesShown = (c) => c.page.getByTestId('message-body').allTextContents();

  /** Each text is shown once in the open conversation, opened (not its sealed form), in this order. */
  async function expectHistory(c, texts) {
    for (const text of texts) {
      const row = messageRow(c, text);
      await row.waitFor();
      assert.equal((await shownBody(row)).trim(), text);
    }
    const shown = (await bodiesShown(c)).map((t) => t.trim()).filter((t) => texts.includes(t));
    assert.deepEqual(shown, texts, `${c.label}: the history in order, each once`);
  }

  async function reload(c) {
    await c.page.reload();
    await c.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    c.peerId = (await c.page.getByTestId('peer-id').textContent()).trim();
  }

  before(async () => {
    pair = await startLinkedPair();
    ({ alice, bob } = pair);
  });
  after(async () => {
    await pair?.close();
  });

  it('alice and bob, contacts, chat sealed', async () => {
    await contactRow(alice, bob.peerId).waitFor();
    await contactRow(bob, alice.peerId).waitFor();

    await openConversation(alice, bob.peerId);
    await send(alice, BEFORE[0]);
    await openConversation(bob, alice.peerId);
    await messageRow(bob, BEFORE[0]).waitFor();
    await send(bob, BEFORE[1]);
    await messageRow(alice, BEFORE[1]).waitFor();
    await expectHistory(alice, BEFORE);
    const stored = await dbMessages(bob);
    assert.equal(stored.length, 2);
    assert.ok(stored.every((m) => m.encrypted === true), 'stored sealed, as they travelled');
  });

  it('alice rotates: bob sees one banner, in the conversation of the old id and of the new one, and no contact request', async () => {
    oldAlice = alice.peerId;
    const { page } = alice;
    await rotateIdentity(alice, 'alice password', 'alice-rotated', 'alice rotated password');

    const notice = bob.page.getByTestId('key-rotation');
    await notice.waitFor({ timeout: 60_000 });
    await waitUntil('alice runs as her new identity', async () => {
      const id = await page.getByTestId('peer-id').textContent({ timeout: 1_000 }).catch(() => null);
      return id !== null && id.trim() !== oldAlice;
    }, 60_000);
    alice.peerId = (await page.getByTestId('peer-id').textContent()).trim();
    assert.equal(
      (await notice.locator('.banner-text').textContent()).trim(),
      `alice rotated their identity keys (new ID: ${alice.peerId.slice(-6)})`,
    );

    // The new id links and its first key meets the placeholder the notice pinned.
    await waitLinked(alice, bob);
    await bob.log.waitFor(`KEY CHANGED for ${short(alice.peerId)}`);
    assert.equal(await banners(bob).count(), 1, 'one banner in the old id\'s conversation');

    await openConversation(bob, alice.peerId);
    await bob.page.getByTestId('key-rotation').waitFor();
    assert.equal(await banners(bob).count(), 1, 'the same one banner in the new id\'s conversation');
    assert.equal(await messageRow(bob, BEFORE[0]).count(), 0, 'apart until bob acknowledges');
    assert.equal(await requestRow(bob, alice.peerId).count(), 0);
  });

  it('bob acknowledges: one conversation with the whole history readable on both sides, and alice still his contact', async () => {
    await bob.page.getByTestId('key-rotation').getByRole('button', { name: 'Acknowledge' }).click();
    await bob.page.getByTestId('key-rotation').waitFor({ state: 'detached' });
    await contactRow(bob, alice.peerId).waitFor();
    assert.equal(await contactRow(bob, oldAlice).count(), 0, 'the contact moved to the new id');
    assert.equal(await banners(bob).count(), 0);
    await expectHistory(bob, BEFORE);

    // alice, under her new id: bob is still her contact and their conversation holds what her old id wrote and received.
    await contactRow(alice, bob.peerId).waitFor();
    await openConversation(alice, bob.peerId);
    await expectHistory(alice, BEFORE);
    assert.equal(await banners(alice).count(), 0);
  });

  it('new messages go under the new id, in the same conversation, and no stored row was rewritten', async () => {
    await send(bob, AFTER[0]);
    await messageRow(alice, AFTER[0]).waitFor();
    await send(alice, AFTER[1]);
    await messageRow(bob, AFTER[1]).waitFor();
    await expectHistory(bob, [...BEFORE, ...AFTER]);
    await expectHistory(alice, [...BEFORE, ...AFTER]);

    const stored = await dbMessages(bob);
    const pairs = stored.map((m) => [m.senderPeerId, m.recipientPeerId]);
    assert.deepEqual(pairs, [
      [oldAlice, bob.peerId],
      [bob.peerId, oldAlice],
      [bob.peerId, alice.peerId],
      [alice.peerId, bob.peerId],
    ]);
    assert.ok(stored.every((m) => m.encrypted === true));
  });

  it('after both reload, the conversation is still one, readable, with no banner', async () => {
    await reload(alice);
    await reload(bob);
    assert.equal(alice.peerId, pair.alice.peerId);
    await waitForPeer(bob.page, alice.peerId, { linked: true });
    await waitForPeer(alice.page, bob.peerId, { linked: true });
    await contactRow(bob, alice.peerId).waitFor();
    assert.equal(await contactRow(bob, oldAlice).count(), 0);
    for (const c of [alice, bob]) {
      await openConversation(c, c === alice ? bob.peerId : alice.peerId);
      await expectHistory(c, [...BEFORE, ...AFTER]);
      assert.equal(await banners(c).count(), 0);
    }
  });
});
