import type { LocalStatus, PresenceTracker, PresenceWord } from '../net/peer/presence';
import { log as appLog, peerTag, type CategoryLogger } from '../services/logger';
import type { PeerLinks } from './dispatcher';
import { wire } from './envelope';
import type { SessionModule } from './sessionModule';

export interface PresenceExchangeDeps {
  tracker: PresenceTracker;
  /** The links as senders see them. */
  links: PeerLinks;
  linkedPeers(): readonly string[];
  /** Whether the latest network map lists the peer. */
  inNetworkMap(peerId: string): boolean;
  /** Announced statuses or bot flags changed. */
  onRemoteChange(): void;
  log?: CategoryLogger;
}

/**
 * Presence over the links: our status goes to a peer when its link opens and
 * to every linked peer when it changes; a peer's announcement is recorded and
 * forgotten when its link closes (its bot flag stays).
 */
export class PresenceExchange {
  private readonly log: CategoryLogger;
  private readonly undo: (() => void)[] = [];

  constructor(private readonly deps: PresenceExchangeDeps) {
    this.log = deps.log ?? appLog.webrtc;
  }

  /** "online", "away" or "offline": a peer is reachable when linked or listed in the network map. */
  displayed(peerId: string): PresenceWord {
    const reachable = this.deps.links.isLinked(peerId) || this.deps.inNetworkMap(peerId);
    return this.deps.tracker.displayed(peerId, reachable);
  }

  readonly module: SessionModule = {
    handlers: {
      presence: (_ctx, peerId, envelope) => {
        this.log.debug(`presence from ${peerTag(peerId)}: ${envelope.status}`);
        this.deps.tracker.record(peerId, envelope.status, envelope.isBot);
      },
    },
    linkOpen: {
      announcePresence: (peerId) => this.announce(peerId, this.deps.tracker.localStatus()),
    },
    linkClose: (peerId) => this.deps.tracker.forget(peerId),
    begin: () => {
      const { tracker } = this.deps;
      this.undo.push(tracker.startTracking());
      this.undo.push(tracker.subscribe(() => this.deps.onRemoteChange()));
      this.undo.push(
        tracker.subscribeLocal((status) => {
          for (const peerId of this.deps.linkedPeers()) this.announce(peerId, status);
        }),
      );
    },
    end: () => {
      for (const undo of this.undo.splice(0).reverse()) undo();
    },
  };

  private announce(peerId: string, status: LocalStatus): void {
    this.deps.links.send(peerId, wire({ type: 'presence', status }));
  }
}
