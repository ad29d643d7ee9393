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

  function startClient(name: string): Client {
    const identity = testIdentity();
    const native = fakeNative(identity, name);
    const db = new FakeMessageDb();
    installTrustCommands(db, identity.x25519);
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
});
