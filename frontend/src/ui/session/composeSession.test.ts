// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import { resetLogThreshold } from '../../services/logger';
import type { NativeInvoke } from '../../services/nativeCommands';
import { FakeRtcNetwork, makeFingerprint, settle } from '../../testing/fakeRtc';
import { fakeNative, InProcessDiscovery, testIdentity, type TestIdentity } from '../../testing/sessionPair';
import { installTrustCommands } from '../../trust/testing/fakeTrustNative';
import { composeSession, type MainSession } from './composeSession';

const SERVER = 'wss://discovery.example';
/** Signing and identity through real Ed25519; everything else over the in-memory tables. */
const IDENTITY_COMMANDS = new Set(['get_identity_info', 'get_x25519_public_key', 'sign_key_exchange', 'verify_key_exchange', 'db_get_site_id']);

interface Client {
  main: MainSession;
  db: FakeMessageDb;
  identity: TestIdentity;
}

describe('composed session', () => {
  let discovery: InProcessDiscovery;
  let rtc: FakeRtcNetwork;
  let clients: Client[];
  let lines: string[];

  beforeEach(() => {
    resetLogThreshold();
    lines = [];
    for (const level of ['log', 'debug', 'warn', 'error'] as const) {
      vi.spyOn(console, level).mockImplementation((...values: unknown[]) => void lines.push(values.map(String).join(' ')));
    }
    discovery = new InProcessDiscovery();
    rtc = new FakeRtcNetwork();
    clients = [];
  });
  afterEach(() => {
    for (const client of clients) client.main.end();
    vi.restoreAllMocks();
  });

  function startClient(name: string, again?: Pick<Client, 'identity'> & Partial<Pick<Client, 'db'>>): Client {
    const identity = again?.identity ?? testIdentity();
    const native = fakeNative(identity, name);
    const db = again?.db ?? new FakeMessageDb();
    if (!again?.db) installTrustCommands(db, identity.x25519);
    const call: NativeInvoke = (command, ...args) =>
      IDENTITY_COMMANDS.has(command) ? native.call(command, ...args) : db.call(command, ...args);
    const main = composeSession({
      call,
      storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
      defaultServerUrl: SERVER,
      cachedPosition: () => null,
      locate: async () => null,
      countConnection: () => {},
      discovery: { WebSocket: discovery.socketClass(), random: () => 0 },
      createPeerConnection: rtc.factory({ fingerprint: makeFingerprint() }),
      presence: { target: new EventTarget() },
      scheduleIdle: (callback) => setTimeout(callback, 0),
      notifyMessage: async () => {},
      notifyRequest: async () => {},
      notifyAccepted: async () => {},
      start: (session) => session.start(),
    });
    const client = { main, db, identity };
    clients.push(client);
    return client;
  }

  async function until(what: string, condition: () => boolean): Promise<void> {
    for (let i = 0; i < 300; i += 1) {
      if (condition()) return;
      await new Promise((resolve) => setTimeout(resolve, 2));
      await settle(2);
    }
    throw new Error(`timed out waiting for ${what}\n${lines.join('\n')}`);
  }

  it('a message written before the peer key is known waits and crosses sealed, a second one too, and both end delivered', async () => {
    const alice = startClient('alice');
    await alice.main.identity;
    const bob = startClient('bob');
    const bobId = bob.identity.peerId;
    const aliceId = alice.identity.peerId;

    // Our own key is in the map under our own id, as sealing notes to self needs.
    await bob.main.identity;
    expect(alice.main.session.getPeerX25519Key(aliceId)).toBe(alice.identity.x25519);
    await alice.main.trust.contacts.addContact(bobId, 'bob');
    await bob.main.trust.contacts.addContact(aliceId, 'alice');

    // Written before any key for bob is known: it waits, queued and unsealed on alice's side only.
    const early = await alice.main.conversations.sendChatMessage(bobId, 'hello before the link');
    expect(early).not.toBeNull();

    await until('early message delivered', () => alice.main.messages.messageStatus(early!, aliceId) === 'delivered');
    const live = await alice.main.conversations.sendChatMessage(bobId, 'and once linked');
    await until('live message delivered', () => alice.main.messages.messageStatus(live!, aliceId) === 'delivered');

    // bob holds both, sealed, in his store and in his database; they open with his key only.
    const received = bob.main.messages.getConversation(bobId, aliceId);
    expect(received.map((m) => m.id)).toEqual([early!.id, live!.id]);
    for (const message of received) {
      expect(message.encrypted).toBe(true);
      expect(bob.db.rows.get(message.id)?.encrypted).toBe(true);
    }
    const opened = await Promise.all(
      received.map((m) =>
        bob.main.chatApi.decryptFromPeer({
          remoteX25519PublicHex: bob.main.session.getPeerX25519Key(aliceId)!,
          remotePeerId: aliceId,
          ciphertextHex: m.body,
        }),
      ),
    );
    expect(opened).toEqual(['hello before the link', 'and once linked']);
    // Nothing left alice unsealed.
    expect(lines.some((l) => l.includes('unencrypted') || l.includes('in plaintext'))).toBe(false);
  });

  it("a stranger's message waits in the hold, apart from the conversation, until the contact flow accepts it; then it shows with its receipt", async () => {
    const alice = startClient('alice');
    const bob = startClient('bob');
    await Promise.all([alice.main.identity, bob.main.identity]);
    const bobId = bob.identity.peerId;
    const aliceId = alice.identity.peerId;
    await until('keys exchanged', () => !!alice.main.session.getPeerX25519Key(bobId) && !!bob.main.session.getPeerX25519Key(aliceId));

    const sent = await alice.main.conversations.sendChatMessage(bobId, 'hello, stranger');
    await until('held at bob', () => bob.main.conversations.strangers.hold.has(sent!.id));
    expect(bob.main.messages.getConversation(bobId, aliceId)).toEqual([]);
    expect(bob.main.messages.unreadCounts.size).toBe(0);
    expect(alice.main.messages.messageStatus(sent!, aliceId)).toBe('sent');

    expect(await alice.main.trust.requests.sendContactRequest(bobId)).toBe(true);
    await until('request arrived', () => bob.main.trust.contacts.pendingIncomingContacts().length === 1);
    expect(bob.main.conversations.strangers.hold.has(sent!.id)).toBe(true);
    await bob.main.trust.requests.respondToContactRequest(aliceId, true);
    await until('released and acknowledged', () => alice.main.messages.messageStatus(sent!, aliceId) === 'delivered');
    expect(bob.main.messages.getConversation(bobId, aliceId).map((m) => m.id)).toEqual([sent!.id]);
    expect(bob.main.messages.unreadCounts.get(aliceId)).toBe(1);
    expect(bob.main.conversations.strangers.hold.getSnapshot().total).toBe(0);
  });

  describe('message requests', () => {
    /** Alice writes to bob, who has never heard of her: her message waits in bob's hold. */
    async function strangerWrites() {
      // Bob's id is the higher one: the offers are his to make.
      const [low, high] = [testIdentity(), testIdentity()].sort((a, b) => (a.peerId < b.peerId ? -1 : 1));
      const alice = startClient('alice', { identity: low! });
      const bob = startClient('bob', { identity: high! });
      await Promise.all([alice.main.identity, bob.main.identity]);
      const [aliceId, bobId] = [alice.identity.peerId, bob.identity.peerId];
      await until('keys exchanged', () => !!alice.main.session.getPeerX25519Key(bobId) && !!bob.main.session.getPeerX25519Key(aliceId));
      const sent = await alice.main.conversations.sendChatMessage(bobId, 'hello, stranger');
      await until('held at bob', () => bob.main.conversations.strangers.hold.has(sent!.id));
      return { alice, bob, aliceId, bobId, sent: sent! };
    }
    const requests = (c: Client) => c.main.chatApi.requests!;
    const linked = (a: Client, b: Client) => a.main.session.state.connectedPeerIds.has(b.identity.peerId);

    it('"Accept" without a request of hers makes her a contact, brings her message in with its receipt, and asks her', async () => {
      const { alice, bob, aliceId, bobId, sent } = await strangerWrites();
      requests(bob).accept(aliceId, 'alice');
      await until('released and acknowledged', () => alice.main.messages.messageStatus(sent, aliceId) === 'delivered');
      expect(bob.main.trust.contacts.contactOf(aliceId)).toMatchObject({ status: 'accepted', displayName: 'alice' });
      expect(bob.main.messages.getConversation(bobId, aliceId).map((m) => m.id)).toEqual([sent.id]);
      expect(bob.main.messages.unreadCounts.get(aliceId)).toBe(1);
      await until("bob's request at alice", () => alice.main.trust.contacts.pendingIncomingContacts().some((c) => c.peerId === bobId));
      // Her next message is a contact's: no hold.
      const next = await alice.main.conversations.sendChatMessage(bobId, 'thanks');
      await until('the next one delivered', () => alice.main.messages.messageStatus(next!, aliceId) === 'delivered');
      expect(bob.main.conversations.strangers.hold.getSnapshot().total).toBe(0);
    });

    it('"Delete" discards her held messages and declines her request; she is still a stranger', async () => {
      const { alice, bob, aliceId, bobId, sent } = await strangerWrites();
      await alice.main.trust.requests.sendContactRequest(bobId);
      await until('her request', () => bob.main.trust.contacts.pendingIncomingContacts().length === 1);
      requests(bob).remove(aliceId);
      expect(bob.main.conversations.strangers.hold.getSnapshot().total).toBe(0);
      await until('declined at alice', () => alice.main.trust.contacts.contactOf(bobId) === undefined);
      expect(bob.main.trust.contacts.contactOf(aliceId)).toBeUndefined();
      expect(bob.main.messages.getConversation(bobId, aliceId)).toEqual([]);
      expect(alice.main.messages.messageStatus(sent, aliceId)).toBe('sent');
    });

    it('"Block" closes her link and her messages, offers nothing to her across a restart, until "Unblock"', async () => {
      const { alice, bob, aliceId, bobId } = await strangerWrites();
      requests(bob).block(aliceId);
      expect(bob.main.conversations.strangers.hold.getSnapshot().total).toBe(0);
      await until('the link closed', () => !linked(alice, bob) && !linked(bob, alice));
      // Whoever offers, no link comes up again.
      for (const c of [alice, bob]) c.main.session.connections!.connect((c === alice ? bob : alice).identity.peerId);
      await settle(20);
      expect(linked(alice, bob)).toBe(false);
      await bob.main.trust.blocked.settled();

      bob.main.end();
      const restarted = startClient('bob', bob);
      await restarted.main.identity;
      expect(restarted.main.trust.blocked.isBlocked(aliceId)).toBe(true);
      const lists = (c: Client, id: string) => c.main.session.state.peers.some((p) => p.peerId === id);
      await until('both listed again', () => lists(alice, bobId) && lists(restarted, aliceId));
      restarted.main.session.connections!.connect(aliceId);
      await settle(20);
      expect(linked(alice, restarted)).toBe(false);
      expect(restarted.main.session.connections!.get(aliceId)).toBeUndefined();

      // Unblocked, bob offers again (the offer is his to make) and they link.
      requests(restarted).unblock(aliceId);
      await until('linked again', () => linked(alice, restarted) && linked(restarted, alice));
    });
  });
});
