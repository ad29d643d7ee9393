/**
 * Connection managers wired to each other in-process: what one sends with
 * `sendSignal` reaches the other's `handleSignal` in a microtask, in order.
 * Tests can hold the relay, release it, or drop chosen signals, and each side
 * records its events.
 */
import { ConnectionManager, type ConnectionEvents, type ConnectionManagerOptions } from '../net/peer/connectionManager';
import type { CloseReason } from '../net/peer/peerLink';
import type { PeerSignal } from '../net/peer/rtc';
import { FakeRtcNetwork, type FakePeerConnection } from './fakeRtc';
import { ManualTimers, RecordingLogger } from './manualTimers';

export interface RelayedSignal {
  from: LinkSide;
  to: LinkSide;
  payload: PeerSignal;
}

export class LinkSide {
  readonly log = new RecordingLogger();
  readonly opened: string[] = [];
  readonly closed: Array<{ peerId: string; reason: CloseReason | undefined }> = [];
  readonly messages: Array<{ peerId: string; data: unknown }> = [];
  readonly sentSignals: Array<{ target: string; payload: PeerSignal }> = [];
  readonly manager: ConnectionManager;
  /** The side our signals are delivered to. */
  peer: LinkSide | null = null;

  constructor(
    readonly peerId: string,
    readonly relay: SignalRelay,
    readonly fingerprint?: string,
    events: ConnectionEvents = {},
    options: Partial<ConnectionManagerOptions> = {},
  ) {
    this.manager = new ConnectionManager({
      ...options,
      localPeerId: peerId,
      sendSignal: (target, payload) => {
        this.sentSignals.push({ target, payload });
        // Only the paired side is reachable; signals to any other peer are lost.
        if (target === this.peer?.peerId) relay.send(this, payload);
      },
      createPeerConnection: options.createPeerConnection ?? relay.network.factory({ fingerprint }),
      timers: relay.timers,
      log: this.log,
      events: {
        onOpen: (id) => {
          this.opened.push(id);
        },
        onClose: (id, reason) => {
          this.closed.push({ peerId: id, reason });
        },
        onMessage: (id, data) => {
          this.messages.push({ peerId: id, data });
        },
        ...events,
      },
    });
  }

  /** The fake peer connection under our link to a peer. */
  pc(peerId: string): FakePeerConnection {
    const link = this.manager.get(peerId);
    if (!link) throw new Error(`no link to ${peerId}`);
    return link.pc as FakePeerConnection;
  }

  signalsOfType(type: PeerSignal['type']): PeerSignal[] {
    return this.sentSignals.map((s) => s.payload).filter((p) => p.type === type);
  }
}

export class SignalRelay {
  readonly network = new FakeRtcNetwork();
  readonly timers = new ManualTimers();
  held = false;
  readonly queue: RelayedSignal[] = [];
  /** Signals for which this returns true are lost. */
  drop: (signal: RelayedSignal) => boolean = () => false;

  side(peerId: string, fingerprint?: string, events?: ConnectionEvents, options?: Partial<ConnectionManagerOptions>): LinkSide {
    return new LinkSide(peerId, this, fingerprint, events, options);
  }

  /** Two sides whose signals reach each other. */
  pair(a: LinkSide, b: LinkSide): void {
    a.peer = b;
    b.peer = a;
  }

  send(from: LinkSide, payload: PeerSignal): void {
    const to = from.peer;
    if (!to) return;
    const signal = { from, to, payload };
    if (this.drop(signal)) return;
    if (this.held) {
      this.queue.push(signal);
      return;
    }
    queueMicrotask(() => void to.manager.handleSignal(from.peerId, payload));
  }

  /** Delivers what was held, in order, and stops holding. */
  release(): void {
    this.held = false;
    for (const { from, to, payload } of this.queue.splice(0)) {
      void to.manager.handleSignal(from.peerId, payload);
    }
  }
}

/** Peer ids that sort as their names say. */
export const LOW_ID = 'a'.repeat(64);
export const HIGH_ID = 'b'.repeat(64);
export const MID_ID = `a${'f'.repeat(63)}`;
