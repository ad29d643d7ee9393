// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { CHROMIUM_MAX_MESSAGE_SIZE, FakeRtcNetwork, makeFingerprint, settle } from '../../testing/fakeRtc';
import { HIGH_ID, LOW_ID, MID_ID, SignalRelay, type LinkSide } from '../../testing/signalRelay';
import { shouldOffer } from './connectionManager';
import type { SlotLimits } from './linkSlots';
import { ICE_TIMEOUT_MS, LINK_DOWN_AFTER_MS, ROLLBACK_GATHERING_WAIT_MS } from './peerLink';
import { REOFFER_FIRST_MS, REOFFER_MAX_MS } from './reofferSchedule';
import type { PeerSignal } from './rtc';

function linkedPair(): { relay: SignalRelay; high: LinkSide; low: LinkSide } {
  const relay = new SignalRelay();
  const high = relay.side(HIGH_ID);
  const low = relay.side(LOW_ID);
  relay.pair(high, low);
  return { relay, high, low };
}

async function openPair(): Promise<{ relay: SignalRelay; high: LinkSide; low: LinkSide }> {
  const parts = linkedPair();
  parts.high.manager.connect(LOW_ID);
  await settle();
  expect(parts.high.manager.linkedPeers()).toEqual([LOW_ID]);
  expect(parts.low.manager.linkedPeers()).toEqual([HIGH_ID]);
  return parts;
}

describe('who offers', () => {
  it('only the greater id offers; both sides open once and texts cross', async () => {
    const { high, low } = linkedPair();
    expect(low.manager.connect(HIGH_ID)).toBe(false);
    expect(low.manager.get(HIGH_ID)).toBeUndefined();
    expect(high.manager.connect(LOW_ID)).toBe(true);
    await settle();

    expect(high.signalsOfType('offer')).toHaveLength(1);
    expect(low.signalsOfType('offer')).toHaveLength(0);
    expect(low.signalsOfType('answer')).toHaveLength(1);
    expect(high.opened).toEqual([LOW_ID]);
    expect(low.opened).toEqual([HIGH_ID]);
    expect(high.log.matching('data channel open with', 'aaaaaaaa...')).toHaveLength(1);

    expect(high.manager.send(LOW_ID, '{"type":"presence"}')).toBe(true);
    expect(low.manager.send(HIGH_ID, 'back')).toBe(true);
    await settle();
    expect(low.messages).toEqual([{ peerId: HIGH_ID, data: '{"type":"presence"}' }]);
    expect(high.messages).toEqual([{ peerId: LOW_ID, data: 'back' }]);
  });

  it.each([
    [HIGH_ID, LOW_ID, true],
    [LOW_ID, HIGH_ID, false],
    [LOW_ID, LOW_ID, true],
    [HIGH_ID.toUpperCase(), LOW_ID, true],
  ])('shouldOffer(%s…, %s…) is %s', (local, remote, expected) => {
    expect(shouldOffer(local, remote)).toBe(expected);
  });

  it('a joined peer is offered only when no link object exists', async () => {
    const { relay, high, low } = linkedPair();
    relay.held = true;
    high.manager.connect(LOW_ID);
    await settle();
    expect(high.manager.connect(LOW_ID, { onlyIfNew: true })).toBe(false);
    relay.release();
    await settle();
    expect(high.opened).toEqual([LOW_ID]);
    expect(low.opened).toEqual([HIGH_ID]);
    expect(high.manager.connect(LOW_ID)).toBe(false); // open: nothing to do
  });
});

describe('offer collisions', () => {
  it('two devices of one identity both offer at once and link once', async () => {
    for (const [first, second] of [
      [makeFingerprint(1), makeFingerprint(2)],
      [makeFingerprint(2), makeFingerprint(1)],
    ]) {
      const relay = new SignalRelay();
      const one = relay.side(HIGH_ID, first);
      const two = relay.side(HIGH_ID, second);
      relay.pair(one, two);
      relay.held = true;
      expect(one.manager.connect(HIGH_ID)).toBe(true);
      expect(two.manager.connect(HIGH_ID)).toBe(true);
      await settle();
      relay.release();
      await settle();

      expect(one.opened).toEqual([HIGH_ID]);
      expect(two.opened).toEqual([HIGH_ID]);
      // The side with the lower fingerprint gave way and answered; the other did not.
      const [polite, impolite] = (first as string) < (second as string) ? [one, two] : [two, one];
      expect(polite.signalsOfType('answer')).toHaveLength(1);
      expect(impolite.signalsOfType('answer')).toHaveLength(0);
      expect(impolite.log.matching('offer collision', 'keeping our offer')).toHaveLength(1);
      // One channel in use on each side, and texts cross.
      expect(one.manager.send(HIGH_ID, 'from one')).toBe(true);
      expect(two.manager.send(HIGH_ID, 'from two')).toBe(true);
      await settle();
      expect(two.messages.map((m) => m.data)).toEqual(['from one']);
      expect(one.messages.map((m) => m.data)).toEqual(['from two']);
    }
  });

  it('the polite side rolls its offer back only once that offer finished gathering (or waited long enough)', async () => {
    for (const gatheringEnds of [true, false]) {
      const relay = new SignalRelay();
      relay.network.gatheringHeld = true;
      const [lower, higher] = [makeFingerprint(1), makeFingerprint(2)].sort();
      const polite = relay.side(HIGH_ID, lower);
      const impolite = relay.side(HIGH_ID, higher);
      relay.pair(polite, impolite);
      polite.manager.connect(HIGH_ID);
      impolite.manager.connect(HIGH_ID);
      await settle();
      expect(polite.log.matching('offer collision', 'taking theirs')).toHaveLength(1);
      expect(polite.signalsOfType('answer')).toHaveLength(0);

      if (gatheringEnds) {
        relay.network.releaseGathering();
      } else {
        relay.timers.advance(ROLLBACK_GATHERING_WAIT_MS - 1);
        await settle();
        expect(polite.signalsOfType('answer')).toHaveLength(0);
        relay.timers.advance(1);
        await settle();
        relay.network.releaseGathering();
      }
      await settle();
      expect(polite.signalsOfType('answer')).toHaveLength(1);
      expect(polite.opened).toEqual([HIGH_ID]);
      expect(impolite.opened).toEqual([HIGH_ID]);
    }
  });

  it('both sides restarting ICE on "disconnected" at once recover the same link', async () => {
    const { relay, high, low } = await openPair();
    const highLink = high.manager.get(LOW_ID);
    relay.held = true;
    high.pc(LOW_ID).setIceState('disconnected');
    low.pc(HIGH_ID).setIceState('disconnected');
    await settle();
    expect(high.signalsOfType('offer')).toHaveLength(2);
    expect(low.signalsOfType('offer')).toHaveLength(1);
    relay.release();
    await settle();

    expect(high.manager.get(LOW_ID)).toBe(highLink);
    expect(high.pc(LOW_ID).iceConnectionState).toBe('connected');
    expect(low.pc(HIGH_ID).iceConnectionState).toBe('connected');
    expect(high.manager.get(LOW_ID)?.iceRestartCount).toBe(0);
    expect(low.manager.get(HIGH_ID)?.iceRestartCount).toBe(0);
    expect(high.closed).toEqual([]);
    expect(low.closed).toEqual([]);
    expect(high.opened).toHaveLength(1);
    expect(high.manager.send(LOW_ID, 'still here')).toBe(true);
  });

  it('without the polite rule both sides answer and nothing opens (what the platform does)', async () => {
    // Two raw fake connections that each apply the other's offer over their own.
    const relay = new SignalRelay();
    const a = relay.network.createPeerConnection({});
    const b = relay.network.createPeerConnection({});
    a.createDataChannel('data');
    b.createDataChannel('data');
    const offerA = await a.createOffer();
    await a.setLocalDescription(offerA);
    const offerB = await b.createOffer();
    await b.setLocalDescription(offerB);
    await a.setRemoteDescription(offerB);
    await b.setRemoteDescription(offerA);
    const answerA = await a.createAnswer();
    await a.setLocalDescription(answerA);
    const answerB = await b.createAnswer();
    await b.setLocalDescription(answerB);
    await expect(a.setRemoteDescription(answerB)).rejects.toThrow(/wrong state/);
    await settle();
    expect(a.iceConnectionState).toBe('new');
  });
});

describe('own-device tags', () => {
  function ownPair(): { relay: SignalRelay; one: LinkSide; two: LinkSide } {
    const relay = new SignalRelay();
    const one = relay.side(HIGH_ID, makeFingerprint(1), {}, { localDeviceId: 'dev-one' });
    const two = relay.side(HIGH_ID, makeFingerprint(2), {}, { localDeviceId: 'dev-two' });
    relay.pair(one, two);
    return { relay, one, two };
  }

  it('signals to our own id carry our device, and the other device once it has spoken; others carry none', async () => {
    const { relay, one, two } = ownPair();
    expect(one.manager.connect(HIGH_ID)).toBe(true);
    await settle();
    expect(one.opened).toEqual([HIGH_ID]);
    expect(two.opened).toEqual([HIGH_ID]);
    // The first offer and its candidates cannot name the other device yet.
    expect(one.signalsOfType('offer')).toEqual([expect.objectContaining({ fromDevice: 'dev-one' })]);
    expect(one.signalsOfType('offer')[0]).not.toHaveProperty('toDevice');
    expect(two.sentSignals.length).toBeGreaterThan(0);
    for (const { payload } of two.sentSignals) {
      expect(payload).toMatchObject({ fromDevice: 'dev-two', toDevice: 'dev-one' });
    }
    // Once dev-two answered, dev-one names it too (an ICE restart offer here).
    one.pc(HIGH_ID).setIceState('disconnected');
    await settle();
    expect(one.signalsOfType('offer').at(-1)).toMatchObject({ fromDevice: 'dev-one', toDevice: 'dev-two' });

    // A link to another user is never tagged.
    const stranger = relay.side(LOW_ID, makeFingerprint(3));
    const mine = relay.side(MID_ID, makeFingerprint(4), {}, { localDeviceId: 'dev-mine' });
    relay.pair(mine, stranger);
    expect(mine.manager.connect(LOW_ID)).toBe(true);
    await settle();
    expect(mine.opened).toEqual([LOW_ID]);
    expect(mine.sentSignals.length).toBeGreaterThan(0);
    for (const { payload } of mine.sentSignals) {
      expect(payload).not.toHaveProperty('fromDevice');
      expect(payload).not.toHaveProperty('toDevice');
    }
  });

  it('signals from a third device of ours leave the open own link alone', async () => {
    const { one, two } = ownPair();
    one.manager.connect(HIGH_ID);
    await settle();
    expect(two.manager.isLinked(HIGH_ID)).toBe(true);
    const offer = one.signalsOfType('offer')[0]!;
    await two.manager.handleSignal(HIGH_ID, { ...offer, fromDevice: 'dev-three' });
    await two.manager.handleSignal(HIGH_ID, {
      type: 'ice-candidate',
      candidate: 'candidate:1 1 udp 1 192.0.2.9 9 typ host',
      sdpMid: '0',
      sdpMLineIndex: 0,
      fromDevice: 'dev-three',
    });
    expect(two.log.matching('offer from our device dev-three ignored', 'with device dev-one')).toHaveLength(1);
    expect(two.closed).toEqual([]);
    expect(two.manager.send(HIGH_ID, 'still dev-one')).toBe(true);
    await settle();
    expect(one.messages.map((m) => m.data)).toEqual(['still dev-one']);
  });

  it('another device’s offer takes over an own link that is down (that device’s page may be gone)', async () => {
    const relay = new SignalRelay();
    const one = relay.side(HIGH_ID, makeFingerprint(1), {}, { localDeviceId: 'dev-one' });
    const two = relay.side(HIGH_ID, makeFingerprint(2), {}, { localDeviceId: 'dev-two' });
    const three = relay.side(HIGH_ID, makeFingerprint(3), {}, { localDeviceId: 'dev-three' });
    relay.pair(one, two);
    one.manager.connect(HIGH_ID);
    await settle();
    expect(two.manager.isLinked(HIGH_ID)).toBe(true);
    // dev-one goes away without a word: its path is down on dev-two.
    two.peer = null; // its ICE restart offer is lost
    two.pc(HIGH_ID).setIceState('disconnected');
    relay.timers.advance(LINK_DOWN_AFTER_MS);
    await settle();
    expect(two.manager.isLinked(HIGH_ID)).toBe(false);
    relay.pair(three, two);
    three.manager.connect(HIGH_ID);
    await settle();
    expect(two.log.matching('replaces the own link to device dev-one')).toHaveLength(1);
    expect(two.manager.isLinked(HIGH_ID)).toBe(true);
    expect(three.manager.isLinked(HIGH_ID)).toBe(true);
    expect(three.manager.send(HIGH_ID, 'from dev-three')).toBe(true);
    await settle();
    expect(two.messages.map((m) => m.data)).toContain('from dev-three');
  });

  it('a device that sends no tag still links with a tagging one', async () => {
    const relay = new SignalRelay();
    const tagging = relay.side(HIGH_ID, makeFingerprint(1), {}, { localDeviceId: 'dev-one' });
    const plain = relay.side(HIGH_ID, makeFingerprint(2));
    relay.pair(tagging, plain);
    relay.held = true;
    tagging.manager.connect(HIGH_ID);
    plain.manager.connect(HIGH_ID);
    await settle();
    relay.release();
    await settle();
    expect(tagging.opened).toEqual([HIGH_ID]);
    expect(plain.opened).toEqual([HIGH_ID]);
    for (const { payload } of tagging.sentSignals) expect(payload).not.toHaveProperty('toDevice');
  });
});

describe('closing', () => {
  it('closeAndRemove and closeAll report each close once; the peer sees its channel close', async () => {
    const { high, low } = await openPair();
    high.manager.closeAndRemove(LOW_ID);
    high.manager.closeAndRemove(LOW_ID);
    await settle();
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: undefined }]);
    expect(high.manager.get(LOW_ID)).toBeUndefined();
    expect(low.closed).toEqual([{ peerId: HIGH_ID, reason: undefined }]);
    expect(low.log.matching('data channel closed with', 'bbbbbbbb...')).toHaveLength(1);

    const again = await openPair();
    again.low.manager.closeAll();
    again.low.manager.closeAll();
    await settle();
    expect(again.low.closed).toEqual([{ peerId: HIGH_ID, reason: undefined }]);
    expect(again.low.manager.values()).toEqual([]);
    expect(again.high.closed).toHaveLength(1);
  });

  it('an ICE time-out closes with "ice-timeout", reports it, and nothing re-offers', async () => {
    const { relay, high } = linkedPair();
    relay.drop = (s) => s.payload.type === 'answer';
    high.manager.connect(LOW_ID);
    await settle();
    relay.timers.advance(ICE_TIMEOUT_MS - 1);
    expect(high.closed).toEqual([]);
    relay.timers.advance(1);
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: 'ice-timeout' }]);
    expect(high.log.matching('ICE timeout for', 'aaaaaaaa...', '— closing')).toHaveLength(1);
    expect(high.log.matching('data channel closed with', '(ice-timeout)')).toHaveLength(1);
    relay.timers.advance(5 * ICE_TIMEOUT_MS);
    await settle();
    expect(high.signalsOfType('offer')).toHaveLength(1);
  });

  it('an open link outlives the ICE timer', async () => {
    const { relay, high, low } = await openPair();
    relay.timers.advance(2 * ICE_TIMEOUT_MS);
    expect(high.closed).toEqual([]);
    expect(low.closed).toEqual([]);
  });

  it('ICE failing three times: two restarts, then "ice-failed"', async () => {
    const { relay, high } = await openPair();
    relay.drop = () => true; // no restart gets through
    const pc = high.pc(LOW_ID);
    pc.setIceState('failed');
    pc.setIceState('failed');
    await settle();
    expect(high.closed).toEqual([]);
    pc.setIceState('failed');
    await settle();
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: 'ice-failed' }]);
    expect(high.log.matching('ICE restart exhausted for', '— closing')).toHaveLength(1);
    expect(high.log.matching('ICE restart attempt 2/2')).toHaveLength(1);
  });

  it('"disconnected", a restart, then "connected" puts the restart count back to 0', async () => {
    const { relay, high, low } = await openPair();
    relay.network.setReachable(false);
    await settle();
    const link = high.manager.get(LOW_ID);
    expect(link?.iceRestartCount).toBeGreaterThanOrEqual(1);
    expect(high.log.matching('ICE restart attempt 1/2 for aaaaaaaa...')).toHaveLength(1);
    relay.network.setReachable(true);
    await settle();
    expect(high.pc(LOW_ID).iceConnectionState).toBe('connected');
    expect(link?.iceRestartCount).toBe(0);
    expect(low.manager.get(HIGH_ID)?.iceRestartCount).toBe(0);
    expect(high.closed).toEqual([]);
  });

  it('a data channel error is the reason reported when the channel then closes', async () => {
    const { high, low } = await openPair();
    const channel = low.pc(HIGH_ID).channel();
    channel?.fail();
    channel?.close();
    await settle();
    expect(low.closed).toEqual([{ peerId: HIGH_ID, reason: 'datachannel-error' }]);
    expect(low.log.matching('data channel error for bbbbbbbb...')).toHaveLength(1);
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: undefined }]);
  });
});

describe('signals that must not disturb a link', () => {
  it('a stray answer or candidate makes no link, and the joined peer is then offered', async () => {
    const { high, low } = linkedPair();
    await high.manager.handleSignal(LOW_ID, { type: 'answer', sdp: 'v=0' });
    await high.manager.handleSignal(LOW_ID, {
      type: 'ice-candidate',
      candidate: 'candidate:1 1 udp 1 127.0.0.1 1 typ host',
      sdpMid: null,
      sdpMLineIndex: 0,
    });
    expect(high.manager.get(LOW_ID)).toBeUndefined();
    expect(high.manager.connect(LOW_ID, { onlyIfNew: true })).toBe(true);
    await settle();
    expect(high.opened).toEqual([LOW_ID]);
    expect(low.opened).toEqual([HIGH_ID]);
  });

  it('an offer from another device under an open peer id is ignored', async () => {
    const { relay, high, low } = await openPair();
    const other = relay.side(LOW_ID, makeFingerprint(99));
    other.peer = high; // its signals reach `high` under LOW_ID; answers still go to `low`
    other.manager.connect(LOW_ID); // equal ids offer
    await settle();
    const impostorOffer = other.signalsOfType('offer')[0];
    expect(impostorOffer).toBeDefined();
    await high.manager.handleSignal(LOW_ID, impostorOffer!);
    expect(high.log.matching('offer from aaaaaaaa...', 'ignored', 'DTLS fingerprint')).not.toHaveLength(0);
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    expect(high.closed).toEqual([]);
    expect(high.manager.send(LOW_ID, 'still the first device')).toBe(true);
    await settle();
    expect(low.messages.map((m) => m.data)).toEqual(['still the first device']);
  });

  it('re-offering an unopened link keeps one channel and opens once', async () => {
    const { relay, high, low } = linkedPair();
    relay.held = true;
    high.manager.connect(LOW_ID);
    await settle();
    const link = high.manager.get(LOW_ID);
    high.manager.connect(LOW_ID); // a peer-list after a reconnect
    await settle();
    expect(high.manager.get(LOW_ID)).toBe(link);
    expect(high.pc(LOW_ID).channels.filter((c) => c.label === 'data')).toHaveLength(1);
    relay.release();
    await settle();
    expect(high.opened).toEqual([LOW_ID]);
    expect(low.opened).toEqual([HIGH_ID]);
    expect(low.pc(HIGH_ID).channels).toHaveLength(1);
  });

  it('an offer replacing a dead link reports the old close once and links again', async () => {
    const { relay, high, low } = await openPair();
    low.pc(HIGH_ID).setIceState('failed');
    low.pc(HIGH_ID).setIceState('failed');
    low.pc(HIGH_ID).setIceState('failed');
    await settle();
    expect(low.closed).toEqual([{ peerId: HIGH_ID, reason: 'ice-failed' }]);
    // The higher side hears of it when its own channel closes, and offers again later.
    await settle();
    high.manager.connect(LOW_ID);
    await settle();
    expect(low.closed).toHaveLength(1);
    expect(low.opened).toEqual([HIGH_ID, HIGH_ID]);
    expect(relay.network.connections.filter((pc) => !pc.closed)).toHaveLength(2);
  });
});

describe('blocked peers', () => {
  /** Us (LOW_ID) and HIGH_ID, which offers to us; `blocked` is what our predicate answers from. */
  function withBlocking() {
    const relay = new SignalRelay();
    const blocked = new Set<string>();
    const us = relay.side(LOW_ID, undefined, undefined, { isBlockedPeer: (id) => blocked.has(id) });
    const them = relay.side(HIGH_ID);
    relay.pair(us, them);
    return { relay, blocked, us, them };
  }
  const blockedLines = (side: LinkSide) => side.log.matching('the peer is blocked');

  it('offers a blocked peer nothing and ignores its offers with one line until the server lists it again', async () => {
    const { relay, blocked, us, them } = withBlocking();
    blocked.add(HIGH_ID);
    them.manager.connect(LOW_ID);
    await settle();
    them.manager.connect(LOW_ID);
    await settle();
    expect(us.manager.get(HIGH_ID)).toBeUndefined();
    expect(them.opened).toEqual([]);
    expect(blockedLines(us)).toEqual([`offer from ${HIGH_ID.slice(0, 8)}... ignored — the peer is blocked`]);

    us.manager.connect(HIGH_ID); // listed again: the next offer is said once more
    them.manager.connect(LOW_ID);
    await settle();
    expect(blockedLines(us)).toHaveLength(2);

    // Offering is ours towards a lower id: a blocked one gets none.
    const mid = relay.side(MID_ID, undefined, undefined, { isBlockedPeer: (id) => id === LOW_ID });
    expect(mid.manager.connect(LOW_ID)).toBe(false);
    expect(mid.manager.connect(`0${'1'.repeat(63)}`)).toBe(true);
    expect(mid.manager.values().map((l) => l.peerId)).toEqual([`0${'1'.repeat(63)}`]);
  });

  it('closes at once a link that opens after its peer was blocked, and reports no open', async () => {
    const { relay, blocked, us, them } = withBlocking();
    // Every signal crosses before the transport connects; the peer is blocked in between.
    relay.network.autoConnect = false;
    them.manager.connect(LOW_ID);
    await settle();
    expect(us.manager.get(HIGH_ID)).toBeDefined();
    blocked.add(HIGH_ID);
    relay.network.connectAll();
    await settle();
    expect(us.opened).toEqual([]);
    expect(us.closed.map((c) => c.peerId)).toEqual([HIGH_ID]);
    expect(us.manager.get(HIGH_ID)).toBeUndefined();
    expect(us.log.matching(`data channel with ${HIGH_ID.slice(0, 8)}... closed at once — the peer is blocked`)).toHaveLength(1);
    expect(them.manager.isLinked(LOW_ID)).toBe(false);
  });
});

describe('ICE servers and fingerprints', () => {
  it('new links use the latest list; existing ones keep theirs; credentials are not logged', async () => {
    const { high, low } = linkedPair();
    high.manager.connect(LOW_ID);
    await settle();
    const turn = { urls: 'turn:relay.example:3478', username: 'u', credential: 'secret-credential' };
    high.manager.setIceServers([{ urls: 'stun:stun.example:3478' }, turn]);
    expect(high.log.matching('ICE servers updated: 2 server(s)')).toHaveLength(1);
    expect(high.log.texts().join('\n')).not.toContain('secret-credential');
    expect(high.pc(LOW_ID).config.iceServers).toEqual([]);
    high.manager.closeAll();
    high.manager.connect(LOW_ID);
    expect(high.pc(LOW_ID).config.iceServers).toEqual([{ urls: 'stun:stun.example:3478' }, turn]);
    void low;
  });

  it('reports both DTLS fingerprints as written in the descriptions', async () => {
    const relay = new SignalRelay();
    const high = relay.side(HIGH_ID, makeFingerprint(3));
    const low = relay.side(LOW_ID, makeFingerprint(4));
    relay.pair(high, low);
    expect(high.manager.fingerprints(LOW_ID)).toBeNull();
    high.manager.connect(LOW_ID);
    await settle();
    expect(high.manager.fingerprints(LOW_ID)).toEqual({ local: makeFingerprint(3), remote: makeFingerprint(4) });
    expect(low.manager.fingerprints(HIGH_ID)).toEqual({ local: makeFingerprint(4), remote: makeFingerprint(3) });
    expect(makeFingerprint(3)).toMatch(/^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  });
});

describe('event handlers', () => {
  it('a failing onOpen or message handler is logged and the link stays', async () => {
    const relay = new SignalRelay();
    const high = relay.side(HIGH_ID, undefined, {
      onOpen: () => Promise.reject(new Error('key exchange exploded')),
      onMessage: () => {
        throw new Error('handler exploded');
      },
    });
    const low = relay.side(LOW_ID);
    relay.pair(high, low);
    high.manager.connect(LOW_ID);
    await settle();
    expect(high.log.matching('onOpen error:', 'key exchange exploded')).toHaveLength(1);
    low.manager.send(HIGH_ID, 'x');
    await settle();
    expect(high.log.matching('unhandled error in message handler:', 'handler exploded')).toHaveLength(1);
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
  });

  it('a restart offer reaches a link whose ICE failed instead of replacing it', async () => {
    const { high, low } = await openPair();
    const lowLink = low.manager.get(HIGH_ID);
    low.pc(HIGH_ID).setIceState('failed'); // low restarts; high answers
    high.pc(LOW_ID).setIceState('failed'); // high restarts too: a collision on a failed link
    await settle();
    expect(low.manager.get(HIGH_ID)).toBe(lowLink);
    expect(low.closed).toEqual([]);
    expect(high.closed).toEqual([]);
    expect(low.pc(HIGH_ID).iceConnectionState).toBe('connected');
  });
});


describe('a link whose path is lost', () => {
  /** An open pair whose sides record the link coming back up, and whose server lists both. */
  async function watchedPair(listed = () => true) {
    const relay = new SignalRelay();
    const ups: { high: string[]; low: string[] } = { high: [], low: [] };
    const high = relay.side(HIGH_ID, undefined, { onLinkUp: (id) => ups.high.push(id) }, { isListedPeer: listed });
    const low = relay.side(LOW_ID, undefined, { onLinkUp: (id) => ups.low.push(id) }, { isListedPeer: listed });
    relay.pair(high, low);
    high.manager.connect(LOW_ID);
    await settle();
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    return { relay, high, low, ups };
  }

  it('counts as down after 5 s without ICE (not linked, though its channel still takes texts), and is up again when ICE recovers', async () => {
    const { relay, high, low, ups } = await watchedPair();
    relay.network.setReachable(false);
    await settle();
    relay.timers.advance(LINK_DOWN_AFTER_MS - 1);
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    relay.timers.advance(1);
    for (const [side, peer] of [[high, LOW_ID], [low, HIGH_ID]] as const) {
      expect(side.manager.isLinked(peer)).toBe(false);
      expect(side.manager.linkedPeers()).toEqual([]);
      // The link itself stays: its channel is open (what enters it waits for the path) and ICE restarts may mend it.
      expect(side.manager.get(peer)?.hasOpenChannel()).toBe(true);
    }
    expect(high.log.matching('link to aaaaaaaa... is down — ICE disconnected for 5 s')).toHaveLength(1);
    // A peer-list meanwhile makes no new offer on the link that is down.
    const offers = high.signalsOfType('offer').length;
    expect(high.manager.connect(LOW_ID)).toBe(false);
    expect(high.signalsOfType('offer')).toHaveLength(offers);

    relay.network.setReachable(true);
    await settle();
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    expect(low.manager.isLinked(HIGH_ID)).toBe(true);
    expect(ups).toEqual({ high: [LOW_ID], low: [HIGH_ID] });
    expect(high.manager.send(LOW_ID, 'after')).toBe(true);
    expect(high.closed).toEqual([]);
    expect(low.closed).toEqual([]);
  });

  it('a message that arrives on a link that is down brings it up at once', async () => {
    const { relay, high, low, ups } = await watchedPair();
    relay.network.setReachable(false);
    await settle();
    relay.timers.advance(LINK_DOWN_AFTER_MS);
    expect(low.manager.isLinked(HIGH_ID)).toBe(false);
    // The path works again for the channel before ICE tells the low side so.
    high.manager.get(LOW_ID)?.send('hello again');
    await settle();
    expect(low.messages.map((m) => m.data)).toContain('hello again');
    expect(low.manager.isLinked(HIGH_ID)).toBe(true);
    expect(ups.low).toEqual([HIGH_ID]);
    expect(low.manager.send(HIGH_ID, 'delivered receipt')).toBe(true);
  });

  it('a path that comes back within 5 s never counts as down', async () => {
    const { relay, high, ups } = await watchedPair();
    relay.network.setReachable(false);
    await settle();
    relay.timers.advance(LINK_DOWN_AFTER_MS - 1);
    relay.network.setReachable(true);
    await settle();
    relay.timers.advance(2 * LINK_DOWN_AFTER_MS);
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    expect(ups.high).toEqual([]);
    expect(high.log.matching('is down')).toEqual([]);
  });

  it('restarts ICE at most twice however often ICE drops, then closes on failure', async () => {
    const { relay, high } = await watchedPair();
    relay.drop = () => true; // no restart offer gets through
    const pc = high.pc(LOW_ID);
    for (let i = 0; i < 5; i += 1) pc.setIceState('disconnected');
    await settle();
    expect(high.log.matching('ICE restart attempt 1/2')).toHaveLength(1);
    expect(high.log.matching('ICE restart attempt 2/2')).toHaveLength(1);
    expect(high.log.matching('ICE restart attempt 3/2')).toEqual([]);
    expect(high.log.matching('no restart left')).toHaveLength(3);
    pc.setIceState('failed');
    await settle();
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: 'ice-failed' }]);
  });

  it('a link that never opens ends 30 s after its first offer, whatever ICE restarts happen meanwhile', async () => {
    const { relay, high, low } = linkedPair();
    relay.network.autoConnect = false; // the offer and answer cross, but no path works
    high.manager.connect(LOW_ID);
    await settle();
    relay.timers.advance(15_000);
    high.pc(LOW_ID).setIceState('failed');
    await settle();
    relay.timers.advance(10_000);
    low.pc(HIGH_ID).setIceState('failed');
    await settle();
    expect(high.log.matching('ICE restart attempt 1/2')).toHaveLength(1);
    expect(low.log.matching('ICE restart attempt 1/2')).toHaveLength(1);
    relay.timers.advance(ICE_TIMEOUT_MS - 25_000 - 1);
    expect(high.closed).toEqual([]);
    relay.timers.advance(1);
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: 'ice-timeout' }]);
    expect(low.closed).toEqual([{ peerId: HIGH_ID, reason: 'ice-timeout' }]);
  });

  it('a link that ended is offered again after 2 s, the wait doubling up to 60 s, never sooner', async () => {
    const { relay, high, low } = await watchedPair();
    relay.drop = (signal) => signal.payload.type === 'answer'; // no new link opens
    low.manager.closeAndRemove(HIGH_ID); // the peer drops its end
    await settle();
    expect(high.closed).toEqual([{ peerId: LOW_ID, reason: undefined }]);
    let seen = high.signalsOfType('offer').length;
    let closes = high.closed.length;
    const waits: number[] = [];
    let closedAt = relay.timers.now();
    // In 100 ms steps: each new offer must come a whole wait after the close before it.
    for (let t = 0; t < 600_000 && waits.length < 8; t += 100) {
      relay.timers.advance(100);
      await settle();
      const offers = high.signalsOfType('offer').length;
      if (offers > seen) {
        waits.push(relay.timers.now() - closedAt);
        seen = offers;
      }
      if (high.closed.length > closes) {
        closes = high.closed.length;
        closedAt = relay.timers.now();
      }
    }
    expect(waits).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, REOFFER_MAX_MS, REOFFER_MAX_MS, REOFFER_MAX_MS]);
    expect(high.closed.slice(1).every((c) => c.reason === 'ice-timeout')).toBe(true);
    expect(high.log.matching('offering aaaaaaaa... again in 2 s')).toHaveLength(1);
    // The answering side never offers.
    expect(low.signalsOfType('offer')).toEqual([]);

    // A link that opens starts the waits afresh.
    relay.drop = () => false;
    relay.timers.advance(REOFFER_MAX_MS + ICE_TIMEOUT_MS);
    await settle();
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    high.pc(LOW_ID).channel()?.close();
    await settle();
    expect(high.log.matching('offering aaaaaaaa... again in 2 s')).toHaveLength(2);
    relay.timers.advance(REOFFER_FIRST_MS);
    await settle();
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
  });

  it('is not offered again when the server no longer lists the peer, or the peer left', async () => {
    let listed = true;
    const { relay, high, low } = await watchedPair(() => listed);
    listed = false;
    low.manager.closeAndRemove(HIGH_ID);
    await settle();
    relay.timers.advance(10 * REOFFER_MAX_MS);
    await settle();
    expect(high.signalsOfType('offer')).toHaveLength(1);
    expect(high.log.matching('again in')).toEqual([]);

    // Listed when the link ends, but the peer leaves before the wait is over.
    listed = true;
    high.manager.connect(LOW_ID);
    await settle();
    expect(high.manager.isLinked(LOW_ID)).toBe(true);
    low.manager.closeAndRemove(HIGH_ID);
    await settle();
    expect(high.log.matching('again in 2 s')).toHaveLength(1);
    high.manager.closeAndRemove(LOW_ID);
    relay.timers.advance(10 * REOFFER_MAX_MS);
    await settle();
    expect(high.signalsOfType('offer')).toHaveLength(2);
  });
});

describe('peer connection slots', () => {
  /** An offer text from a connection no test side holds: applying it makes a link that never opens. */
  async function strayOffer(): Promise<PeerSignal> {
    const pc = new FakeRtcNetwork().createPeerConnection({});
    pc.createDataChannel('data');
    return { type: 'offer', sdp: (await pc.createOffer()).sdp ?? '' };
  }

  /** `n` made-up peer ids, none of them a test side's. */
  const madeUp = (n: number, prefix = '1') => Array.from({ length: n }, (_, i) => `${prefix}${i.toString(16).padStart(63, '0')}`);

  /** Us (LOW_ID), with HIGH_ID as an accepted contact that offers to us. */
  function withContact(slotLimits?: Partial<SlotLimits>) {
    const relay = new SignalRelay();
    const us = relay.side(LOW_ID, undefined, undefined, { isTrustedPeer: (id) => id === HIGH_ID, slotLimits });
    const contact = relay.side(HIGH_ID);
    relay.pair(us, contact);
    return { relay, us, contact };
  }

  const ignoredLines = (side: LinkSide) => side.log.lines.filter((l) => l.level === 'warn' && l.text.includes('ignored —'));

  it('600 offers from made-up ids: 50 links, one line for each other peer; the contact still links', async () => {
    const { relay, us, contact } = withContact();
    const offer = await strayOffer();
    const strangers = madeUp(600);
    for (const id of strangers) void us.manager.handleSignal(id, offer);
    await settle();
    expect(us.manager.values()).toHaveLength(50);
    expect(ignoredLines(us)).toHaveLength(550);
    expect(ignoredLines(us)[0]!.text).toBe(`offer from ${strangers[50]!.slice(0, 8)}... ignored — 50 links are still opening`);

    // The same peers again: nothing new, not even a line.
    for (const id of strangers) void us.manager.handleSignal(id, offer);
    await settle();
    expect(us.manager.values()).toHaveLength(50);
    expect(ignoredLines(us)).toHaveLength(550);

    contact.manager.connect(LOW_ID);
    await settle();
    expect(us.opened).toEqual([HIGH_ID]);
    expect(contact.opened).toEqual([LOW_ID]);

    // The strangers' links end with their ICE time-out, closing their peer connections at once.
    const strangerPcs = strangers.slice(0, 50).map((id) => us.pc(id));
    relay.timers.advance(ICE_TIMEOUT_MS);
    expect(us.manager.values().map((l) => l.peerId)).toEqual([HIGH_ID]);
    expect(us.closed).toHaveLength(50);
    expect(strangerPcs.every((pc) => pc.closed)).toBe(true);

    // An ignored peer stays ignored, though there is room, until the server lists it again.
    const [later, listed] = [strangers[100]!, strangers[101]!];
    await us.manager.handleSignal(later, offer);
    expect(us.manager.get(later)).toBeUndefined();
    us.manager.connect(listed); // the server lists it (ours is the lower id: no offer of ours)
    await us.manager.handleSignal(listed, offer);
    expect(us.manager.get(listed)).toBeDefined();
    expect(ignoredLines(us)).toHaveLength(550);
  });

  it('keeps the last connections for contacts and our own devices, and refuses past the total', async () => {
    const { us } = withContact({ total: 6, trustedReserve: 2, strangersOpening: 50 });
    const offer = await strayOffer();
    const strangers = madeUp(5);
    for (const id of strangers) await us.manager.handleSignal(id, offer);
    expect(us.manager.values()).toHaveLength(4);
    expect(ignoredLines(us).map((l) => l.text)).toEqual([
      `offer from ${strangers[4]!.slice(0, 8)}... ignored — the last 2 peer connections are kept for contacts`,
    ]);
    await us.manager.handleSignal(HIGH_ID, offer); // an accepted contact
    await us.manager.handleSignal(LOW_ID, offer); // our own other device
    expect(us.manager.values()).toHaveLength(6);
    const late = madeUp(1, '2')[0]!;
    expect(us.manager.connect(late)).toBe(false);
    expect(us.log.matching(`no offer to ${late.slice(0, 8)}... — 6 peer connections are in use`)).toHaveLength(1);
  });

  it('a link the peer closes gives its connection back at once: the next offer gets it', async () => {
    const relay = new SignalRelay();
    const us = relay.side(LOW_ID, undefined, undefined, { slotLimits: { total: 2, trustedReserve: 0 } });
    const peer = relay.side(HIGH_ID);
    relay.pair(us, peer);
    peer.manager.connect(LOW_ID);
    await settle();
    const offer = await strayOffer();
    const [first, second, third] = madeUp(3);
    await us.manager.handleSignal(first!, offer);
    await us.manager.handleSignal(second!, offer);
    expect(ignoredLines(us).map((l) => l.text)).toEqual([`offer from ${second!.slice(0, 8)}... ignored — 2 peer connections are in use`]);

    const pc = us.pc(HIGH_ID);
    peer.manager.closeAndRemove(LOW_ID);
    await settle();
    expect(pc.closed).toBe(true);
    expect(us.manager.get(HIGH_ID)).toBeUndefined();
    await us.manager.handleSignal(third!, offer);
    expect(us.manager.get(third!)).toBeDefined();
  });

  it('an offer that will not apply still ends with the ICE time-out and frees its slot', async () => {
    const { relay, us } = withContact({ strangersOpening: 1 });
    const [bad, next] = madeUp(2);
    await us.manager.handleSignal(bad!, { type: 'offer', sdp: 'not a session description' });
    expect(us.log.matching('handleSignal failed:', 'Failed to parse SessionDescription')).toHaveLength(1);
    expect(us.manager.get(bad!)).toBeDefined();
    relay.timers.advance(ICE_TIMEOUT_MS);
    expect(us.manager.get(bad!)).toBeUndefined();
    expect(us.log.matching(`ICE timeout for ${bad!.slice(0, 8)}... — closing`)).toHaveLength(1);
    us.manager.connect(next!);
    await us.manager.handleSignal(next!, await strayOffer());
    expect(us.manager.get(next!)).toBeDefined();
  });

  it('a platform that refuses more peer connections is logged; nothing throws and other peers go on', async () => {
    const relay = new SignalRelay();
    let refuse = true;
    const network = relay.network;
    const side = relay.side(HIGH_ID, undefined, undefined, {
      createPeerConnection: (config) => {
        if (refuse) throw new Error('Cannot create so many PeerConnections');
        return network.createPeerConnection(config);
      },
    });
    await expect(side.manager.handleSignal(madeUp(1)[0]!, await strayOffer())).resolves.toBeUndefined();
    expect(side.log.matching('handleSignal failed:', 'Cannot create so many PeerConnections')).toHaveLength(1);
    expect(side.manager.connect(LOW_ID)).toBe(false);
    expect(side.log.matching('createOffer failed:', 'Cannot create so many PeerConnections')).toHaveLength(1);
    refuse = false;
    expect(side.manager.connect(MID_ID)).toBe(true);
    expect(side.manager.values().map((l) => l.peerId)).toEqual([MID_ID]);
  });

  it('reports the open link’s largest message, and none without one', async () => {
    const { high } = await openPair();
    expect(high.manager.maxMessageSize(LOW_ID)).toBe(CHROMIUM_MAX_MESSAGE_SIZE);
    expect(high.manager.maxMessageSize(MID_ID)).toBeUndefined();
  });
});
