// Conversations at their limits, between real Chromium pages over their own
// bridges through the real discovery server: forged chat fields, a long
// sealed message, a long conversation read in one go, "Delete all messages"
// against the peer's catch-up, and a 10 000-message conversation drawn as a
// window of rows. Long histories are seeded with quorvane-call while a
// client's bridge is stopped, and loaded by an unlock over a new bridge. The
// tests run in order.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { waitUntil } from './discoveryServer.mjs';
import { hook, openClient } from './clients.mjs';
import { dbMessages, messageRow, openConversation as open, rowById, send, seedMessages, shownBody, startLinkedPair, ulidAt, unlock, waitLinked } from './conversationHelpers.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;

describe('conversation faults', () => {
  let browser;
  let server;
  let cleanups;
  let pair;
  let alice;
  let bob;

  const linked = () => waitLinked(alice, bob);

  /** Reloads a page: its session starts again and loads what its database holds. */
  async function reload(client) {
    await client.page.reload();
    await client.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 60_000 });
  }

  /** Stops a client's page and bridge, seeds its database, and unlocks it again over a new bridge. */
  async function restartSeeded(client, records, seeding = {}) {
    client.relay.drop();
    await client.context.close();
    await client.bridge.stop();
    await seedMessages(client.dataDir, records, seeding);
    const again = await openClient(browser, server, client.label, cleanups, { dataDir: client.dataDir });
    assert.equal(await unlock(again, `${client.label} password`), client.peerId);
    return again;
  }

  before(async () => {
    pair = await startLinkedPair();
    ({ browser, server, cleanups, alice, bob } = pair);
  });
  after(() => pair?.close());

  it('forged chat fields are dropped with the log line; the link stays up and a sound message still lands', async () => {
    const rejected = `rejected invalid chat message from ${short(alice.peerId)}`;
    const chat = (fields) =>
      JSON.stringify({
        type: 'chat',
        v: 1,
        message: {
          id: ulidAt(Date.now()),
          senderPeerId: alice.peerId,
          senderName: 'alice',
          recipientPeerId: bob.peerId,
          body: 'forged or not',
          timestamp: Date.now(),
          encrypted: false,
          messageType: 'text',
          ...fields,
        },
      });
    const forged = [
      { id: ulidAt(Date.now() + 48 * 3_600_000) },
      { senderName: 'n'.repeat(51) },
      { encrypted: 'true' },
    ].map(chat);
    for (const text of forged) {
      const before = bob.log.count(rejected);
      assert.equal(await hook(alice.page, 'rawSend', bob.peerId, text), true);
      await waitUntil(`the refusal of ${text}`, () => bob.log.count(rejected) > before, 15_000);
    }
    const sound = chat({ body: 'a sound message after the forged ones' });
    assert.equal(await hook(alice.page, 'rawSend', bob.peerId, sound), true);
    const soundId = JSON.parse(sound).message.id;
    await waitUntil('the sound message in bob\'s database', async () => (await dbMessages(bob)).some((m) => m.id === soundId));
    const held = new Set((await dbMessages(bob)).map((m) => m.id));
    for (const text of forged) assert.ok(!held.has(JSON.parse(text).message.id), text);
    assert.deepEqual((await hook(bob.page, 'summary')).linked, [alice.peerId]);
  });

  it('a sealed 3 000-character message arrives whole', async () => {
    const text = Array.from({ length: 3_000 }, (_, i) => (i % 50 === 25 ? ' ' : String.fromCharCode(97 + (i % 26)))).join('');
    await open(alice, bob.peerId);
    await send(alice, text);
    await open(bob, alice.peerId);
    const row = messageRow(bob, text.slice(0, 40));
    await row.getByTestId('message-body').filter({ hasText: text.slice(-40) }).waitFor({ timeout: 20_000 });
    assert.equal((await shownBody(row)).trim(), text);
    const id = await row.getAttribute('data-message-id');
    const stored = (await dbMessages(bob)).find((m) => m.id === id);
    assert.equal(stored.encrypted, true);
    assert.match(stored.body, /^[0-9a-f]{6000,}$/);
  });

  it('"Delete all messages" stays empty after reconnecting and after a reload, though bob offers the history again', async () => {
    await open(alice, bob.peerId);
    await send(alice, 'one more before the clean-up');
    await messageRow(alice, 'one more before the clean-up').getByLabel(/^(Delivered to peer|Read by recipient)$/).waitFor({ timeout: 20_000 });
    const cleared = new Set((await dbMessages(alice)).map((m) => m.id));
    await alice.page.getByRole('button', { name: 'Settings', exact: true }).click();
    await alice.page.getByRole('button', { name: 'Delete all messages' }).click();
    await alice.page.getByText('Permanently delete all chat history.').waitFor();
    await alice.page.getByRole('button', { name: 'Confirm' }).click();
    await waitUntil('alice\'s database emptied', async () => (await dbMessages(alice)).length === 0);

    // Bob's answer: his messages come as duplicates (deleted here), alice's own are refused (only her devices hand those back).
    const answered = new RegExp(`sync-response from ${bob.peerId.slice(0, 8)}\\.\\.\\.: (\\d+ new, \\d+ duplicate|\\d+ messages naming us as sender refused)`);
    const stillCleared = async () => {
      await waitUntil('bob\'s history offered again', () => alice.log.count(answered) > 0, 60_000);
      await open(alice, bob.peerId);
      await alice.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ }).waitFor();
      assert.equal(await messageRow(alice, 'one more before the clean-up').count(), 0);
      assert.deepEqual((await dbMessages(alice)).filter((m) => cleared.has(m.id)), []);
    };

    const logBefore = alice.log.lines.length;
    await alice.page.evaluate((url) => window.__quorvaneTest.switchNode(url), server.url);
    alice.log.lines.splice(0, logBefore);
    await stillCleared();

    alice.log.lines.length = 0;
    await reload(alice);
    await stillCleared();
  });

  it('1 500 messages alice never acknowledged all reach "Read by recipient" when she opens the conversation', async () => {
    const start = Date.now() - 3_600_000;
    const records = Array.from({ length: 1_500 }, (_, i) => ({
      id: ulidAt(start + i * 1_000),
      senderPeerId: bob.peerId,
      senderName: 'bob',
      recipientPeerId: alice.peerId,
      body: `backlog ${i}`,
      timestamp: start + i * 1_000,
      encrypted: false,
      messageType: 'text',
    }));
    bob = await restartSeeded(bob, records, { status: 1 });
    alice = await restartSeeded(alice, records);
    await linked();

    await open(alice, bob.peerId);
    const ids = new Set(records.map((m) => m.id));
    const unread = async () => (await dbMessages(bob)).filter((m) => ids.has(m.id) && m.deliveryStatus !== 3).length;
    await waitUntil('every message read at bob', async () => (await unread()) === 0, 60_000);
    await open(bob, alice.peerId);
    await rowById(bob, records.at(-1).id).getByLabel('Read by recipient').waitFor();
  });

  describe('a 10 000-message conversation', () => {
    const carol = 'c0'.repeat(32);
    const start = Date.now() - 20_000_000;
    const records = Array.from({ length: 10_000 }, (_, i) => ({
      id: ulidAt(start + i * 1_000),
      senderPeerId: carol,
      senderName: 'carol',
      recipientPeerId: null, // alice's, once she exists
      body: i === 100 ? 'the needle far up the conversation' : `long conversation line ${i}`,
      timestamp: start + i * 1_000,
      encrypted: false,
      messageType: 'text',
    }));
    const list = () => alice.page.getByTestId('message-list');
    /** Rows drawn, and rows at least partly inside the list's visible box. */
    const rowsDrawn = () =>
      list().evaluate((el) => {
        const box = el.getBoundingClientRect();
        const rows = [...el.querySelectorAll('[data-testid="message"]')];
        const seen = rows.filter((r) => {
          const b = r.getBoundingClientRect();
          return b.bottom > box.top && b.top < box.bottom;
        });
        return { count: rows.length, visible: seen.length };
      });
    // The window is computed from an estimated row height: allow it a few rows either way.
    const fitsView = ({ count, visible }) => visible > 0 && count <= visible + 2 * 20 + 4 && count >= visible + 20 - 4;
    /** Waits (a scroll redraws the window a frame later) until the rows drawn are those in view and 20 on each side. */
    const windowOfRows = async () => {
      let last;
      await waitUntil('the rows in view and 20 on each side', async () => fitsView((last = await rowsDrawn())), 5_000).catch(() =>
        assert.fail(`${last?.count} rows drawn for ${last?.visible} in view`),
      );
    };

    it('draws only the rows in view and 20 on each side, and scrolls to its top and back', async () => {
      for (const m of records) m.recipientPeerId = alice.peerId;
      alice = await restartSeeded(alice, records, { indexed: [records[100]] });
      await alice.page.locator(`[data-testid="conversation"][data-peer-id="${carol}"]`).getByRole('button').click();

      await rowById(alice, records.at(-1).id).waitFor({ timeout: 30_000 });
      await windowOfRows();

      await list().evaluate((el) => {
        el.scrollTop = 0;
      });
      await rowById(alice, records[0].id).waitFor({ timeout: 20_000 });
      await windowOfRows();
      assert.equal(await rowById(alice, records.at(-1).id).count(), 0);

      await alice.page.getByRole('button', { name: 'Scroll to bottom' }).click();
      await rowById(alice, records.at(-1).id).waitFor({ timeout: 20_000 });
      await waitUntil('the view at the bottom', () => list().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 80));
      await windowOfRows();
    });

    it('a search result far up the conversation brings its row into the middle of the view, outlined', async () => {
      await alice.page.getByRole('button', { name: 'Search messages' }).click();
      await alice.page.getByRole('searchbox', { name: 'Search all messages...' }).fill('needle');
      await alice.page.getByTestId('search-result').first().click();
      await alice.page.getByRole('searchbox', { name: 'Search all messages...' }).waitFor({ state: 'detached' });

      const row = rowById(alice, records[100].id);
      await row.and(alice.page.locator('.highlighted')).waitFor({ timeout: 20_000 });
      const { rowMiddle, top, bottom } = await row.evaluate((el) => {
        const box = el.closest('[data-testid="message-list"]').getBoundingClientRect();
        const own = el.getBoundingClientRect();
        return { rowMiddle: (own.top + own.bottom) / 2, top: box.top, bottom: box.bottom };
      });
      assert.ok(rowMiddle > top && rowMiddle < bottom, `row at ${rowMiddle}, view ${top}..${bottom}`);
      await windowOfRows();
      await row.and(alice.page.locator('.highlighted')).waitFor({ state: 'detached', timeout: 10_000 });
    });
  });
});
