// @vitest-environment node
// The calls module inside two real client sessions linked in-process: every
// way the session closes a link ends the call with that peer, with no
// call-end, and lets go of camera and microphone.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientSession } from '../messaging/clientSession';
import { wire } from '../messaging/envelope';
import { resetLogThreshold } from '../services/logger';
import { ManualTimers, RecordingLogger } from '../testing/manualTimers';
import { FakeRtcNetwork, makeFingerprint, settle, type FakePeerConnection } from '../testing/fakeRtc';
import { fakeNative, InProcessDiscovery, testIdentity, type TestIdentity } from '../testing/sessionPair';
import { createCalls, type Calls } from '.';
import { FakeMedia } from './testing/fakeMedia';

const SERVER = 'wss://discovery.example';

interface Client {
  session: ClientSession;
  identity: TestIdentity;
  calls: Calls;
  media: FakeMedia;
  sentTypes(): string[];
}

describe('calls in linked sessions', () => {
  let discovery: InProcessDiscovery;
  let rtc: FakeRtcNetwork;
  let clients: Client[];

  beforeEach(() => {
    resetLogThreshold();
    for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
    discovery = new InProcessDiscovery();
    rtc = new FakeRtcNetwork();
    clients = [];
  });
  afterEach(() => {
    for (const client of clients) client.session.end();
    vi.restoreAllMocks();
  });

  async function startClient(name: string, identity = testIdentity()): Promise<Client> {
    const native = fakeNative(identity, name);
    const storage = new Map<string, string>();
    const keyValues = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v), removeItem: (k: string) => void storage.delete(k) };
    const media = new FakeMedia();
    const session = new ClientSession({
      call: native.call,
      storage: keyValues,
      defaultServerUrl: SERVER,
      cachedPosition: () => null,
      locate: async () => null,
      countConnection: () => {},
      discovery: { WebSocket: discovery.socketClass(), random: () => 0 },
      createPeerConnection: rtc.factory({ fingerprint: makeFingerprint() }),
      presence: { target: new EventTarget() },
    });
    const sent: string[] = [];
    const calls = createCalls({
      links: {
        send: (peerId, text) => {
          sent.push((JSON.parse(text) as { type: string }).type);
          return session.senders.send(peerId, text);
        },
        isLinked: (peerId) => session.senders.isLinked(peerId),
      },
      mediaLink: (peerId) => session.connections?.get(peerId),
      isBot: () => false,
      iceServers: () => session.iceServers,
      createPeerConnection: rtc.createPeerConnection,
      media,
      storage: keyValues,
      timers: new ManualTimers(),
      now: Date.now,
      log: new RecordingLogger(),
      wire,
    });
    session.use(calls.sessionModule);
    const sentTypes = () => [...sent];
    const client = { session, identity, calls, media, sentTypes };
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

  const linked = (a: Client, b: Client) => a.session.state.connectedPeerIds.has(b.identity.peerId);

  /** Alice and Bob linked, in an active video call. */
  async function inCall() {
    const alice = await startClient('alice');
    const bob = await startClient('bob');
    await until('linked', () => linked(alice, bob) && linked(bob, alice));
    await alice.calls.controller.startCall(bob.identity.peerId, 'video');
    await until('ringing', () => bob.calls.controller.activeCall?.state === 'ringing');
    await bob.calls.controller.answerCall();
    await until('active', () => alice.calls.controller.activeCall?.state === 'active');
    return { alice, bob };
  }

  const callEnded = (client: Client) => client.calls.controller.activeCall === null && client.media.live().length === 0;
  const sentCallEnd = (client: Client) => client.sentTypes().includes('call-end');

  it('the call control goes out on the link (what the checks below watch)', async () => {
    const { alice, bob } = await inCall();
    expect(alice.sentTypes()).toEqual(['call-offer']);
    expect(bob.sentTypes()).toEqual(['call-answer']);
    alice.calls.controller.endCall();
    expect(alice.sentTypes()).toEqual(['call-offer', 'call-end']);
    await until('bob\'s call ended', () => callEnded(bob));
  });

  it('the server saying the peer left ends the call (its link is closed for it)', async () => {
    const { alice, bob } = await inCall();
    const atAlice = discovery.clients.find((c) => c.peerId === alice.identity.peerId)!;
    atAlice.socket.deliver({ type: 'peer-left', peerId: bob.identity.peerId });
    await until('alice\'s call ended', () => callEnded(alice));
    await until('bob\'s call ended with the closed link', () => callEnded(bob));
    expect(sentCallEnd(alice) || sentCallEnd(bob)).toBe(false);
  });

  it('moving to another server (every link closes) ends the call on both sides', async () => {
    const { alice, bob } = await inCall();
    alice.session.switchNode('wss://other.example');
    await until('both calls ended', () => callEnded(alice) && callEnded(bob));
    expect(sentCallEnd(alice) || sentCallEnd(bob)).toBe(false);
  });

  it('a dead link replaced by a new one ends the call', async () => {
    const { alice, bob } = await inCall();
    const [high, low] = alice.identity.peerId > bob.identity.peerId ? [alice, bob] : [bob, alice];
    const link = high.session.connections!.get(low.identity.peerId)!;
    (link.pc as FakePeerConnection).connectionState = 'failed';
    expect(high.session.connections!.connect(low.identity.peerId)).toBe(true);
    expect(high.session.connections!.get(low.identity.peerId)).not.toBe(link);
    await until('the offerer\'s call ended', () => callEnded(high));
    expect(sentCallEnd(high)).toBe(false);
  });
});
