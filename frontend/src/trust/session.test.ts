// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createGroups, GroupStore, type Groups } from '../groups';
import { ClientSession } from '../messaging/clientSession';
import { MessageStore } from '../messaging/messageStore';
import { ReceiptSender } from '../messaging/receiptSender';
import { FakeMessageDb } from '../messaging/testing/fakeMessageDb';
import { resetLogThreshold } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import { FakeRtcNetwork, makeFingerprint, settle } from '../testing/fakeRtc';
import { fakeNative, InProcessDiscovery, signHex, testIdentity, type TestIdentity } from '../testing/sessionPair';
import { createTrust, type Trust } from './index';
import { installTrustCommands, type TrustTables } from './testing/fakeTrustNative';

const SERVER = 'wss://discovery.example';
/** Signing and identity through real Ed25519; everything else over the in-memory tables. */
const IDENTITY_COMMANDS = new Set(['get_identity_info', 'get_x25519_public_key', 'sign_key_exchange', 'verify_key_exchange', 'db_get_site_id']);

interface Client {
  session: ClientSession;
  trust: Trust;
  groups: Groups;
  tables: TrustTables;
  identity: TestIdentity;
}

describe('contacts, trust and groups plugged into client sessions', () => {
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
    for (const client of clients) client.session.end();
    vi.restoreAllMocks();
  });

  async function startClient(name: string, identity: TestIdentity = testIdentity()): Promise<Client> {
    const native = fakeNative(identity, name);
    const db = new FakeMessageDb();
    const tables = installTrustCommands(db, identity.x25519);
    const call: NativeInvoke = (command, ...args) =>
      IDENTITY_COMMANDS.has(command) ? native.call(command, ...args) : db.call(command, ...args);
    // The modules need the session and the session takes the modules: they reach it late, through `session`.
    let session: ClientSession | null = null;
    const links = {
      send: (peerId: string, text: string) => session?.sendContext().connMgr.send(peerId, text) ?? false,
      isLinked: (peerId: string) => session?.sendContext().connMgr.isLinked(peerId) ?? false,
    };
    const identityRef = () => session?.state.identity ?? null;
    const trust = createTrust({
      call,
      keys: { acknowledge: (p) => session!.peerKeys.acknowledge(p), getPeerX25519Key: (p) => session?.getPeerX25519Key(p) },
      links,
      linkedPeers: () => [...(session?.state.connectedPeerIds ?? [])],
      identity: identityRef,
      isBot: (p) => session?.isBot(p) ?? false,
      notifyRequest: async () => {},
      notifyAccepted: async () => {},
    });
    const store = new GroupStore({ call, localPeerId: () => session?.state.identity?.public_key ?? null });
    const messages = new MessageStore({ call, now: Date.now, scheduleIdle: (cb) => setTimeout(cb, 0), isKnownGroup: (g) => store.isGroup(g) });
    const groups = createGroups({
      store,
      messages,
      links,
      identity: identityRef,
      isContact: (p) => trust.contacts.isAccepted(p),
      getPeerX25519Key: (p) => session?.getPeerX25519Key(p),
      whenPeerKeyUsable: (p, signal) => session!.peerKeys.whenUsable(p, signal),
      receipts: new ReceiptSender({ links }),
      call,
    });
    session = new ClientSession({
      call,
      storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
      defaultServerUrl: SERVER,
      cachedPosition: () => null,
      locate: async () => null,
      countConnection: () => {},
      discovery: { WebSocket: discovery.socketClass(), random: () => 0 },
      createPeerConnection: rtc.factory({ fingerprint: makeFingerprint() }),
      presence: { target: new EventTarget() },
      modules: [trust.sessionModule, groups.sessionModule],
    });
    const client = { session, trust, groups, tables, identity };
    clients.push(client);
    await session.start();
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

  async function linkedPair() {
    const alice = await startClient('alice');
    const bob = await startClient('bob');
    await until('keys exchanged', () => !!alice.session.getPeerX25519Key(bob.identity.peerId) && !!bob.session.getPeerX25519Key(alice.identity.peerId));
    return { alice, bob };
  }

  it('a contact request by an upper-case id is accepted, and both list each other', async () => {
    const { alice, bob } = await linkedPair();
    expect(await alice.trust.requests.sendContactRequest(bob.identity.peerId.toUpperCase())).toBe(true);
    await until('request arrived', () => bob.trust.contacts.pendingIncomingContacts().length === 1);
    await bob.trust.requests.respondToContactRequest(alice.identity.peerId, true);
    await until('accepted', () => alice.trust.contacts.isAccepted(bob.identity.peerId));
    expect(bob.trust.contacts.contactOf(alice.identity.peerId)).toMatchObject({ status: 'accepted', direction: 'incoming', displayName: 'alice' });
    // accepted contacts reach the session
    expect(alice.trust.sessionModule.acceptedContacts!()).toEqual([bob.identity.peerId]);
  });

  it('requests either way, contacts and group members are the peers a session watches', async () => {
    const { alice, bob } = await linkedPair();
    const watched = (c: typeof alice) => [
      ...c.trust.sessionModule.watched!.peers(),
      ...c.groups.sessionModule.watched!.peers(),
    ];
    expect(watched(alice)).toEqual([]);
    await alice.trust.requests.sendContactRequest(bob.identity.peerId);
    expect(watched(alice)).toEqual([bob.identity.peerId]);
    await until('request arrived', () => bob.trust.contacts.pendingIncomingContacts().length === 1);
    expect(watched(bob)).toEqual([alice.identity.peerId]);
    const carol = 'c3'.repeat(32);
    await alice.groups.createGroup('friends', [carol]);
    expect(watched(alice)).toEqual(expect.arrayContaining([bob.identity.peerId, carol]));
  });

  it('a group reaches a linked member only once the creator is its contact, with the key sealed; both hold the same key', async () => {
    const { alice, bob } = await linkedPair();
    const early = await alice.groups.createGroup('early', [bob.identity.peerId]);
    await until('the invitation refused', () => lines.some((l) => l.includes('its creator is not a contact')));
    expect(bob.groups.store.isGroup(early.id)).toBe(false);

    await alice.trust.requests.sendContactRequest(bob.identity.peerId);
    await until('request arrived', () => bob.trust.contacts.pendingIncomingContacts().length === 1);
    await bob.trust.requests.respondToContactRequest(alice.identity.peerId, true);
    await until('accepted', () => alice.trust.contacts.isAccepted(bob.identity.peerId));
    const group = await alice.groups.createGroup('friends', [bob.identity.peerId]);
    await until('key received', () => bob.groups.store.groupKey(group.id) !== undefined);
    expect(bob.groups.store.groupKey(group.id)).toBe(alice.groups.store.groupKey(group.id));
    expect(bob.groups.store.getGroup(group.id)?.creatorPeerId).toBe(alice.identity.peerId);
    expect(lines.some((l) => l.includes('in plaintext'))).toBe(false);
  });

  it("a rotation notice signed by the old identity pins only the placeholder and shows a notice", async () => {
    const { alice, bob } = await linkedPair();
    const next = testIdentity();
    const signature = signHex(bob.identity, next.peerId);
    expect(bob.trust.keyTrust.broadcastKeyRotation(bob.identity.peerId, next.peerId, signature)).toBe(1);
    await until('notice', () => alice.trust.keyTrust.keyRotations.length === 1);
    expect(alice.trust.keyTrust.keyRotations[0]).toMatchObject({ oldPeerId: bob.identity.peerId, newPeerId: next.peerId });
    expect(alice.tables.knownKeys.get(next.peerId)?.x25519Public).toBe('pending-key-exchange');
  });
});
