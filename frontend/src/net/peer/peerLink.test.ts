// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { FakeRtcNetwork, FakeTrack, CHROMIUM_MAX_MESSAGE_SIZE, settle, type FakePeerConnection } from '../../testing/fakeRtc';
import { ManualTimers, RecordingLogger } from '../../testing/manualTimers';
import { ANSWER_WAIT_MS, PeerLink, type CloseReason } from './peerLink';
import { sha256Fingerprint, utf8Length, type PeerSignal } from './rtc';

const HIGH = 'b'.repeat(64);
const LOW = 'a'.repeat(64);

interface End {
  link: PeerLink;
  log: RecordingLogger;
  opened: number;
  closed: Array<CloseReason | undefined>;
  received: unknown[];
  tracks: RTCTrackEvent[];
}

/** Two links wired directly to each other (no manager), opened. */
async function openLinks(network = new FakeRtcNetwork()): Promise<{ high: End; low: End; network: FakeRtcNetwork; timers: ManualTimers }> {
  const timers = new ManualTimers();
  const ends: Record<'high' | 'low', End> = {} as Record<'high' | 'low', End>;
  const make = (self: string, other: string, name: 'high' | 'low', to: 'high' | 'low'): End => {
    const end = { log: new RecordingLogger(), opened: 0, closed: [], received: [], tracks: [] } as unknown as End;
    end.link = new PeerLink({
      peerId: other,
      localPeerId: self,
      sendSignal: (payload: PeerSignal) => queueMicrotask(() => void ends[to].link.handleSignal(payload)),
      createPeerConnection: network.createPeerConnection,
      iceServers: [],
      timers,
      log: end.log,
      handlers: {
        onOpen: () => (end.opened += 1),
        onClose: (_l, reason) => end.closed.push(reason),
        onMessage: (_l, data) => end.received.push(data),
        onTrack: (_l, event) => end.tracks.push(event),
      },
    });
    ends[name] = end;
    return end;
  };
  make(HIGH, LOW, 'high', 'low');
  make(LOW, HIGH, 'low', 'high');
  await ends.high.link.createOffer();
  await settle();
  expect(ends.high.opened).toBe(1);
  expect(ends.low.opened).toBe(1);
  return { high: ends.high, low: ends.low, network, timers };
}

/** A link that made no offer and took none: no channel, no transport. */
function unconnectedLink(log: RecordingLogger): PeerLink {
  return new PeerLink({
    peerId: LOW,
    localPeerId: HIGH,
    sendSignal: () => undefined,
    createPeerConnection: new FakeRtcNetwork().createPeerConnection,
    iceServers: [],
    timers: new ManualTimers(),
    log,
    handlers: {},
  });
}

describe('send', () => {
  it('reports whether the text left, and why not', async () => {
    const { high, low } = await openLinks();
    const pc = high.link.pc as FakePeerConnection;

    expect(high.link.send('hello')).toBe(true);

    pc.channel()!.failNextSend = new Error('SCTP send queue full');
    expect(high.link.send('lost')).toBe(false);
    expect(high.log.matching('send threw for aaaaaaaa...', 'SCTP send queue full')).toHaveLength(1);

    const atLimit = 'x'.repeat(CHROMIUM_MAX_MESSAGE_SIZE);
    expect(high.link.send(atLimit)).toBe(true);
    // Over the limit in UTF-8 bytes though under it in characters.
    const overInBytes = 'é'.repeat(CHROMIUM_MAX_MESSAGE_SIZE / 2 + 1);
    expect(high.link.send(overInBytes)).toBe(false);
    expect(high.log.matching('send refused to aaaaaaaa...', `${CHROMIUM_MAX_MESSAGE_SIZE + 2} bytes`)).toHaveLength(1);
    expect(pc.channel()!.sent).toEqual(['hello', atLimit]);

    await settle();
    expect(low.received).toEqual(['hello', atLimit]);

    high.link.close();
    expect(high.link.send('after close')).toBe(false);
    expect(high.log.matching('send failed to aaaaaaaa...', '— data channel state: closed')).toHaveLength(1);
  });

  it('on a link that takes 64 KiB: reports it, refuses a larger text with a warning and stays open', async () => {
    const network = new FakeRtcNetwork();
    network.maxMessageSize = 65_536;
    const { high, low } = await openLinks(network);
    expect(high.link.maxMessageSize).toBe(65_536);
    const pc = high.link.pc as FakePeerConnection;

    expect(high.link.send('x'.repeat(65_537))).toBe(false);
    expect(high.log.matching('send refused to aaaaaaaa...', '65537 bytes is over the data channel limit of 65536')).toHaveLength(1);
    expect(pc.channel()!.sent).toEqual([]); // never handed to the platform, which would have thrown
    expect(high.link.isOpen()).toBe(true);
    expect(high.link.send('x'.repeat(65_536))).toBe(true);
    await settle();
    expect(low.received).toEqual(['x'.repeat(65_536)]);
    expect(high.closed).toEqual([]);
  });

  it('a platform that reports no limit is held to 64 KiB until its transport tells', async () => {
    const link = unconnectedLink(new RecordingLogger());
    expect(link.pc.sctp).toBeNull();
    expect(link.maxMessageSize).toBe(65_536);
    const { high } = await openLinks();
    expect(high.link.maxMessageSize).toBe(CHROMIUM_MAX_MESSAGE_SIZE);
  });

  it('a link with no channel yet says so', () => {
    const log = new RecordingLogger();
    const link = unconnectedLink(log);
    expect(link.send('x')).toBe(false);
    expect(log.texts()).toEqual(['send failed to aaaaaaaa... — data channel state: null']);
  });
});

describe('media tracks', () => {
  it('adding and removing a camera again and again keeps the offer at one video m-line', async () => {
    const { high, low } = await openLinks();
    const pc = high.link.pc as FakePeerConnection;
    for (let call = 0; call < 4; call += 1) {
      const sender = high.link.addTrack(new FakeTrack('video'));
      await high.link.renegotiate();
      await settle();
      high.link.removeTrack(sender);
      await high.link.renegotiate();
      await settle();
      expect(pc.mLineCount()).toBe(2); // the data channel's and one video section
    }
    expect(pc.getTransceivers()).toHaveLength(1);
    expect(low.tracks.length).toBeGreaterThanOrEqual(1);
    expect(high.closed).toEqual([]);
  });

  it('the platform alone grows an m-line per call (why the reuse is needed)', async () => {
    const { high } = await openLinks();
    const pc = high.link.pc as FakePeerConnection;
    for (let call = 0; call < 3; call += 1) {
      const sender = pc.addTrack(new FakeTrack('video'));
      await high.link.renegotiate();
      await settle();
      pc.removeTrack(sender);
    }
    await high.link.renegotiate();
    expect(pc.mLineCount()).toBe(4);
  });

  it('an idle transceiver of the other kind is not taken', async () => {
    const { high } = await openLinks();
    const audio = high.link.addTrack(new FakeTrack('audio'));
    await high.link.renegotiate();
    await settle();
    high.link.removeTrack(audio);
    const video = high.link.addTrack(new FakeTrack('video'));
    expect(video).not.toBe(audio);
    expect(video.track?.kind).toBe('video');
    await settle();
    const again = high.link.addTrack(new FakeTrack('audio'));
    expect(again).toBe(audio);
    await settle();
    expect(again.track?.kind).toBe('audio');
  });
});

describe('renegotiation', () => {
  /** Holds the answers that reach `end` until `release`. */
  function holdAnswers(end: End) {
    const original = end.link.handleSignal.bind(end.link);
    const held: PeerSignal[] = [];
    let holding = true;
    end.link.handleSignal = (payload) => {
      if (holding && payload.type === 'answer') {
        held.push(payload);
        return Promise.resolve();
      }
      return original(payload);
    };
    return {
      held,
      release: async () => {
        holding = false;
        for (const payload of held.splice(0)) await original(payload);
      },
    };
  }
  const offersMade = (end: End) => (end.link.pc as FakePeerConnection).createdDescriptions.filter((d) => d.type === 'offer').length;

  it('quick media changes wait for the answer in flight, then go out together in one offer', async () => {
    const { high, low } = await openLinks();
    const before = offersMade(high);
    const answers = holdAnswers(high);
    high.link.addTrack(new FakeTrack('audio'));
    const first = high.link.renegotiate();
    await first;
    high.link.addTrack(new FakeTrack('video'));
    const second = high.link.renegotiate();
    const third = high.link.renegotiate();
    expect(third).toBe(second);
    await settle();
    expect(offersMade(high)).toBe(before + 1);
    expect(answers.held).toHaveLength(1);
    expect(high.link.pc.signalingState).toBe('have-local-offer');

    await answers.release();
    await second;
    await settle();
    expect(offersMade(high)).toBe(before + 2);
    await answers.release();
    await settle();
    expect(high.link.pc.signalingState).toBe('stable');
    expect(low.link.pc.signalingState).toBe('stable');
    expect((high.link.pc as FakePeerConnection).mLineCount()).toBe(3);
    expect(high.log.matching('ignored')).toEqual([]);
    expect(low.log.lines.filter((l) => l.level === 'warn' || l.level === 'error')).toEqual([]);
    expect(high.closed).toEqual([]);
  });

  it('an answer that never comes holds the next offer back only for a while', async () => {
    const { high, timers } = await openLinks();
    const before = offersMade(high);
    holdAnswers(high);
    high.link.addTrack(new FakeTrack('audio'));
    await high.link.renegotiate();
    const next = high.link.renegotiate();
    await settle();
    expect(offersMade(high)).toBe(before + 1);
    timers.advance(ANSWER_WAIT_MS);
    await next;
    expect(offersMade(high)).toBe(before + 2);
    expect(high.log.matching('no answer from', 'renegotiating anyway')).toHaveLength(1);
  });

  it('replacing a sender\'s track makes no offer and keeps its m-line', async () => {
    const { high, low } = await openLinks();
    const sender = high.link.addTrack(new FakeTrack('video'));
    await high.link.renegotiate();
    await settle();
    const before = offersMade(high);
    const screen = new FakeTrack('video');
    await high.link.replaceTrack(sender, screen);
    expect(sender.track).toBe(screen);
    await high.link.replaceTrack(sender, null);
    expect(sender.track).toBeNull();
    await settle();
    expect(offersMade(high)).toBe(before);
    expect(offersMade(low)).toBe(0);
  });
});

describe('fingerprints and lengths', () => {
  it.each([
    ['v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=application 9\r\n', 'AB:CD:EF'],
    ['v=0\na=fingerprint:sha-1 11:22\na=fingerprint:sha-256 ab:cd\n', 'ab:cd'],
    ['v=0\r\na=fingerprint:SHA-256 AB:01  \r\n', 'AB:01'],
    ['v=0\r\na=fingerprint:sha-1 11:22\r\n', null],
    ['', null],
  ])('sha256Fingerprint(%j) is %j', (sdp, expected) => {
    expect(sha256Fingerprint(sdp)).toBe(expected);
  });

  it.each([
    ['', 0],
    ['abc', 3],
    ['é', 2],
    ['€', 3],
    ['😀', 4],
    ['\ud800', 3],
  ])('utf8Length(%j) is %i', (text, bytes) => {
    expect(utf8Length(text)).toBe(bytes);
    if (!/[\ud800-\udfff]/.test(text)) expect(new TextEncoder().encode(text).length).toBe(bytes);
  });
});

describe('close', () => {
  it('runs once whatever closes it, with the reason recorded first', async () => {
    const { high, low } = await openLinks();
    high.link.close('ice-failed');
    high.link.close('ice-timeout');
    await settle();
    expect(high.closed).toEqual(['ice-failed']);
    expect(low.closed).toEqual([undefined]);
    expect(high.link.isAlive()).toBe(false);
    expect((high.link.pc as FakePeerConnection).closed).toBe(true);
    expect((low.link.pc as FakePeerConnection).closed).toBe(true);
  });
});

describe('STUN and TURN server errors', () => {
  it('are logged once per server and error code, with the code the server gave', () => {
    const log = new RecordingLogger();
    const link = unconnectedLink(log);
    const fire = (url: string, errorCode: number, errorText: string) =>
      link.pc.onicecandidateerror?.({ url, errorCode, errorText } as RTCPeerConnectionIceErrorEvent);
    fire('turn:198.51.100.100:3478?transport=udp', 401, 'Unauthorized');
    fire('turn:198.51.100.100:3478?transport=udp', 401, 'Unauthorized');
    fire('turn:198.51.100.100:3478?transport=udp', 701, '');
    fire('stun:198.51.100.100:3478', 701, 'STUN host lookup received error.');
    expect(log.matching('ICE server turn:198.51.100.100:3478?transport=udp failed for aaaaaaaa...: 401 Unauthorized')).toHaveLength(1);
    expect(log.matching('ICE server turn:198.51.100.100:3478?transport=udp failed for aaaaaaaa...: 701')).toHaveLength(1);
    expect(log.matching('ICE server stun:198.51.100.100:3478 failed', '701 STUN host lookup')).toHaveLength(1);
    link.close();
    expect(link.pc.onicecandidateerror).toBeNull();
  });
});
