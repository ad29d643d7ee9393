// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PeerLinks } from '../messaging/dispatcher';
import { ClientSession } from '../messaging/clientSession';
import { resetLogThreshold } from '../services/logger';
import { FakeRtcNetwork, makeFingerprint, settle } from '../testing/fakeRtc';
import { ManualTimers, RecordingLogger } from '../testing/manualTimers';
import { fakeNative, InProcessDiscovery, testIdentity } from '../testing/sessionPair';
import { SLICE_BYTES, STALL_MS } from './constants';
import { DESKTOP, FakeCore, patternBytes } from './testing/transferPair';
import { createTransferManager, type TransferManager } from './transferManager';

const SERVER = 'wss://discovery.example';

interface Client {
  session: ClientSession;
  transfers: TransferManager;
  core: FakeCore;
  peerId: string;
}

/**
 * Whatever closes a link, its close step runs for transfers: a receive under way
 * becomes interrupted (resumable), never failed by the stall timer afterwards.
 */
describe('transfers in linked sessions', () => {
  let discovery: InProcessDiscovery;
  let rtc: FakeRtcNetwork;
  let clients: Client[];
  const timers = new ManualTimers();

  beforeEach(() => {
    resetLogThreshold();
    for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
    discovery = new InProcessDiscovery();
    rtc = new FakeRtcNetwork();
    clients = [];
  });
  afterEach(() => {
    for (const client of clients) client.session.end();
    vi.restoreAllMocks();
  });

  async function startClient(name: string): Promise<Client> {
    const identity = testIdentity();
    const native = fakeNative(identity, name);
    const core = new FakeCore();
    let session: ClientSession | null = null;
    const links: PeerLinks = {
      send: (peerId, text) => session?.senders.send(peerId, text) ?? false,
      isLinked: (peerId) => session?.senders.isLinked(peerId) ?? false,
      maxMessageSize: () => 262_144,
    };
    const transfers = createTransferManager({
      call: core.call,
      links,
      timers,
      localPeerId: () => identity.peerId,
      localName: () => name,
      peerName: () => 'peer',
      recordOffer: () => {},
      log: new RecordingLogger(),
    });
    session = new ClientSession({
      call: native.call,
      storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
      defaultServerUrl: SERVER,
      cachedPosition: () => null,
      locate: async () => null,
      countConnection: () => {},
      discovery: { WebSocket: discovery.socketClass(), random: () => 0 },
      createPeerConnection: rtc.factory({ fingerprint: makeFingerprint() }),
      presence: { target: new EventTarget() },
      modules: [transfers.sessionModule],
    });
    const client = { session, transfers, core, peerId: identity.peerId };
    clients.push(client);
    await session.start();
    return client;
  }

  async function until(what: string, condition: () => boolean): Promise<void> {
    const deadline = Date.now() + 5_000;
    while (Date.now() < deadline) {
      if (condition()) return;
      await new Promise((resolve) => setTimeout(resolve, 2));
      await settle(2);
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  it.each([
    ['the sender leaves the discovery server', (sender: Client) => sender.session.end()],
    ['the receiver switches servers', (_sender: Client, receiver: Client) => receiver.session.switchNode('wss://other.example')],
  ])('a receive under way when %s is interrupted, and the stall time passes without failing it', async (_label, cut) => {
    const alice = await startClient('alice');
    const bob = await startClient('bob');
    const linked = (a: Client, b: Client) => a.session.state.connectedPeerIds.has(b.peerId);
    await until('linked', () => linked(alice, bob) && linked(bob, alice));

    // Alice's reads stop after the first slice: the receive stays under way.
    const path = '/files/movie.bin';
    alice.core.files.set(path, patternBytes(4 * SLICE_BYTES));
    let reads = 0;
    const offer = await alice.transfers.sendFileOffer(bob.peerId, path);
    await until('the offer', () => bob.transfers.store.getSnapshot().offers.length === 1);
    const { fileId } = offer!;
    const never = new Promise<string>(() => {});
    alice.core.readChunk = (p, offset, length) => {
      reads += 1;
      if (offset > 0) return never as unknown as string;
      return Buffer.from(alice.core.files.get(p)!.subarray(offset, offset + length)).toString('base64');
    };
    await bob.transfers.acceptFileOffer(alice.peerId, fileId);
    await until('the first slice', () => bob.transfers.store.getSnapshot().transfers.get(fileId)?.receivedChunks === 1);

    cut(alice, bob);
    await until('interrupted', () => bob.transfers.store.getSnapshot().transfers.get(fileId)?.status === 'interrupted');
    timers.advance(STALL_MS * 2);
    expect(bob.transfers.store.getSnapshot().transfers.get(fileId)).toMatchObject({ status: 'interrupted', receivedChunks: 1 });
    expect(bob.core.files.get(`${DESKTOP}/.quorvane-${fileId}.part`)?.length).toBe(SLICE_BYTES);
    expect(reads).toBeGreaterThan(0);
  });
});
