// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../services/logger';
import { FakeRtcNetwork, FakeTrack, makeFingerprint, settle, type FakePeerConnection } from '../testing/fakeRtc';
import { fakeNative, InProcessDiscovery, testIdentity, type FakeNative, type TestIdentity } from '../testing/sessionPair';
import type { Timers } from '../net/deps';
import { LINK_DOWN_AFTER_MS } from '../net/peer/peerLink';
import { ManualTimers } from '../testing/manualTimers';
import { ClientSession, type SessionModule } from './clientSession';
import { LINK_OPEN_PHASES, STARTUP_PHASES, type LinkOpenPhase, type StartupPhase } from './sessionModule';

const SERVER = 'wss://discovery.example';

/** Every console line of the test, as the logger wrote it. */
let lines: string[] = [];
const logged = (text: string) => lines.filter((line) => line.includes(text));

interface Client {
  session: ClientSession;
  native: FakeNative;
  identity: TestIdentity;
  closes: string[];
  activity: EventTarget;
}

describe('client sessions linked in-process', () => {
  let discovery: InProcessDiscovery;
  let rtc: FakeRtcNetwork;
  let clients: Client[];

  beforeEach(() => {
    resetLogThreshold();
    lines = [];
    for (const level of ['log', 'debug', 'warn', 'error'] as const) {
      vi.spyOn(console, level).mockImplementation((...values: unknown[]) => {
        lines.push(values.map(String).join(' '));
      });
    }
    discovery = new InProcessDiscovery();
    rtc = new FakeRtcNetwork();
    clients = [];
  });
  afterEach(() => {
    for (const client of clients) client.session.end();
    vi.restoreAllMocks();
  });

  async function startClient(
    name: string,
    identity: TestIdentity = testIdentity(),
    {
      storage = new Map<string, string>(),
      modules = [] as SessionModule[],
      pins = {} as Record<string, string>,
      blocked = new Set<string>() as ReadonlySet<string>,
      timers = undefined as Timers | undefined,
    } = {},
  ): Promise<Client> {
    const native = fakeNative(identity, name);
    for (const [peerId, key] of Object.entries(pins)) native.knownKeys.set(peerId, { x25519Public: key, displayName: null });
    const closes: string[] = [];
    const activity = new EventTarget();
    const session = new ClientSession({
      call: native.call,
      storage: {
        getItem: (k) => storage.get(k) ?? null,
        setItem: (k, v) => void storage.set(k, v),
        removeItem: (k) => void storage.delete(k),
      },
      defaultServerUrl: SERVER,
      cachedPosition: () => null,
      locate: async () => null,
      countConnection: () => {},
      discovery: { WebSocket: discovery.socketClass(), random: () => 0 },
      createPeerConnection: rtc.factory({ fingerprint: makeFingerprint() }),
      presence: { target: activity },
      modules: [{ linkClose: (peerId, reason) => closes.push(`${peerId.slice(0, 4)}:${reason ?? ''}`) }, ...modules],
      isBlockedPeer: (peerId) => blocked.has(peerId),
      timers,
    });
    const client = { session, native, identity, closes, activity };
    clients.push(client);
    await session.start();
    return client;
  }

  // Polls against a deadline, not a count: the reachability log waits 500 ms of
  // real time, which a count of short polls undercuts on a fast machine.
  async function until(what: string, condition: () => boolean): Promise<void> {
    const deadline = Date.now() + 5_000;
    while (Date.now() < deadline) {
      if (condition()) return;
      await new Promise((resolve) => setTimeout(resolve, 2));
      await settle(2);
    }
    throw new Error(`timed out waiting for ${what}\n${lines.join('\n')}`);
  }

  const linked = (a: Client, b: Client) => a.session.state.connectedPeerIds.has(b.identity.peerId);

  async function linkedPair() {
    const alice = await startClient('alice');
    const bob = await startClient('bob');
    await until('both linked', () => linked(alice, bob) && linked(bob, alice));
    await until('keys exchanged', () => !!alice.session.getPeerX25519Key(bob.identity.peerId) && !!bob.session.getPeerX25519Key(alice.identity.peerId));
    return { alice, bob };
  }

  it('link: only the higher id offers; keys are verified and pinned; both show each other online', async () => {
    const { alice, bob } = await linkedPair();
    const [high, low] = alice.identity.peerId > bob.identity.peerId ? [alice, bob] : [bob, alice];
    const offersFrom = (c: Client) => discovery.relayed.filter((r) => r.from === c.identity.peerId && r.payloadType === 'offer');
    expect(offersFrom(high).length).toBe(1);
    expect(offersFrom(low)).toEqual([]);

    expect(alice.session.getPeerX25519Key(bob.identity.peerId)).toBe(bob.identity.x25519);
    expect(bob.session.getPeerX25519Key(alice.identity.peerId)).toBe(alice.identity.x25519);
    expect(alice.native.knownKeys.get(bob.identity.peerId)).toEqual({ x25519Public: bob.identity.x25519, displayName: 'bob' });
    expect(alice.session.state.peerKeyVersion).toBeGreaterThan(0);

    await until('presence announced', () => alice.session.presenceTracker.announcedStatus(bob.identity.peerId) === 'online');
    expect(alice.session.getPeerPresence(bob.identity.peerId)).toBe('online');
    expect(bob.session.getPeerPresence(alice.identity.peerId)).toBe('online');
    expect(logged('device proof')).toEqual([]);
  });

  /** The envelope types one side sent on its link to the other, in order. */
  function sentTypes(from: Client, to: Client): string[] {
    const pc = from.session.connections?.get(to.identity.peerId)?.pc as FakePeerConnection | undefined;
    return (pc?.channel()?.sent ?? []).map((text) => (JSON.parse(text) as { type: string }).type);
  }

  describe('a new link', () => {
    it('carries our signed key first: a peer may drop what comes before it', async () => {
      const { alice, bob } = await linkedPair();
      await until('presence announced both ways', () =>
        [alice, bob].every((c) => c.session.presenceTracker.announcedStatus((c === alice ? bob : alice).identity.peerId) === 'online'),
      );
      expect(sentTypes(alice, bob)).toEqual(['key-exchange', 'known-servers', 'presence']);
      expect(sentTypes(bob, alice)).toEqual(['key-exchange', 'known-servers', 'presence']);
    });

    it('runs the modules’ link-open phases in their order, each after our key went out', async () => {
      const seen: Array<[LinkOpenPhase, boolean]> = [];
      let alice: Client | null = null;
      let bob: Client | null = null;
      const recorder: SessionModule = {
        linkOpen: Object.fromEntries(
          LINK_OPEN_PHASES.map((phase) => [phase, () => void seen.push([phase, sentTypes(alice!, bob!).includes('key-exchange')])]),
        ),
      };
      alice = await startClient('alice', testIdentity(), { modules: [recorder] });
      bob = await startClient('bob');
      await until('every phase ran', () => seen.length === LINK_OPEN_PHASES.length);
      expect(seen).toEqual(LINK_OPEN_PHASES.map((phase) => [phase, true]));
    });

    it('hands a remote media track to the modules with the peer it came from', async () => {
      const tracks: Array<[string, string]> = [];
      const bobIdentity = testIdentity();
      const alice = await startClient('alice');
      const bob = await startClient('bob', bobIdentity, { modules: [{ onTrack: (peerId, event) => void tracks.push([peerId, event.track.kind]) }] });
      await until('linked', () => linked(alice, bob) && linked(bob, alice));
      const link = alice.session.connections!.get(bobIdentity.peerId)!;
      link.addTrack(new FakeTrack('audio'));
      await link.renegotiate();
      await until('the track arrived', () => tracks.length > 0);
      expect(tracks).toEqual([[alice.identity.peerId, 'audio']]);
    });
  });

  it('a link whose ICE is lost for 5 s shows not linked; when ICE is back it is linked again and the queue is flushed', async () => {
    const timers = new ManualTimers();
    const flushes: string[] = [];
    const flushRecorder = (name: string): SessionModule => ({ linkOpen: { flushQueued: (peerId) => void flushes.push(`${name}>${peerId.slice(0, 4)}`) } });
    const alice = await startClient('alice', testIdentity(), { timers, modules: [flushRecorder('alice')] });
    const bob = await startClient('bob', testIdentity(), { timers, modules: [flushRecorder('bob')] });
    await until('both linked', () => linked(alice, bob) && linked(bob, alice));
    await until('the queues flushed on open', () => flushes.length === 2);

    rtc.setReachable(false);
    await settle();
    timers.advance(LINK_DOWN_AFTER_MS - 1);
    expect(linked(alice, bob)).toBe(true);
    timers.advance(1);
    await until('both show the other not linked', () => !linked(alice, bob) && !linked(bob, alice));
    expect(alice.closes).toEqual([]);

    rtc.setReachable(true);
    await until('linked again', () => linked(alice, bob) && linked(bob, alice));
    await until('the queues flushed again', () => flushes.length === 4);
    expect(flushes.sort()).toEqual(
      [`alice>${bob.identity.peerId.slice(0, 4)}`, `alice>${bob.identity.peerId.slice(0, 4)}`, `bob>${alice.identity.peerId.slice(0, 4)}`, `bob>${alice.identity.peerId.slice(0, 4)}`].sort(),
    );
    expect(alice.closes).toEqual([]);
    expect(bob.closes).toEqual([]);
  });

  it('runs the start-up phases in order, the identity read between the loads before it and after it', async () => {
    const identity = testIdentity();
    const native = fakeNative(identity, 'alice');
    const events: string[] = [];
    const recorder: SessionModule = {
      startup: Object.fromEntries(STARTUP_PHASES.map((phase) => [phase, () => void events.push(phase)])) as Record<StartupPhase, () => void>,
    };
    const session = new ClientSession({
      call: (name, ...args) => {
        events.push(name);
        return native.call(name, ...args);
      },
      storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
      defaultServerUrl: SERVER,
      cachedPosition: () => null,
      locate: async () => null,
      discovery: { WebSocket: discovery.socketClass(), random: () => 0 },
      createPeerConnection: rtc.factory({ fingerprint: makeFingerprint() }),
      presence: { target: new EventTarget() },
      modules: [recorder],
    });
    clients.push({ session, native, identity, closes: [], activity: new EventTarget() });
    await session.start();
    expect(events).toEqual([
      'loadGroups',
      'loadHistory',
      'loadContacts',
      'loadWatermarks',
      'get_identity_info',
      'get_x25519_public_key',
      'loadLocalKey',
      'db_get_all_known_keys',
      'loadPinnedKeys',
      'db_get_site_id',
      'loadSiteId',
      'finishLoads',
    ]);
  });

  it('announces a change of the local status to linked peers', async () => {
    const { alice, bob } = await linkedPair();
    await until('presence announced', () => bob.session.presenceTracker.announcedStatus(alice.identity.peerId) === 'online');
    alice.session.presenceTracker.advanceIdleClock(330_000);
    await until('away', () => bob.session.getPeerPresence(alice.identity.peerId) === 'away');
    alice.activity.dispatchEvent(new Event('mousemove'));
    await until('online again', () => bob.session.getPeerPresence(alice.identity.peerId) === 'online');
  });

  it('a peer that leaves closes its link once with the close steps, and shows offline', async () => {
    const { alice, bob } = await linkedPair();
    await until('presence announced', () => alice.session.presenceTracker.announcedStatus(bob.identity.peerId) === 'online');
    bob.session.end();
    await until('closed', () => !linked(alice, bob));
    await until('close steps', () => alice.closes.length > 0);
    await settle();
    expect(alice.closes).toEqual([`${bob.identity.peerId.slice(0, 4)}:`]);
    expect(alice.session.getPeerPresence(bob.identity.peerId)).toBe('offline');
    expect(alice.session.presenceTracker.announcedStatus(bob.identity.peerId)).toBeUndefined();
    await until('bob no longer listed', () => alice.session.state.peers.length === 0);
    expect(alice.session.state.departedPeers.map((p) => p.peerId)).toEqual([bob.identity.peerId]);
    expect(bob.closes).toEqual([`${alice.identity.peerId.slice(0, 4)}:`]);
  });

  it('switchNode closes every link with its close steps and hops until connected', async () => {
    const { alice, bob } = await linkedPair();
    alice.session.switchNode('wss://other.example');
    expect(alice.session.state.hopping).toBe(true);
    expect(alice.session.state.connectedPeerIds.size).toBe(0);
    expect(alice.closes).toEqual([`${bob.identity.peerId.slice(0, 4)}:`]);
    await until('connected again', () => alice.session.state.connected && !alice.session.state.hopping);
    expect(alice.session.state.connectedServerUrl).toBe('wss://other.example');
  });

  it.each([
    ['a stranger', false],
    ['an accepted contact', true],
  ])('known servers from %s: merged %s', async (_, contact) => {
    const bobIdentity = testIdentity();
    const bobStorage = new Map([['quorvane:known-servers', JSON.stringify([SERVER, 'wss://bob-only.example'])]]);
    const alice = await startClient('alice', testIdentity(), {
      modules: [{ acceptedContacts: () => (contact ? [bobIdentity.peerId] : []) }],
    });
    const bob = await startClient('bob', bobIdentity, { storage: bobStorage });
    await until('linked', () => linked(alice, bob) && linked(bob, alice));
    if (contact) await until('merged', () => alice.session.knownServers.includes('wss://bob-only.example'));
    else {
      await until('known-servers dispatched', () => logged('known servers from').length > 0);
      expect(alice.session.knownServers).not.toContain('wss://bob-only.example');
    }
  });

  it('a blocked peer: what its link carries is dropped and the link closed, one line per link; its offers are ignored; unblocked, it links again', async () => {
    const blocked = new Set<string>();
    const seen: string[] = [];
    const counting: SessionModule = { handlers: { typing: (_ctx, peerId) => void seen.push(peerId) } };
    const alice = await startClient('alice', testIdentity(), { blocked, modules: [counting] });
    const bob = await startClient('bob');
    const bobId = bob.identity.peerId;
    await until('linked', () => linked(alice, bob) && linked(bob, alice));
    const typing = (isTyping: boolean) => bob.session.connections!.send(alice.identity.peerId, JSON.stringify({ type: 'typing', v: 1, isTyping }));
    typing(true);
    await until('bob\'s typing', () => seen.includes(bobId));

    blocked.add(bobId);
    const before = seen.length;
    typing(false);
    typing(true);
    await until('the link closed', () => !linked(alice, bob) && !linked(bob, alice));
    expect(seen.length).toBe(before);
    expect(logged('the peer is blocked; closing its link')).toEqual([
      `[webrtc] envelopes from ${bobId.slice(0, 8)}... ignored — the peer is blocked; closing its link`,
    ]);

    // Listed again, bob is neither offered to nor answered: no link, one line for its offer at the most.
    const [high, low] = alice.identity.peerId > bobId ? [alice, bob] : [bob, alice];
    high.session.connections!.connect(low.identity.peerId);
    await settle(5);
    expect(linked(alice, bob)).toBe(false);
    expect(logged('ignored — the peer is blocked').length).toBeLessThanOrEqual(1);

    blocked.delete(bobId);
    high.session.connections!.connect(low.identity.peerId);
    await until('linked again', () => linked(alice, bob) && linked(bob, alice));
  });

  it('logs accepted contacts the server does not list, once connected, and changes nothing', async () => {
    const absent = testIdentity().peerId;
    const present = testIdentity();
    await startClient('bob', present);
    const alice = await startClient('alice', testIdentity(), { modules: [{ acceptedContacts: () => [absent, present.peerId] }] });
    await until('the reachability log', () => logged('contacts not yet reachable via discovery').length > 0);
    expect(logged('not in topology, waiting for discovery')).toEqual([`[webrtc] contact ${absent.slice(0, 8)}... not in topology, waiting for discovery`]);
    expect(logged('contacts not yet reachable via discovery')).toEqual(['[webrtc] 1 contacts not yet reachable via discovery']);
    expect(alice.session.state.peers.map((p) => p.peerId)).toEqual([present.peerId]);
  });

  describe('our own second device', () => {
    it('two devices of one identity link, prove each other and then share their servers', async () => {
      const me = testIdentity();
      const laptopStorage = new Map([['quorvane:known-servers', JSON.stringify([SERVER, 'wss://laptop-only.example'])]]);
      const flushed: string[] = [];
      const desktop = await startClient('me', me, { modules: [{ linkOpen: { flushQueued: (p) => void flushed.push(p) } }] });
      const laptop = await startClient('me', me, { storage: laptopStorage });
      await until('both proven', () => logged('device proof verified for').length === 2);
      await until('flushed after the proof', () => flushed.length === 1);
      expect(flushed).toEqual([me.peerId]);
      await until('servers shared', () => desktop.session.knownServers.includes('wss://laptop-only.example'));
      // Both offered: equal ids both offer, and the glare rule settles on one link.
      expect(discovery.relayed.filter((r) => r.payloadType === 'offer').length).toBeGreaterThanOrEqual(2);
      expect(logged('device proof missing from')).toEqual([]);
      expect(laptop.session.state.connectedPeerIds.has(me.peerId)).toBe(true);
    });

    it('a device registered under our id without our key is never one of ours', async () => {
      const me = testIdentity();
      const impostor = { ...testIdentity(), peerId: me.peerId };
      const impostorStorage = new Map([['quorvane:known-servers', JSON.stringify([SERVER, 'wss://evil.example'])]]);
      const flushed: string[] = [];
      const desktop = await startClient('me', me, { modules: [{ linkOpen: { flushQueued: (p) => void flushed.push(p) } }] });
      await startClient('me', impostor, { storage: impostorStorage });
      await until('proof refused', () => logged('device proof failed for').length >= 1);
      await until('later envelopes dropped', () => logged('device proof missing from').length >= 1);
      await settle();
      expect(desktop.session.knownServers).not.toContain('wss://evil.example');
      expect(flushed).toEqual([]);
      expect(desktop.session.presenceTracker.announcedStatus(me.peerId)).toBeUndefined();
      // Senders see no link to our own id: nothing is flushed or answered on it.
      expect(desktop.session.sendContext().connMgr.isLinked(me.peerId)).toBe(false);
      expect(desktop.session.sendContext().connMgr.send(me.peerId, '{"type":"typing","isTyping":true}')).toBe(false);
      expect(logged('device proof failed for')[0]).toMatch(/device proof failed for [0-9a-f]{8}\.\.\. — invalid signature/);
    });
  });

  describe('a changed key', () => {
    it('is disputed: no key for sealing until acknowledged, which pins it', async () => {
      const bobIdentity = testIdentity();
      const oldKey = 'ee'.repeat(32);
      const alice = await startClient('alice', testIdentity(), { pins: { [bobIdentity.peerId]: oldKey } });
      expect(alice.session.getPeerX25519Key(bobIdentity.peerId)).toBe(oldKey);
      const bob = await startClient('bob', bobIdentity);
      await until('linked', () => linked(alice, bob) && linked(bob, alice));
      await until('disputed', () => alice.session.peerKeyState(bobIdentity.peerId).state === 'disputed');
      expect(alice.session.getPeerX25519Key(bobIdentity.peerId)).toBeUndefined();
      expect(alice.native.knownKeys.get(bobIdentity.peerId)?.x25519Public).toBe(oldKey);
      expect(logged('KEY CHANGED for')).toHaveLength(1);

      const waiting = alice.session.peerKeys.whenUsable(bobIdentity.peerId);
      expect(await alice.session.acknowledgeKey(bobIdentity.peerId)).toBe(true);
      expect(await waiting).toBe(bobIdentity.x25519);
      expect(alice.native.knownKeys.get(bobIdentity.peerId)?.x25519Public).toBe(bobIdentity.x25519);
    });
  });

  it('ending the session closes its links with their steps and stops presence', async () => {
    const { alice, bob } = await linkedPair();
    alice.session.end();
    expect(alice.closes).toEqual([`${bob.identity.peerId.slice(0, 4)}:`]);
    await until('bob sees the close', () => !linked(bob, alice));
    const before = lines.length;
    alice.session.presenceTracker.advanceIdleClock(330_000);
    alice.activity.dispatchEvent(new Event('mousemove'));
    await settle();
    expect(lines.slice(before).filter((l) => l.includes('send'))).toEqual([]);
  });
});
