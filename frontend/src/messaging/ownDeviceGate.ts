import type { ConnectionManager } from '../net/peer/connectionManager';
import type { NativeInvoke } from '../services/nativeCommands';
import { DeviceProofs } from './deviceProof';
import type { PeerLinks } from './dispatcher';
import { wire, type Envelope } from './envelope';
import type { SessionModule } from './sessionModule';
import type { OpeningGate } from './sessionPhases';

export interface OwnDeviceGateDeps {
  call: NativeInvoke;
  localPeerId(): string | null;
  links(): ConnectionManager | null;
  ended(): boolean;
  /** Our replication site id, sent with our proof (null without one). */
  localSiteId?(): string | null;
  /** The other device proved itself on the link it holds now: the rest of that link's opening may run. */
  onProven(peerId: string, proof: { siteId?: string }): void;
}

/**
 * The gate on the link keyed by our own peer id. The discovery server's word
 * that a device registered under our id is not enough: until that device's
 * proof verifies, the link carries only the key exchange and the proofs,
 * senders see no link, and what it sends waits for the proof (the dispatcher
 * drops everything but the key exchange and the proof meanwhile).
 */
export class OwnDeviceGate implements OpeningGate {
  private readonly proofs: DeviceProofs;
  /** Dispatches on the unproven own link run one after another, so the proof is checked before what follows it. */
  private queue: Promise<unknown> | null = null;

  constructor(private readonly deps: OwnDeviceGateDeps) {
    this.proofs = new DeviceProofs({ call: deps.call });
  }

  /** Whether the peer's link may carry everything: any other peer, or our own device once proven. */
  mayCarry(peerId: string): boolean {
    return peerId !== this.deps.localPeerId() || this.ownLinkProven();
  }

  /** Our own other device, proven on the link held now. */
  isProvenOwnDevice(peerId: string): boolean {
    return peerId === this.deps.localPeerId() && this.ownLinkProven();
  }

  holdsOpening(peerId: string): boolean {
    return !this.mayCarry(peerId);
  }

  /** The links as senders see them: the unproven link to our own id refuses everything. */
  readonly senders: PeerLinks = {
    send: (peerId, text) => this.mayCarry(peerId) && (this.deps.links()?.send(peerId, text) ?? false),
    isLinked: (peerId) => this.mayCarry(peerId) && (this.deps.links()?.isLinked(peerId) ?? false),
    maxMessageSize: (peerId) => this.deps.links()?.maxMessageSize(peerId),
    bufferedAmount: (peerId) => (this.mayCarry(peerId) ? (this.deps.links()?.bufferedAmount(peerId) ?? 0) : 0),
    whenBufferedAtMost: (peerId, low) =>
      this.mayCarry(peerId) ? (this.deps.links()?.whenBufferedAtMost(peerId, low) ?? Promise.resolve(false)) : Promise.resolve(false),
  };

  /** Runs a dispatch; on the unproven own link, after the dispatches before it. */
  sequence<T>(peerId: string, run: () => Promise<T>): Promise<T> {
    if (this.mayCarry(peerId)) return run();
    const queued = (this.queue ?? Promise.resolve()).then(run, run);
    this.queue = queued;
    return queued;
  }

  readonly module: SessionModule = {
    handlers: {
      'device-proof': (_ctx, peerId, envelope) => this.receive(peerId, envelope),
    },
    linkOpen: {
      proveOwnDevice: (peerId) => (peerId === this.deps.localPeerId() ? this.send(peerId) : undefined),
    },
    linkClose: (peerId) => {
      if (peerId === this.deps.localPeerId()) this.queue = null;
    },
  };

  private ownLinkProven(): boolean {
    const own = this.deps.localPeerId();
    return own !== null && this.proofs.isProven(this.deps.links()?.get(own));
  }

  private async send(peerId: string): Promise<void> {
    const link = this.deps.links()?.get(peerId);
    if (!link || this.deps.ended()) return;
    const fingerprints = { local: link.localFingerprint(), remote: link.remoteFingerprint() };
    // Past the gate: the proof is what opens it.
    const siteId = this.deps.localSiteId?.() ?? null;
    await this.proofs.send(
      peerId,
      fingerprints,
      (envelope) => this.deps.links()?.send(peerId, wire(envelope as unknown as Envelope)) ?? false,
      siteId === null ? {} : { siteId },
    );
  }

  private async receive(peerId: string, envelope: { signature?: unknown; siteId?: string }): Promise<void> {
    const link = this.deps.links()?.get(peerId);
    const own = this.deps.localPeerId();
    if (!link || own === null || this.proofs.isProven(link)) return;
    const fingerprints = { local: link.localFingerprint(), remote: link.remoteFingerprint() };
    if (!(await this.proofs.receive(peerId, own, link, fingerprints, envelope))) return;
    if (this.deps.links()?.get(peerId) === link && link.isOpen() && !this.deps.ended()) {
      this.queue = null;
      this.deps.onProven(peerId, envelope.siteId === undefined ? {} : { siteId: envelope.siteId });
    }
  }
}
