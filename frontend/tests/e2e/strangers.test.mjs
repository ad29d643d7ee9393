// What strangers and hostile peers may put in the database, against a real
// client page over its own bridge, through the real discovery server: history
// answers that put words in the user's mouth, the hold on strangers' messages
// (its limits, a reload, release and discarding), and floods of group
// invitations. The other side is a raw peer (a blank Chromium page speaking
// the protocol by hand, with its keys made in Node). The checks run in order.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow } from './clients.mjs';
import { dbMessages, messageRow, openConversation, ulidAt } from './conversationHelpers.mjs';
import { ed25519Identity, startRawPeer } from './rawPeer.mjs';
import { keyExchange, pairKey, seal, x25519Pair } from './rawPeerKeys.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;
const envelope = (type, fields) => JSON.stringify({ type, v: 1, ...fields });

describe('strangers and hostile peers', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  /** When alice's page last began to reload (ms since the epoch). */
  let aliceReloadedAt = 0;

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await openClient(browser, server, 'alice', cleanups);
    await createIdentity(alice, 'alice');
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  const linkedAtAlice = async (peerId) => (await hook(alice.page, 'summary')).linked.includes(peerId);

  /**
   * A raw peer linked to alice (its id is above hers, so it offers). With
   * `contact` alice holds it as an accepted contact first; with `keys` it
   * sends its signed key exchange and learns alice's from her first envelope.
   */
  async function rawPeer({ contact = false, keys = false, displayName = 'raw' } = {}) {
    let identity;
    do identity = ed25519Identity();
    while (identity.peerId <= alice.peerId);
    if (contact) await hook(alice.page, 'addContact', identity.peerId, displayName);
    const raw = await startRawPeer(browser, { serverUrl: server.url, identity, displayName });
    cleanups.push(raw.close);
    await waitUntil('the raw link', async () => (await raw.isOpen(alice.peerId)) && (await linkedAtAlice(raw.peerId)), 45_000);
    if (keys) {
      const x25519 = x25519Pair();
      await raw.send(alice.peerId, keyExchange(identity, x25519));
      // The link is open at both ends before alice's key, signed by a native call, arrives.
      await waitUntil("alice's key exchange", async () => (await fromAlice(raw, 'key-exchange')).length > 0, 15_000);
      const theirs = (await fromAlice(raw, 'key-exchange'))[0].envelope.x25519PublicKey;
      raw.pairKey = pairKey(x25519, raw.peerId, alice.peerId, theirs);
      await waitUntil('alice to hold its key', async () => (await hook(alice.page, 'peerKey', raw.peerId)) === x25519.publicHex, 15_000);
    }
    return raw;
  }

  /** The texts alice sent the raw peer, parsed; only those of `type` when given. */
  async function fromAlice(raw, type) {
    const texts = (await raw.received()).filter((r) => r.from === alice.peerId).map((r) => ({ text: r.data, envelope: JSON.parse(r.data) }));
    return type === undefined ? texts : texts.filter((t) => t.envelope.type === type);
  }
  const receiptsAt = async (raw) => new Set((await fromAlice(raw, 'message-delivered')).flatMap((t) => t.envelope.messageIds));

  /** A direct message record, from the raw peer to alice unless told otherwise. */
  let clock = Date.now() - 3_600_000;
  function record(raw, fields = {}) {
    clock += 1;
    return {
      id: ulidAt(clock),
      senderPeerId: raw.peerId,
      senderName: 'raw',
      recipientPeerId: alice.peerId,
      body: 'hello',
      timestamp: clock,
      encrypted: false,
      messageType: 'text',
      ...fields,
    };
  }
  const sealedBy = (raw, text) => ({ body: seal(raw.pairKey, text), encrypted: true });

  /** Sends texts from the raw peer to alice in one go. */
  const sendAll = (raw, texts) =>
    raw.page.evaluate(([target, all]) => {
      for (const text of all) window.__rawPeer.send(target, text);
    }, [alice.peerId, texts]);

  const messageRequest = (raw) => alice.page.locator(`section[aria-label="message requests"] [data-testid="message-request"][data-peer-id="${raw.peerId}"]`);
  const storedIds = async () => new Set((await dbMessages(alice)).map((m) => m.id));
  const held = async (peerId) => (await hook(alice.page, 'heldMessages'))[peerId] ?? [];

  /** Reloads alice's page once what the hold had to write is written. */
  async function reloadAlice() {
    await hook(alice.page, 'holdSettled');
    aliceReloadedAt = Date.now();
    await alice.page.reload();
    await alice.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
  }

  /**
   * Waits for the raw peer's link to alice after her reload: the server tells
   * it she left (it drops its link) and joined again (it offers afresh).
   */
  async function relink(raw) {
    await waitUntil('alice joined again at the raw peer', () => raw.joinedSince(alice.peerId, aliceReloadedAt), 30_000);
    await waitUntil('the raw link again', async () => (await raw.isOpen(alice.peerId)) && (await linkedAtAlice(raw.peerId)), 45_000);
  }

  describe('history answers', () => {
    it("a contact's answer is taken only for what it wrote: messages in alice's name, sealed with the pair key or not, are refused", async () => {
      const mallory = await rawPeer({ contact: true, keys: true, displayName: 'mallory' });
      const inHerName = [
        record(mallory, { senderPeerId: alice.peerId, senderName: 'alice', recipientPeerId: mallory.peerId, ...sealedBy(mallory, 'alice owes mallory 100') }),
        record(mallory, { senderPeerId: alice.peerId, senderName: 'alice', recipientPeerId: mallory.peerId, body: 'alice agrees, unsealed' }),
        record(mallory, { senderPeerId: alice.peerId, senderName: 'alice', recipientPeerId: alice.peerId, ...sealedBy(mallory, 'a note alice never wrote') }),
      ];
      const fair = record(mallory, sealedBy(mallory, 'mallory wrote this'));
      await mallory.send(alice.peerId, envelope('sync-response', { messages: [...inHerName, fair] }));
      await waitUntil('what mallory wrote stored', async () => (await storedIds()).has(fair.id), 15_000);
      await alice.log.waitFor(`sync-response from ${short(mallory.peerId)}: 3 messages naming us as sender refused — only our own devices hand those back`, 10_000);
      const stored = await storedIds();
      for (const forged of inHerName) assert.ok(!stored.has(forged.id), `${forged.body} was stored`);

      await openConversation(alice, mallory.peerId);
      await messageRow(alice, 'mallory wrote this').waitFor();
      for (const text of ['alice owes mallory 100', 'alice agrees, unsealed', 'a note alice never wrote']) {
        assert.equal(await messageRow(alice, text).count(), 0, `"${text}" is drawn`);
      }
      assert.ok(await linkedAtAlice(mallory.peerId), 'the link stays up');
    });
  });

  describe('the hold on strangers', () => {
    let stranger; // 50 held
    const strangerIds = [];

    it("a stranger's messages are held apart: not stored, not shown, no receipt; 50 kept, the rest dropped with one line; a reload keeps them", async () => {
      stranger = await rawPeer({ keys: true, displayName: 'stranger' });
      const chats = Array.from({ length: 45 }, (_, i) => record(stranger, sealedBy(stranger, `stranger says ${i}`)));
      const answered = Array.from({ length: 10 }, (_, i) => record(stranger, { body: `stranger answered ${i}` }));
      await sendAll(stranger, chats.map((message) => envelope('chat', { message })));
      await stranger.send(alice.peerId, envelope('sync-response', { messages: answered }));
      strangerIds.push(...chats.map((m) => m.id), ...answered.slice(0, 5).map((m) => m.id));

      await alice.log.waitFor(`dropped messages from stranger ${short(stranger.peerId)} — 50 held from this stranger`, 15_000);
      await waitUntil('50 held', async () => (await held(stranger.peerId)).length === 50, 15_000);
      assert.deepEqual(await held(stranger.peerId), strangerIds);
      assert.equal(alice.log.count(`dropped messages from stranger ${short(stranger.peerId)}`), 1, 'one line for the stranger');
      const stored = await storedIds();
      for (const id of [...chats, ...answered].map((m) => m.id)) assert.ok(!stored.has(id), `${id} is among the messages`);
      assert.equal((await receiptsAt(stranger)).size, 0, 'no delivery receipt');
      assert.equal(await peerRow(alice.page, stranger.peerId).getByTestId('unread').count(), 0, 'no unread count');
      // Listed once, among the message requests with how many wait, and not among the conversations.
      assert.equal(await alice.page.locator(`[data-testid="conversation"][data-peer-id="${stranger.peerId}"]`).count(), 0);
      await messageRequest(stranger).getByTestId('unread').getByText('50', { exact: true }).waitFor();

      await reloadAlice();
      await waitUntil('the hold loaded again', async () => (await held(stranger.peerId)).length === 50, 15_000);
      assert.deepEqual(await held(stranger.peerId), strangerIds);
    });

    it('500 held from all strangers: the next stranger is dropped with one line', async () => {
      const others = [];
      for (let s = 0; s < 9; s += 1) {
        const other = await rawPeer({ displayName: `stranger ${s}` });
        await sendAll(other, Array.from({ length: 50 }, (_, i) => envelope('chat', { message: record(other, { body: `from stranger ${s}: ${i}` }) })));
        others.push(other);
      }
      await waitUntil('500 held in all', async () => {
        const all = await hook(alice.page, 'heldMessages');
        return Object.values(all).reduce((n, ids) => n + ids.length, 0) === 500;
      }, 30_000);
      const late = await rawPeer({ displayName: 'late stranger' });
      await sendAll(late, [0, 1, 2].map((i) => envelope('chat', { message: record(late, { body: `late ${i}` }) })));
      await alice.log.waitFor(`dropped messages from stranger ${short(late.peerId)} — 500 held from strangers`, 15_000);
      assert.equal(alice.log.count(`dropped messages from stranger ${short(late.peerId)}`), 1);
      assert.deepEqual(await held(late.peerId), []);

      // Discarded: gone, also after a reload; released by hand: in its conversation with receipts.
      const [dropped, kept] = others;
      await hook(alice.page, 'discardHeld', dropped.peerId);
      const keptIds = await held(kept.peerId);
      assert.equal(await hook(alice.page, 'releaseHeld', kept.peerId), 50);
      await waitUntil('receipts for the released messages', async () => (await receiptsAt(kept)).size === 50, 15_000);
      assert.deepEqual([...(await receiptsAt(kept))].sort(), [...keptIds].sort());
      await reloadAlice();
      await waitUntil('the hold loaded again', async () => (await hook(alice.page, 'heldMessages'))[others[2].peerId]?.length === 50, 15_000);
      const afterReload = await hook(alice.page, 'heldMessages');
      assert.ok(!(dropped.peerId in afterReload) && !(kept.peerId in afterReload));
      const stored = await storedIds();
      for (const id of keptIds) assert.ok(stored.has(id), `released ${id} is stored`);
      assert.equal((await dbMessages(alice)).filter((m) => m.senderPeerId === dropped.peerId).length, 0);
    });

    it('accepting its contact request releases a stranger into its conversation, with receipts', async () => {
      await relink(stranger);
      await stranger.send(alice.peerId, envelope('contact-request', { displayName: 'stranger' }));
      // It wrote and asked: one row, among the message requests, whose "Accept" answers the request.
      await alice.log.waitFor(`received contact request from ${short(stranger.peerId)}`, 15_000);
      assert.equal(await alice.page.locator(`[data-testid="contact-request"][data-peer-id="${stranger.peerId}"]`).count(), 0);
      await messageRequest(stranger).getByRole('button', { name: 'Accept' }).click();
      await waitUntil('the held messages released', async () => {
        const stored = await storedIds();
        return strangerIds.every((id) => stored.has(id));
      }, 15_000);
      assert.deepEqual(await held(stranger.peerId), []);
      await waitUntil('a receipt for each', async () => (await receiptsAt(stranger)).size === 50, 15_000);
      assert.deepEqual([...(await receiptsAt(stranger))].sort(), [...strangerIds].sort());
      await openConversation(alice, stranger.peerId);
      await messageRow(alice, 'stranger says 44').waitFor();
      await messageRow(alice, 'stranger answered 4').waitFor();
    });
  });

  describe('group invitations', () => {
    const groupRows = () => alice.page.locator('[data-testid="conversation"][data-kind="group"]');
    const groupIds = () => hook(alice.page, 'groupIds');
    const invite = (raw, id, fields = {}) =>
      envelope('group-invite', { group: { id, name: `group ${id}`, members: [raw.peerId, alice.peerId], creatorPeerId: raw.peerId, ...fields } });

    it("3 000 invitations from a stranger make no group and log one line; a contact's naming another creator make none", async () => {
      const already = await groupIds();
      const stranger = await rawPeer({ displayName: 'inviter' });
      const start = Date.now();
      await sendAll(stranger, Array.from({ length: 3_000 }, (_, i) => invite(stranger, ulidAt(start + i))));
      // The link delivers in order: once the presence after them shows, every invitation was handled.
      await stranger.send(alice.peerId, envelope('presence', { status: 'away' }));
      await peerRow(alice.page, stranger.peerId).and(alice.page.locator('[data-presence="away"]')).waitFor({ timeout: 30_000 });
      console.log(`3 000 invitations from a stranger handled in ${Date.now() - start} ms; ${await alice.page.locator('*').count()} page elements`);
      await alice.log.waitFor(`ignored group invite from ${short(stranger.peerId)} — its creator is not a contact`, 15_000);
      assert.equal(alice.log.count(`ignored group invite from ${short(stranger.peerId)}`), 1);
      assert.deepEqual(await groupIds(), already);
      assert.equal(await groupRows().count(), already.length);

      const friend = await rawPeer({ contact: true, displayName: 'friend' });
      await friend.send(alice.peerId, invite(friend, ulidAt(Date.now()), { creatorPeerId: stranger.peerId }));
      await friend.send(alice.peerId, envelope('presence', { status: 'away' }));
      await alice.log.waitFor(`ignored group invite from ${short(friend.peerId)} — only its creator brings us into a group`, 15_000);
      assert.deepEqual(await groupIds(), already);
    });

    it("a contact's own groups: a 256 000-character name is held and drawn as 50; at most 200 by invitation, then one line", async () => {
      const friend = await rawPeer({ contact: true, displayName: 'group maker' });
      const longId = ulidAt(Date.now() - 10_000);
      await friend.send(alice.peerId, invite(friend, longId, { name: 'n'.repeat(256_000) }));
      await waitUntil('the long-named group', async () => (await groupIds()).includes(longId), 15_000);
      assert.equal((await hook(alice.page, 'groupState', longId)).name, 'n'.repeat(50));
      const row = groupRows().filter({ hasText: 'n'.repeat(50) });
      assert.equal((await row.getByTestId('conversation-name').textContent()).length, 50);
      const stored = (await hook(alice.page, 'command', 'db_get_groups')).find((g) => g.id === longId);
      assert.equal(stored.name, 'n'.repeat(50));

      const start = Date.now();
      await sendAll(friend, Array.from({ length: 300 }, (_, i) => invite(friend, ulidAt(start + i))));
      await alice.log.waitFor(`ignored group invite from ${short(friend.peerId)} — 200 groups by invitation held`, 15_000);
      await friend.send(alice.peerId, envelope('presence', { status: 'away' }));
      await peerRow(alice.page, friend.peerId).and(alice.page.locator('[data-presence="away"]')).waitFor({ timeout: 30_000 });
      assert.equal((await groupIds()).length, 200);
      assert.equal(await groupRows().count(), 200);
      assert.equal(alice.log.count(`ignored group invite from ${short(friend.peerId)} — 200 groups by invitation held`), 1);
    });
  });
});
