import { afterEach, describe, expect, it } from 'vitest';
import { DiscoveryClient } from '../../src/net/discovery/discoveryClient';
import type { PeerInfo, SignalPayload } from '../../src/net/discovery/discoveryTypes';
import { ServerList } from '../../src/net/discovery/serverList';
import { MemoryStorage, RecordingLog } from '../../src/net/testing/fakes';
import {
  DiscoveryServer,
  discoveryBinary,
  discoveryBinaryExists,
  getHealth,
  sleep,
  waitUntil,
} from '../e2e/discoveryServer.mjs';
import { forgedIdentity, newIdentity, type TestIdentity } from './identity';
import { BrowserWebSocket } from './webSocket';

if (!discoveryBinaryExists) {
  // On CI a missing server means a broken build, not a reason to pass.
  if (process.env.CI) throw new Error(`${discoveryBinary} does not exist: the discovery server was not built`);
  console.warn(
    `Skipping discovery integration tests: ${discoveryBinary} does not exist. ` +
      'Build it (cmake --build build --target quorvane-discovery) or set QUORVANE_DISCOVERY_BIN.',
  );
}

interface PeerOptions {
  displayName?: string;
  heartbeatTimeoutMs?: number;
  backoffBaseMs?: number;
  backoffCapMs?: number;
}

/** A discovery client plus everything its handlers reported. */
class TestPeer {
  readonly log = new RecordingLog();
  readonly peers = new Map<string, PeerInfo>();
  /** Every entry of every peer-list and peer-joined, in arrival order. */
  readonly announced: PeerInfo[] = [];
  readonly signals: Array<{ from: string; payload: SignalPayload }> = [];
  connects = 0;
  disconnects = 0;
  reconnectAttempts: number[] = [];
  readonly client: DiscoveryClient;

  constructor(
    readonly identity: TestIdentity,
    serverUrl: string,
    options: PeerOptions = {},
  ) {
    const { displayName = `peer ${identity.peerId.slice(0, 6)}`, ...timings } = options;
    const storage = new MemoryStorage();
    this.client = new DiscoveryClient(
      identity.peerId,
      displayName,
      {
        onConnected: () => this.connects++,
        onDisconnected: () => this.disconnects++,
        onReconnecting: (attempt) => this.reconnectAttempts.push(attempt),
        onPeerList: (peers) => {
          this.announced.push(...peers);
          this.peers.clear();
          for (const peer of peers) this.peers.set(peer.peerId, peer);
        },
        onPeerJoined: (peer) => {
          this.announced.push(peer);
          this.peers.set(peer.peerId, peer);
        },
        onPeerLeft: (peerId) => this.peers.delete(peerId),
        onSignal: (from, payload) => this.signals.push({ from, payload }),
      },
      null,
      {
        servers: new ServerList(serverUrl, storage, this.log.discovery),
        storage,
        log: this.log,
        signChallenge: identity.signChallenge,
        WebSocket: BrowserWebSocket,
        ...timings,
      },
    );
  }

  get peerId(): string {
    return this.identity.peerId;
  }

  sees(other: TestPeer): boolean {
    return this.peers.has(other.peerId);
  }
}

const offer = (sdp: string): SignalPayload => ({ type: 'offer', sdp });

describe.skipIf(!discoveryBinaryExists)('discovery client against quorvane-discovery', () => {
  const servers: DiscoveryServer[] = [];
  const peers: TestPeer[] = [];

  async function startServer(pingIntervalMs?: number, port?: number) {
    const server = new DiscoveryServer(port ?? null, { pingIntervalMs });
    servers.push(server);
    await server.start();
    return server;
  }

  function connectPeer(server: DiscoveryServer, identity = newIdentity(), options: PeerOptions = {}) {
    const peer = new TestPeer(identity, server.url, options);
    peers.push(peer);
    peer.client.connect();
    return peer;
  }

  afterEach(async () => {
    for (const peer of peers.splice(0)) peer.client.disconnect();
    for (const server of servers.splice(0)) await server.kill();
  });

  it('lists two proven peers to each other and relays their signals', async () => {
    const server = await startServer();
    const alice = connectPeer(server);
    const bob = connectPeer(server);
    await waitUntil('alice and bob to see each other', () => alice.sees(bob) && bob.sees(alice));
    expect(alice.peers.get(bob.peerId)?.displayName).toBe(`peer ${bob.peerId.slice(0, 6)}`);

    alice.client.sendSignal(bob.peerId, offer('from alice'));
    bob.client.sendSignal(alice.peerId, {
      type: 'ice-candidate',
      candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host',
      sdpMid: '0',
      sdpMLineIndex: 0,
    });
    await waitUntil('both signals', () => alice.signals.length === 1 && bob.signals.length === 1);
    expect(bob.signals).toEqual([{ from: alice.peerId, payload: offer('from alice') }]);
    expect(alice.signals[0]).toMatchObject({ from: bob.peerId, payload: { type: 'ice-candidate', sdpMLineIndex: 0 } });
    expect(await getHealth(server.port)).toMatchObject({ peers: 2 });

    bob.client.disconnect();
    await waitUntil('alice to see bob leave', () => !alice.sees(bob));
  });

  it('never lists a peer whose signature is forged, nor relays its signals', async () => {
    const server = await startServer();
    const alice = connectPeer(server);
    const bob = connectPeer(server);
    await waitUntil('alice and bob to see each other', () => alice.sees(bob) && bob.sees(alice));

    // Neither impostor holds the key of the id it claims: one claims a
    // fresh id, the other bob's.
    const asImpostor = { displayName: 'impostor' };
    const impostors = [
      connectPeer(server, forgedIdentity(newIdentity().peerId), asImpostor),
      connectPeer(server, forgedIdentity(bob.peerId), asImpostor),
    ];
    await waitUntil('the impostors to register', () => impostors.every((p) => p.connects > 0));
    for (let round = 0; round < 10; round++) {
      for (const impostor of impostors) impostor.client.sendSignal(alice.peerId, offer('forged'));
      alice.client.sendSignal(bob.peerId, offer('for bob only'));
      await sleep(100);
    }
    await waitUntil("bob to get all of alice's signals", () => bob.signals.length === 10);
    expect(alice.signals).toEqual([]);
    expect(alice.announced.filter((p) => p.displayName === 'impostor')).toEqual([]);
    expect([...alice.peers.keys()]).toEqual([bob.peerId]);
    expect(impostors.flatMap((p) => p.signals)).toEqual([]);
    expect(bob.signals.every((s) => s.from === alice.peerId)).toBe(true);
  });

  it('backs off while the server is down and reconnects when it returns', async () => {
    const server = await startServer();
    const alice = connectPeer(server, newIdentity(), { backoffBaseMs: 100, backoffCapMs: 400 });
    await waitUntil('alice to connect', () => alice.connects === 1);

    await server.kill();
    await waitUntil('several failed attempts', () => alice.reconnectAttempts.length >= 3);
    expect(alice.reconnectAttempts.slice(0, 3)).toEqual([1, 2, 3]);
    expect(alice.connects).toBe(1);

    const revived = await startServer(undefined, server.port);
    const bob = connectPeer(revived);
    await waitUntil('alice to reconnect and see bob', () => alice.connects === 2 && alice.sees(bob), 15_000);
    expect(alice.log.texts('discovery')).toContain(`will try ${server.url} (attempt #2)`);
  });

  it('drops a server that stops pinging after the heartbeat time-out', async () => {
    const server = await startServer(30_000);
    const alice = connectPeer(server, newIdentity(), { heartbeatTimeoutMs: 1500, backoffBaseMs: 100 });
    await waitUntil('alice to connect', () => alice.connects === 1);
    await waitUntil('the heartbeat time-out', () => alice.disconnects >= 1, 5000);
    expect(alice.log.texts('discovery')).toContain('heartbeat timeout, closing');
    await waitUntil('alice to come back', () => alice.connects === 2, 5000);
  });

  it('stays connected while the server pings in time', async () => {
    const server = await startServer(200);
    const alice = connectPeer(server, newIdentity(), { heartbeatTimeoutMs: 1000 });
    await waitUntil('alice to connect', () => alice.connects === 1);
    await sleep(3000);
    expect(alice.disconnects).toBe(0);
    expect(alice.log.texts('discovery')).not.toContain('heartbeat timeout, closing');
  });
});
