/**
 * Two call controllers over two real peer links joined by the fake WebRTC
 * network, each side with its own fake media, timers and log: the calls
 * module end to end without a browser. Envelopes cross the data channel and
 * reach the other controller as the dispatcher would hand them on.
 */
import { FakeRtcNetwork, settle, type FakePeerConnection } from '../../testing/fakeRtc';
import { ManualTimers, RecordingLogger } from '../../testing/manualTimers';
import { PeerLink } from '../../net/peer/peerLink';
import type { PeerSignal } from '../../net/peer/rtc';
import { wire, type Envelope } from '../../messaging/envelope';
import { CallController } from '../callController';
import { FakeMedia } from './fakeMedia';

export const HIGH = 'b'.repeat(64);
export const LOW = 'a'.repeat(64);
/** A third peer each side takes as linked (no link: what goes to it is only recorded). */
export const THIRD = 'c'.repeat(64);

export interface CallEnd {
  id: string;
  controller: CallController;
  link: PeerLink;
  media: FakeMedia;
  timers: ManualTimers;
  log: RecordingLogger;
  /** Envelopes this side received, in order. */
  received: Envelope[];
  /** Envelopes this side sent to its peer, in order. */
  sent: Envelope[];
  /** Envelopes this side sent to the third peer. */
  sentToThird: Envelope[];
  storage: Map<string, string>;
  /** What this side takes the other for. */
  peerIsBot: boolean;
  pc(): FakePeerConnection;
}

export interface CallPairOptions {
  /** Replaces what reaches `to` from its peer (a scripted bot answers instead of a controller). */
  onEnvelope?: (to: CallEnd, envelope: Envelope) => boolean;
}

export async function callPair(options: CallPairOptions = {}) {
  const network = new FakeRtcNetwork();
  const ends: Record<string, CallEnd> = {};
  const make = (self: string, other: string): CallEnd => {
    const timers = new ManualTimers();
    const log = new RecordingLogger();
    const media = new FakeMedia();
    const storage = new Map<string, string>();
    const end = { id: self, media, timers, log, received: [], sent: [], sentToThird: [], storage, peerIsBot: false } as unknown as CallEnd;
    end.link = new PeerLink({
      peerId: other,
      localPeerId: self,
      sendSignal: (payload: PeerSignal) => queueMicrotask(() => void ends[other]!.link.handleSignal(payload)),
      createPeerConnection: network.createPeerConnection,
      iceServers: [],
      timers,
      log,
      handlers: {
        onMessage: (_l, data) => {
          const envelope = JSON.parse(String(data)) as Envelope;
          end.received.push(envelope);
          if (options.onEnvelope?.(end, envelope)) return;
          void end.controller.handleCallSignal(other, envelope);
        },
        onTrack: (_l, event) => end.controller.handleTrack(other, event),
        onClose: () => end.controller.cleanupForPeer(other),
      },
    });
    end.controller = new CallController({
      links: {
        send: (peerId, text) => {
          if (peerId === THIRD) return Boolean(end.sentToThird.push(JSON.parse(text) as Envelope));
          if (peerId !== other) return false;
          end.sent.push(JSON.parse(text) as Envelope);
          return end.link.send(text);
        },
        isLinked: (peerId) => peerId === THIRD || (peerId === other && end.link.isOpen()),
      },
      mediaLink: (peerId) => (peerId === other && end.link.isAlive() ? end.link : undefined),
      isBot: () => end.peerIsBot,
      iceServers: () => [],
      createPeerConnection: network.createPeerConnection,
      media,
      storage: {
        getItem: (k) => storage.get(k) ?? null,
        setItem: (k, v) => void storage.set(k, v),
        removeItem: (k) => void storage.delete(k),
      },
      timers,
      now: () => 1_000_000 + timers.now(),
      log,
      wire,
    });
    end.pc = () => end.link.pc as FakePeerConnection;
    ends[self] = end;
    return end;
  };
  const caller = make(HIGH, LOW);
  const callee = make(LOW, HIGH);
  await caller.link.createOffer();
  await settle();
  return { caller, callee, network };
}

/** Media sections of the latest description each side made, by kind. */
export function mLines(end: CallEnd): Record<string, number> {
  const sdp = end.pc().createdDescriptions.at(-1)?.sdp ?? '';
  const count = (kind: string) => (sdp.match(new RegExp(`^m=${kind} `, 'gm')) ?? []).length;
  return { application: count('application'), audio: count('audio'), video: count('video') };
}

export const typesSent = (end: CallEnd) => end.sent.map((e) => e.type);
export { settle };
