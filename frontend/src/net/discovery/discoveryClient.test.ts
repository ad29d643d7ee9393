// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { DEVICE_PROOF_LABEL } from './challenge';
import { DiscoveryClient, type DiscoveryHandlers } from './discoveryClient';
import type { GeoPoint } from './discoveryTypes';
import { ServerList } from './serverList';
import { FakeSocket, MemoryStorage, RecordingLog } from '../testing/fakes';

const DEFAULT = 'wss://main.example.net';
const A = 'wss://a.example.org';
const B = 'wss://b.example.org';
const PEER_ID = 'ab'.repeat(32);
const NONCE_48 = '5a'.repeat(48);

interface Setup {
  learned?: string[];
  preferred?: string;
  geo?: GeoPoint | null;
  random?: () => number;
  signChallenge?: (nonce: string) => Promise<string>;
}

function setup(options: Setup = {}) {
  const storage = new MemoryStorage();
  if (options.learned) storage.setItem(STORAGE_KEYS.knownServers, JSON.stringify(options.learned));
  if (options.preferred) storage.setItem(STORAGE_KEYS.preferredServer, options.preferred);
  const log = new RecordingLog();
  const handlers = {
    onConnected: vi.fn(),
    onDisconnected: vi.fn(),
    onReconnecting: vi.fn(),
    onChallenge: vi.fn(),
    onPeerList: vi.fn(),
    onPeerJoined: vi.fn(),
    onPeerLeft: vi.fn(),
    onSignal: vi.fn(),
    onIceServers: vi.fn(),
    onNetworkMap: vi.fn(),
  } satisfies DiscoveryHandlers;
  const client = new DiscoveryClient(PEER_ID, 'Alice', handlers, options.geo ?? null, {
    servers: new ServerList(DEFAULT, storage, log.discovery),
    storage,
    log,
    WebSocket: FakeSocket,
    random: options.random ?? (() => 0),
    randomUUID: () => '11111111-2222-4333-8444-555555555555',
    signChallenge: options.signChallenge,
  });
  return { client, handlers, log, storage };
}

/** Fails the current socket and returns the delay until the next one opens, jumping from timer to timer. */
function failAndMeasureDelay(): number {
  const before = FakeSocket.instances.length;
  FakeSocket.last().fireClose();
  const start = Date.now();
  while (FakeSocket.instances.length === before) {
    if (vi.getTimerCount() === 0 || Date.now() - start > 120_000) throw new Error('no reconnect within two minutes');
    vi.advanceTimersToNextTimer();
  }
  return Date.now() - start;
}

const urlsTried = () => FakeSocket.instances.map((s) => s.url);

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('choosing the server', () => {
  it.each([
    ['no preferred server', undefined, DEFAULT],
    ['a preferred server in the list', B, B],
    ['a preferred server not in the list', 'wss://gone.example.org', 'wss://gone.example.org'],
    // The user's own choice is used on any host; only learned servers are filtered.
    ['a preferred server on this machine', 'ws://127.0.0.1:9091', 'ws://127.0.0.1:9091'],
    ['a preferred server named localhost', 'ws://localhost:9090', 'ws://localhost:9090'],
    ['a preferred server on the local network', 'ws://192.168.1.20:9090', 'ws://192.168.1.20:9090'],
    ['a stored preferred value that is no server URL', 'https://pref.example.org', DEFAULT],
  ])('with %s the first connection goes to the right server', (_label, preferred, expected) => {
    const { client, log } = setup({ learned: [A, B], preferred });
    client.connect();
    expect(urlsTried()).toEqual([expected]);
    expect(log.texts('discovery')).toEqual([`connecting to ${expected}`]);
  });

  it('keeps a preferred server on the local network across restarts, and still drops learned ones there', () => {
    const LAN = 'ws://10.0.0.7:9090';
    const storage = new MemoryStorage();
    const log = new RecordingLog();
    new ServerList(DEFAULT, storage, log.discovery).setPreferred(LAN);
    // The next start reads the same storage afresh.
    const servers = new ServerList(DEFAULT, storage, log.discovery);
    servers.add([LAN, 'ws://192.168.0.2:9090', A]);
    expect(servers.read()).toEqual([DEFAULT, A]);
    const client = new DiscoveryClient(PEER_ID, 'Alice', {}, null, {
      servers,
      storage,
      log,
      WebSocket: FakeSocket,
      random: () => 0,
    });
    client.connect();
    expect(urlsTried()).toEqual([LAN]);
  });

  it('retries a preferred server outside the list once, then goes through the list', () => {
    const LOCAL = 'ws://127.0.0.1:9091';
    const { client, log } = setup({ learned: [A], preferred: LOCAL });
    client.connect();
    for (let i = 0; i < 3; i++) failAndMeasureDelay();
    expect(urlsTried()).toEqual([LOCAL, LOCAL, DEFAULT, A]);
    expect(log.texts('discovery').filter((t) => t.startsWith('will try'))).toEqual([
      `will try ${LOCAL} (attempt #1)`,
      `will try ${DEFAULT} (attempt #2)`,
      `will try ${A} (attempt #3)`,
    ]);
  });

  it('uses a requested server once, even when it is not in the list', () => {
    const { client } = setup({ learned: [A] });
    client.connectToServer('wss://elsewhere.example.org');
    FakeSocket.last().acceptOpen();
    FakeSocket.last().fireClose();
    vi.advanceTimersByTime(1000);
    expect(urlsTried()).toEqual(['wss://elsewhere.example.org', DEFAULT]);
  });
});

describe('registration', () => {
  it('sends register first and reports connected with the URL', () => {
    const { client, handlers, storage } = setup();
    client.connect();
    expect(handlers.onConnected).not.toHaveBeenCalled();
    FakeSocket.last().acceptOpen();
    expect(FakeSocket.last().sent).toEqual([
      JSON.stringify({
        type: 'register',
        peerId: PEER_ID,
        displayName: 'Alice',
        deviceId: '11111111-2222-4333-8444-555555555555',
      }),
    ]);
    expect(handlers.onConnected).toHaveBeenCalledWith(DEFAULT);
    expect(storage.getItem(STORAGE_KEYS.deviceId)).toBe('11111111-2222-4333-8444-555555555555');
  });

  it('keeps an existing device id', () => {
    const { client, storage } = setup();
    storage.setItem(STORAGE_KEYS.deviceId, 'kept-device');
    client.connect();
    FakeSocket.last().acceptOpen();
    expect(FakeSocket.last().sentMessages()[0]).toMatchObject({ deviceId: 'kept-device' });
  });

  it('carries a position learned before opening in register, and one learned after in geo-update', () => {
    const { client } = setup({ geo: { lat: 1, lng: 2 } });
    client.connect();
    client.updateGeo({ lat: 48.1, lng: 11.6 });
    FakeSocket.last().acceptOpen();
    client.updateGeo({ lat: 50, lng: 8 });
    client.updateGeo(null);
    expect(FakeSocket.last().sentMessages()).toEqual([
      expect.objectContaining({ type: 'register', geo: { lat: 48.1, lng: 11.6 } }),
      { type: 'geo-update', geo: { lat: 50, lng: 8 } },
    ]);
  });
});

describe('reconnecting', () => {
  it('backs off 1, 2, 4, 8, 16 s and then 30 s, plus jitter below 500 ms', () => {
    setup().client.connect();
    const delays = Array.from({ length: 8 }, failAndMeasureDelay);
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('adds the largest jitter as 499 ms', () => {
    setup({ random: () => 0.9999 }).client.connect();
    expect([failAndMeasureDelay(), failAndMeasureDelay()]).toEqual([1499, 2499]);
  });

  it('counts attempts, logs where it will go, and starts over after a successful open', () => {
    const { client, handlers, log } = setup({ learned: [A] });
    client.connect();
    failAndMeasureDelay();
    failAndMeasureDelay();
    expect(handlers.onReconnecting.mock.calls).toEqual([[1], [2]]);
    expect(log.texts('discovery').filter((t) => t.startsWith('will try'))).toEqual([
      `will try ${DEFAULT} (attempt #1)`,
      `will try ${A} (attempt #2)`,
    ]);
    FakeSocket.last().acceptOpen();
    expect(failAndMeasureDelay()).toBe(1000);
    expect(handlers.onReconnecting).toHaveBeenLastCalledWith(1);
  });

  it('retries the failed server once, then visits every server in turn', () => {
    const C = 'wss://c.example.org';
    setup({ learned: [A, B, C] }).client.connect();
    for (let i = 0; i < 8; i++) failAndMeasureDelay();
    expect(urlsTried()).toEqual([DEFAULT, DEFAULT, A, B, C, DEFAULT, A, B, C]);
  });

  it('leaves a dead preferred server for the others', () => {
    setup({ learned: [A, B], preferred: B }).client.connect();
    for (let i = 0; i < 4; i++) failAndMeasureDelay();
    expect(urlsTried()).toEqual([B, B, DEFAULT, A, B]);
  });

  it('comes back to the preferred server after a dropped session', () => {
    setup({ learned: [A, B], preferred: B }).client.connect();
    FakeSocket.last().acceptOpen();
    failAndMeasureDelay();
    expect(urlsTried()).toEqual([B, B]);
  });

  it('does not reconnect after disconnect, though the close event is still reported', () => {
    const { client, handlers } = setup();
    client.connect();
    const socket = FakeSocket.last();
    socket.acceptOpen();
    client.disconnect();
    expect(socket.closeCalled).toBe(true);
    socket.fireClose();
    vi.advanceTimersByTime(120_000);
    expect(handlers.onDisconnected).toHaveBeenCalledTimes(1);
    expect(handlers.onReconnecting).not.toHaveBeenCalled();
    expect(FakeSocket.instances).toHaveLength(1);
  });

  it('disconnect cancels a pending reconnect', () => {
    const { client } = setup();
    client.connect();
    FakeSocket.last().fireClose();
    client.disconnect();
    vi.advanceTimersByTime(120_000);
    expect(FakeSocket.instances).toHaveLength(1);
  });

  it('switching servers silences the old socket and keeps the attempt count', () => {
    const { client, handlers } = setup({ learned: [A] });
    client.connect();
    failAndMeasureDelay(); // attempt 1, now connecting again
    const old = FakeSocket.last();
    client.connectToServer(A);
    expect(old.closeCalled).toBe(true);
    old.fireClose(); // late close of the abandoned socket
    expect(handlers.onDisconnected).toHaveBeenCalledTimes(1);
    expect(FakeSocket.last().url).toBe(A);
    expect(failAndMeasureDelay()).toBe(2000);
  });
});

describe('heartbeat', () => {
  it('closes a socket after 40 s without ping and schedules a reconnect', () => {
    const { client, handlers, log } = setup();
    client.connect();
    const socket = FakeSocket.last();
    socket.acceptOpen();
    vi.advanceTimersByTime(39_999);
    expect(socket.closeCalled).toBe(false);
    vi.advanceTimersByTime(1);
    expect(socket.closeCalled).toBe(true);
    expect(log.texts('discovery')).toContain('heartbeat timeout, closing');
    socket.fireClose();
    expect(handlers.onReconnecting).toHaveBeenCalledWith(1);
  });

  it('stays open while pings arrive every 30 s, answering each with pong', () => {
    const { client } = setup();
    client.connect();
    const socket = FakeSocket.last();
    socket.acceptOpen();
    for (let i = 0; i < 10; i++) {
      vi.advanceTimersByTime(30_000);
      socket.receive({ type: 'ping' });
    }
    expect(socket.closeCalled).toBe(false);
    expect(socket.sentMessages().filter((m) => m.type === 'pong')).toHaveLength(10);
  });

  it('also gives up on a socket that never opens', () => {
    setup().client.connect();
    vi.advanceTimersByTime(40_000);
    expect(FakeSocket.last().closeCalled).toBe(true);
  });
});

describe('receiving', () => {
  function openClient(options: Setup = {}) {
    const ctx = setup(options);
    ctx.client.connect();
    FakeSocket.last().acceptOpen();
    return { ...ctx, socket: FakeSocket.last() };
  }

  it('hands valid messages to their handlers', () => {
    const { handlers, socket } = openClient();
    const peer = { peerId: 'cd'.repeat(32), fingerprint: 'cdcdcd', displayName: 'Bob' };
    const topology = { servers: [{ url: A, peerCount: 1, geo: null }], peers: [] };
    const ice = [{ urls: 'turn:t.example.org', username: 'u', credential: 'c' }];
    const offer = { type: 'offer', sdp: 'v=0' };
    socket.receive({ type: 'peer-list', peers: [peer] });
    socket.receive({ type: 'peer-joined', peer });
    socket.receive({ type: 'peer-left', peerId: peer.peerId });
    socket.receive({ type: 'signal', fromPeerId: peer.peerId, payload: offer });
    socket.receive({ type: 'ice-servers', servers: ice });
    socket.receive({ type: 'network-map', topology });
    expect(handlers.onPeerList).toHaveBeenCalledWith([peer]);
    expect(handlers.onPeerJoined).toHaveBeenCalledWith(peer);
    expect(handlers.onPeerLeft).toHaveBeenCalledWith(peer.peerId);
    expect(handlers.onSignal).toHaveBeenCalledWith(peer.peerId, offer);
    expect(handlers.onIceServers).toHaveBeenCalledWith(ice);
    expect(handlers.onNetworkMap).toHaveBeenCalledWith(topology);
  });

  it('refuses a 65 537-character text before parsing and keeps the connection', () => {
    const { handlers, log, socket } = openClient();
    const padded = (length: number) => {
      const message = (displayName: string) => ({
        type: 'peer-joined',
        peer: { peerId: 'cd'.repeat(32), fingerprint: 'cdcdcd', displayName },
      });
      const base = JSON.stringify(message(''));
      return JSON.stringify(message('x'.repeat(length - base.length)));
    };
    const oversized = padded(65_538).slice(0, -1); // also not JSON: must not reach the parser
    expect(oversized).toHaveLength(65_537);
    socket.receive(oversized);
    socket.receive(padded(65_536));
    expect(log.texts('discovery')).toEqual([`connecting to ${DEFAULT}`, 'rejected oversized signaling message']);
    expect(handlers.onPeerJoined).toHaveBeenCalledTimes(1);
    expect(socket.closeCalled).toBe(false);
  });

  it('logs unparsable text and invalid payloads, and keeps the previous peer list', () => {
    const { handlers, log, socket } = openClient();
    socket.receive('{not json');
    socket.receive({ type: 'peer-list', peers: [{ peerId: 'a', displayName: 'A' }] });
    expect(handlers.onPeerList).not.toHaveBeenCalled();
    const texts = log.texts('discovery');
    expect(texts.some((t) => t.startsWith('failed to parse server message: SyntaxError'))).toBe(true);
    expect(texts).toContain('invalid peer-list entries');
  });

  it('logs a server error unchanged at error level', () => {
    const { log, socket } = openClient();
    socket.receive({ type: 'error', message: 'registration refused' });
    expect(log.lines.at(-1)).toEqual({ category: 'discovery', level: 'error', text: 'registration refused' });
  });
});

describe('challenge', () => {
  async function challengeWith(nonce: unknown, sign = vi.fn(async (n: string) => `SIG(${n.length})`.padEnd(128, 'F'))) {
    const ctx = setup({ signChallenge: sign });
    ctx.client.connect();
    const socket = FakeSocket.last();
    socket.acceptOpen();
    socket.receive({ type: 'challenge', nonce });
    await vi.runAllTimersAsync().catch(() => undefined);
    await Promise.resolve();
    const responses = socket.sentMessages().filter((m) => m.type === 'challenge-response');
    return { ...ctx, sign, responses };
  }

  it('answers with the lower-case signature of the nonce', async () => {
    const sign = vi.fn(async () => 'AB'.repeat(64));
    const { responses, handlers } = await challengeWith(NONCE_48, sign);
    expect(sign).toHaveBeenCalledWith(NONCE_48);
    expect(handlers.onChallenge).toHaveBeenCalledWith(NONCE_48);
    expect(responses).toEqual([{ type: 'challenge-response', signature: 'ab'.repeat(64) }]);
  });

  it.each([
    ['not hex', 'zz'.repeat(48)],
    ['odd length', 'abc'],
    ['32 bytes, the size of a signed key', 'ab'.repeat(32)],
    // What the identity key signs to prove a device: a server must never obtain it through the login.
    ['a device proof', Buffer.from(`${DEVICE_PROOF_LABEL}\n${'AB:'.repeat(31)}AB\n${'CD:'.repeat(31)}CD`).toString('hex')],
    ['the device-proof label followed by random bytes', Buffer.from(DEVICE_PROOF_LABEL).toString('hex') + '5a'.repeat(24)],
  ])('sends nothing for a nonce that is %s', async (_label, nonce) => {
    const { responses, sign, log } = await challengeWith(nonce);
    expect(sign).not.toHaveBeenCalled();
    expect(responses).toEqual([]);
    expect(log.texts('auth')[0]).toMatch(/^failed to sign challenge: /);
  });

  it('logs a signing failure under auth and sends nothing', async () => {
    const { responses, log } = await challengeWith(NONCE_48, vi.fn(async () => {
      throw new Error('No identity loaded');
    }));
    expect(responses).toEqual([]);
    expect(log.texts('auth')).toEqual(['failed to sign challenge: Error: No identity loaded']);
  });

  it('refuses a challenge without a string nonce', async () => {
    const { handlers, log, sign } = await challengeWith(7);
    expect(handlers.onChallenge).not.toHaveBeenCalled();
    expect(sign).not.toHaveBeenCalled();
    expect(log.texts('discovery')).toContain('invalid challenge payload');
  });
});

describe('sending', () => {
  it('drops a signal over 65 536 characters with a log line', () => {
    const { client, log } = setup();
    client.connect();
    const socket = FakeSocket.last();
    socket.acceptOpen();
    client.sendSignal('cd'.repeat(32), { type: 'offer', sdp: 'x'.repeat(65_536) });
    expect(socket.sent).toHaveLength(1); // register only
    expect(log.texts('discovery')).toContain('outgoing signaling message too large, dropping');
  });

  it('writes a signal as type, targetPeerId, payload', () => {
    const { client } = setup();
    client.connect();
    const socket = FakeSocket.last();
    socket.acceptOpen();
    client.sendSignal('cd'.repeat(32), { type: 'answer', sdp: 'v=0' });
    expect(socket.sent[1]).toBe(
      `{"type":"signal","targetPeerId":"${'cd'.repeat(32)}","payload":{"type":"answer","sdp":"v=0"}}`,
    );
  });

  it('drops messages silently while the socket is not open', () => {
    const { client, log } = setup();
    client.sendSignal('cd'.repeat(32), { type: 'answer', sdp: '' });
    client.connect();
    client.sendSignal('cd'.repeat(32), { type: 'answer', sdp: '' });
    expect(FakeSocket.last().sent).toEqual([]);
    expect(log.texts('discovery')).toEqual([`connecting to ${DEFAULT}`]);
  });
});

describe('a new display name', () => {
  const BOB = { peerId: 'cd'.repeat(32), fingerprint: 'cdcdcd', displayName: 'Bob' };
  const OFFER = { type: 'offer', sdp: 'v=0' } as const;

  /** A client whose first socket is open and listed, like one in use. */
  function listedClient() {
    const ctx = setup({ learned: [A], preferred: A });
    ctx.client.connect();
    const first = FakeSocket.last();
    first.acceptOpen();
    first.receive({ type: 'peer-list', peers: [BOB] });
    return { ...ctx, first };
  }
  const registers = (socket: FakeSocket) => socket.sentMessages().filter((m) => m.type === 'register');
  const kinds = (socket: FakeSocket) => socket.sentMessages().map((m) => m.type);

  it('registers again on a new socket to the same server; the old one carries traffic until the server takes it', () => {
    const { client, handlers, first } = listedClient();
    client.updateDisplayName('Alicia');
    expect(urlsTried()).toEqual([A, A]);
    const second = FakeSocket.last();
    // Before the new socket is taken, signals and pongs still go where the server listens.
    client.sendSignal(BOB.peerId, OFFER);
    second.acceptOpen();
    expect(registers(second)).toEqual([expect.objectContaining({ displayName: 'Alicia', peerId: PEER_ID })]);
    client.sendSignal(BOB.peerId, OFFER);
    first.receive({ type: 'ping' });
    first.receive({ type: 'signal', fromPeerId: BOB.peerId, payload: OFFER });
    expect(kinds(first)).toEqual(['register', 'signal', 'signal', 'pong']);
    expect(handlers.onSignal).toHaveBeenCalledWith(BOB.peerId, OFFER);
    expect(first.closeCalled).toBe(false);

    second.receive({ type: 'peer-list', peers: [BOB] });
    expect(first.closeCalled).toBe(true);
    first.fireClose();
    client.sendSignal(BOB.peerId, OFFER);
    expect(kinds(second)).toEqual(['register', 'signal']);
    // Nobody was told of a disconnection, and nothing reconnects.
    vi.advanceTimersByTime(60_000);
    expect(handlers.onDisconnected).not.toHaveBeenCalled();
    expect(handlers.onReconnecting).not.toHaveBeenCalled();
    expect(FakeSocket.instances).toHaveLength(2);
  });

  it('lets the server close the old socket first, as ours does when the new registration replaces it', () => {
    const { client, handlers, first } = listedClient();
    client.updateDisplayName('Alicia');
    const second = FakeSocket.last();
    second.acceptOpen();
    first.receive({ type: 'error', message: 'replaced by a newer connection of the same device' });
    first.fireClose();
    second.receive({ type: 'peer-list', peers: [BOB] });
    expect(handlers.onDisconnected).not.toHaveBeenCalled();
    expect(FakeSocket.instances).toHaveLength(2);
    expect(client.isOpen).toBe(true);
  });

  it('carries a name given while connecting in the registration, with no second socket', () => {
    const { client } = setup();
    client.connect();
    client.updateDisplayName('Alicia');
    FakeSocket.last().acceptOpen();
    expect(FakeSocket.instances).toHaveLength(1);
    expect(registers(FakeSocket.last())).toEqual([expect.objectContaining({ displayName: 'Alicia' })]);
  });

  it('does nothing for the name already registered', () => {
    const { client } = listedClient();
    client.updateDisplayName('Alice');
    expect(FakeSocket.instances).toHaveLength(1);
  });

  it('registers once more, with the newest name only, when the name changes after the new socket registered', () => {
    const { client } = listedClient();
    client.updateDisplayName('Alicia');
    const second = FakeSocket.last();
    client.updateDisplayName('Ali'); // before it opens: rides in its registration
    second.acceptOpen();
    client.updateDisplayName('Alin');
    client.updateDisplayName('Alina');
    expect(FakeSocket.instances).toHaveLength(2);
    second.receive({ type: 'peer-list', peers: [] });
    expect(FakeSocket.instances).toHaveLength(3);
    const third = FakeSocket.last();
    third.acceptOpen();
    third.receive({ type: 'peer-list', peers: [] });
    expect(registers(second)).toEqual([expect.objectContaining({ displayName: 'Ali' })]);
    expect(registers(third)).toEqual([expect.objectContaining({ displayName: 'Alina' })]);
    expect(second.closeCalled).toBe(true);
    expect(FakeSocket.instances).toHaveLength(3);
  });

  it('gives up the old socket after a while when the server never lists the new one', () => {
    const { client, first } = listedClient();
    client.updateDisplayName('Alicia');
    FakeSocket.last().acceptOpen();
    vi.advanceTimersByTime(9_999);
    expect(first.closeCalled).toBe(false);
    vi.advanceTimersByTime(1);
    expect(first.closeCalled).toBe(true);
  });

  it('falls back to an ordinary reconnect, with the new name, when the new socket fails', () => {
    const { client, handlers, first } = listedClient();
    client.updateDisplayName('Alicia');
    const second = FakeSocket.last();
    second.fireClose();
    expect(first.closeCalled).toBe(true);
    first.fireClose(); // detached: no second report
    expect(handlers.onDisconnected).toHaveBeenCalledTimes(1);
    expect(failAndMeasureDelayAfterClose()).toBe(1000);
    FakeSocket.last().acceptOpen();
    expect(registers(FakeSocket.last())).toEqual([expect.objectContaining({ displayName: 'Alicia' })]);
  });
});

/** Jumps to the reconnect that a close already scheduled and returns its delay. */
function failAndMeasureDelayAfterClose(): number {
  const before = FakeSocket.instances.length;
  const start = Date.now();
  while (FakeSocket.instances.length === before) {
    if (vi.getTimerCount() === 0) throw new Error('no reconnect scheduled');
    vi.advanceTimersToNextTimer();
  }
  return Date.now() - start;
}

describe('watch lists', () => {
  const CONTACT = 'cd'.repeat(32);
  const watches = (socket: FakeSocket) => socket.sentMessages().filter((m) => m.type === 'watch');

  it('sends the list only to a server that offers it, on the socket it came from', () => {
    const { client } = setup();
    client.setWatchList([CONTACT]);
    client.connect();
    const first = FakeSocket.last();
    first.acceptOpen();
    first.receive({ type: 'challenge', nonce: NONCE_48 });
    expect(watches(first)).toEqual([]);
    first.receive({ type: 'features', watch: true });
    expect(watches(first)).toEqual([{ type: 'watch', peers: [PEER_ID, CONTACT] }]);

    // A reconnect starts over: the next server has to offer it too.
    first.fireClose();
    vi.advanceTimersToNextTimer();
    const second = FakeSocket.last();
    second.acceptOpen();
    second.receive({ type: 'features', watch: false });
    expect(watches(second)).toEqual([]);
    second.receive({ type: 'features', watch: true });
    expect(watches(second)).toHaveLength(1);
  });
});

