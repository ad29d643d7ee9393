import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GeoPoint, NetworkTopology, PeerInfo } from '../net/discovery/discoveryTypes';
import { STORAGE_KEYS } from '../services/storageKeys';
import { FakeSocket, MemoryStorage } from '../net/testing/fakes';
import { resetLogThreshold } from '../services/logger';
import { fakeCommands, type FakeHandler } from '../services/testing/fakeCommands';
import { ClientSession, type ClientSessionOptions } from './clientSession';

const identity = { public_key: 'a1'.repeat(32), fingerprint: 'a1a1a1', display_name: 'alice' };
const NONCE = '5f'.repeat(48); // the server's 48-byte nonce
const SIGNATURE = 'c3'.repeat(64);

const peer = (id: string, displayName: string): PeerInfo => ({
  peerId: id.repeat(64 / id.length),
  fingerprint: id.repeat(6 / id.length),
  displayName,
});
const bob = peer('b2', 'bob');
const carol = peer('c3', 'carol');

function topology(urls: string[]): NetworkTopology {
  return { servers: urls.map((url) => ({ url, peerCount: 1, geo: null })), peers: [] };
}

/** Flushes the promise jobs of awaited (fake) native calls. */
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('client session discovery', () => {
  let storage: MemoryStorage;
  let counted: string[];
  let errors: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    vi.useFakeTimers();
    resetLogThreshold();
    storage = new MemoryStorage();
    counted = [];
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    FakeSocket.reset();
  });

  async function startSession(
    commands: Record<string, FakeHandler> = {},
    options: ClientSessionOptions = {},
  ) {
    const calls = fakeCommands({
      get_identity_info: () => identity,
      sign_key_exchange: () => SIGNATURE,
      ...commands,
    });
    const session = new ClientSession({
      storage,
      defaultServerUrl: 'wss://discovery.example',
      cachedPosition: () => null,
      locate: async () => null,
      countConnection: (name) => counted.push(name),
      discovery: { WebSocket: FakeSocket, random: () => 0 },
      ...options,
    });
    await session.start();
    return { session, calls, socket: FakeSocket.last() };
  }

  describe('registration and the server challenge', () => {
    it('registers the identity on the default server and reports the connection', async () => {
      const { session, socket } = await startSession({}, { cachedPosition: () => ({ lat: 48.1, lng: 11.6 }) });
      expect(socket.url).toBe('wss://discovery.example');
      expect(session.state.connected).toBe(false);

      socket.acceptOpen();
      expect(socket.sentMessages()[0]).toMatchObject({
        type: 'register',
        peerId: identity.public_key,
        displayName: 'alice',
        geo: { lat: 48.1, lng: 11.6 },
      });
      expect(session.state).toMatchObject({
        connected: true,
        reconnectAttempt: 0,
        connectedServerUrl: 'wss://discovery.example',
        hopping: false,
        identity,
      });
    });

    it('signs the nonce with the identity key and answers on the same socket', async () => {
      const { calls, socket } = await startSession();
      socket.acceptOpen();
      socket.receive({ type: 'challenge', nonce: NONCE });
      await settle();

      expect(calls.filter((c) => c.name === 'sign_key_exchange')).toEqual([
        { name: 'sign_key_exchange', args: { x25519PublicHex: NONCE } },
      ]);
      expect(socket.sentMessages().at(-1)).toEqual({ type: 'challenge-response', signature: SIGNATURE });
    });

    it('sends no answer and logs under auth when signing fails', async () => {
      const { socket } = await startSession({
        sign_key_exchange: () => {
          throw 'identity lock failed: poisoned lock: another task failed inside';
        },
      });
      socket.acceptOpen();
      socket.receive({ type: 'challenge', nonce: NONCE });
      await settle();

      expect(socket.sentMessages().map((m) => m.type)).toEqual(['register']);
      expect(errors).toHaveBeenCalledWith(
        '[auth]',
        'failed to sign challenge:',
        'identity lock failed: poisoned lock: another task failed inside',
      );
    });

    it('a module step of the last start-up phase runs once the identity is known and holds the connection until done', async () => {
      let finish: () => void = () => {};
      const steps: string[] = [];
      const module = {
        startup: {
          loadHistory: async () => void steps.push('load'),
          finishLoads: () =>
            new Promise<void>((resolve) => {
              steps.push('last');
              finish = resolve;
            }),
        },
      };
      fakeCommands({ get_identity_info: () => identity, sign_key_exchange: () => SIGNATURE });
      const session = new ClientSession({
        storage,
        defaultServerUrl: 'wss://discovery.example',
        cachedPosition: () => null,
        locate: async () => null,
        discovery: { WebSocket: FakeSocket, random: () => 0 },
        modules: [module],
      });
      const started = session.start();
      await vi.waitFor(() => expect(steps).toEqual(['load', 'last']));
      expect(session.state.identity).toEqual(identity);
      expect(FakeSocket.instances).toHaveLength(0);
      finish();
      await expect(started).resolves.toEqual(identity);
      expect(FakeSocket.instances).toHaveLength(1);
      session.end();
    });

    it('does not connect without an identity', async () => {
      const { session } = await startSessionExpectingNoSocket({ get_identity_info: () => null });
      expect(session.state.identity).toBeNull();
    });
  });

  async function startSessionExpectingNoSocket(commands: Record<string, FakeHandler>) {
    fakeCommands(commands);
    const session = new ClientSession({ storage, locate: async () => null, discovery: { WebSocket: FakeSocket } });
    await expect(session.start()).resolves.toBeNull();
    expect(FakeSocket.instances).toHaveLength(0);
    return { session };
  }

  describe('connection state', () => {
    it('shows the attempt while reconnecting, keeps the server URL, and resets on reconnection', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      socket.fireClose();
      expect(session.state).toMatchObject({
        connected: false,
        reconnectAttempt: 1,
        connectedServerUrl: 'wss://discovery.example',
      });

      await vi.advanceTimersByTimeAsync(1000);
      const second = FakeSocket.last();
      expect(second).not.toBe(socket);
      second.fireClose();
      expect(session.state.reconnectAttempt).toBe(2);

      await vi.advanceTimersByTimeAsync(2000);
      FakeSocket.last().acceptOpen();
      expect(session.state).toMatchObject({ connected: true, reconnectAttempt: 0 });
    });

    it('tells subscribers about each change', async () => {
      const { session, socket } = await startSession();
      const seen: Array<[boolean, number]> = [];
      session.subscribe(() => seen.push([session.state.connected, session.state.reconnectAttempt]));
      socket.acceptOpen();
      socket.fireClose();
      expect(seen).toEqual([
        [true, 0],
        [false, 0],
        [false, 1],
      ]);
    });

    it('ends by disconnecting: no reconnect, no further state changes', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      const before = session.state;
      session.end();
      expect(socket.closeCalled).toBe(true);

      socket.fireClose();
      socket.receive({ type: 'peer-list', peers: [bob] });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(FakeSocket.instances).toHaveLength(1);
      expect(session.state).toBe(before);
    });
  });

  describe('present peers', () => {
    it('replaces the list, appends joins, renames a listed peer in its place and drops leaves', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      socket.receive({ type: 'peer-list', peers: [bob, carol] });
      expect(session.state.peers).toEqual([bob, carol]);

      const renamedBob = { ...bob, displayName: 'bobby' };
      socket.receive({ type: 'peer-joined', peer: renamedBob });
      expect(session.state.peers).toEqual([renamedBob, carol]);

      socket.receive({ type: 'peer-left', peerId: carol.peerId });
      expect(session.state.peers).toEqual([renamedBob]);
      socket.receive({ type: 'peer-joined', peer: carol });
      expect(session.state.peers).toEqual([renamedBob, carol]);
      expect(counted).toEqual(['connections.opened', 'connections.closed', 'connections.opened']);

      socket.receive({ type: 'peer-list', peers: [] });
      expect(session.state.peers).toEqual([]);
    });

    it('takes a new display name into use at once: stored, our identity, and a new registration', async () => {
      const { session, calls, socket } = await startSession({ update_display_name: () => null });
      socket.acceptOpen();
      socket.receive({ type: 'peer-list', peers: [bob] });
      await session.updateDisplayName('Alicia');
      expect(calls.filter((c) => c.name === 'update_display_name')).toEqual([
        { name: 'update_display_name', args: { displayName: 'Alicia' } },
      ]);
      expect(session.state.identity).toEqual({ ...identity, display_name: 'Alicia' });
      expect(session.sendContext().identityRef?.display_name).toBe('Alicia');
      const next = FakeSocket.last();
      expect(next).not.toBe(socket);
      next.acceptOpen();
      expect(next.sentMessages()[0]).toMatchObject({ type: 'register', displayName: 'Alicia' });
      next.receive({ type: 'peer-list', peers: [bob] });
      expect(socket.closeCalled).toBe(true);
      expect(session.state.connected).toBe(true);
      expect(session.state.peers).toEqual([bob]);
    });

    it('keeps the name and the registration when the core refuses the new name', async () => {
      const { session, socket } = await startSession({
        update_display_name: () => {
          throw 'write display name failed: No space left on device';
        },
      });
      socket.acceptOpen();
      await expect(session.updateDisplayName('Alicia')).rejects.toBe('write display name failed: No space left on device');
      expect(session.state.identity).toEqual(identity);
      expect(FakeSocket.instances).toHaveLength(1);
    });

    it('keeps the previous list when a peer-list is malformed', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      socket.receive({ type: 'peer-list', peers: [bob] });
      socket.receive({ type: 'peer-list', peers: [{ peerId: carol.peerId, displayName: 'carol' }] });
      expect(session.state.peers).toEqual([bob]);
    });

    it('keeps the peer list across a reconnection until the server sends a new one', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      socket.receive({ type: 'peer-list', peers: [bob] });
      socket.fireClose();
      expect(session.state.peers).toEqual([bob]);
      await vi.advanceTimersByTimeAsync(1000);
      FakeSocket.last().acceptOpen();
      FakeSocket.last().receive({ type: 'peer-list', peers: [carol] });
      expect(session.state.peers).toEqual([carol]);
    });
  });

  describe('network map, ICE servers and position', () => {
    it('keeps the latest map and learns its public servers', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      const first = topology(['wss://Node2.Example:443/path', 'ws://127.0.0.1:9090', 'wss://discovery.example']);
      socket.receive({ type: 'network-map', topology: first });
      expect(session.state.topology).toEqual(first);
      expect(session.knownServers).toEqual(['wss://discovery.example', 'wss://node2.example']);
      expect(JSON.parse(storage.getItem(STORAGE_KEYS.knownServers) ?? 'null')).toEqual(['wss://node2.example']);

      const second = topology(['wss://node3.example']);
      socket.receive({ type: 'network-map', topology: second });
      expect(session.state.topology).toEqual(second);
      expect(session.knownServers).toHaveLength(3);
    });

    it('keeps the server told of the peers its modules watch, once the server offers it', async () => {
      let peers = [bob.peerId];
      const listeners: Array<() => void> = [];
      const watched = { peers: () => peers, subscribe: (cb: () => void) => (listeners.push(cb), () => {}) };
      const { socket } = await startSession({}, { modules: [{ watched }] });
      socket.acceptOpen();
      const watches = () => socket.sentMessages().filter((m) => m.type === 'watch');
      expect(watches()).toEqual([]);
      socket.receive({ type: 'features', watch: true });
      expect(watches()).toEqual([{ type: 'watch', peers: [identity.public_key, bob.peerId] }]);
      peers = [bob.peerId, carol.peerId];
      listeners.forEach((cb) => cb());
      await vi.advanceTimersByTimeAsync(1000);
      expect(watches().at(-1)).toEqual({ type: 'watch', peers: [identity.public_key, bob.peerId, carol.peerId] });
    });

    it('keeps the ICE servers for new peer links', async () => {
      const { session, socket } = await startSession();
      socket.acceptOpen();
      const servers = [{ urls: 'stun:stun.example:3478' }, { urls: ['turn:t.example'], username: 'u', credential: 'c' }];
      socket.receive({ type: 'ice-servers', servers });
      expect(session.iceServers).toEqual(servers);
    });

    it('sends a position found after connecting, unless the session ended', async () => {
      const here: GeoPoint = { lat: 52.5, lng: 13.4 };
      let resolvePosition: (geo: GeoPoint) => void = () => {};
      const locate = () => new Promise<GeoPoint | null>((resolve) => (resolvePosition = resolve));

      const live = await startSession({}, { locate });
      live.socket.acceptOpen();
      resolvePosition(here);
      await settle();
      expect(live.socket.sentMessages().at(-1)).toEqual({ type: 'geo-update', geo: here });

      FakeSocket.reset();
      const ended = await startSession({}, { locate });
      ended.socket.acceptOpen();
      ended.session.end();
      resolvePosition(here);
      await settle();
      expect(ended.socket.sentMessages().map((m) => m.type)).toEqual(['register']);
    });
  });
});
