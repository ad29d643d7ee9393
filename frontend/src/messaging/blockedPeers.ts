import { log, peerTag } from '../services/logger';

/**
 * The user's block on peers, as the session applies it: a blocked peer's
 * offers are ignored and nothing is offered to it (the connection manager
 * asks `blocks`), and what an open link of its carries is dropped and the
 * link closed, said once per link. Our own id is never blocked.
 */
export class BlockedPeers {
  constructor(
    private readonly deps: {
      isBlockedPeer?: (peerId: string) => boolean;
      localPeerId: () => string | null;
      closeLink: (peerId: string) => void;
    },
  ) {}

  readonly blocks = (peerId: string): boolean =>
    peerId !== this.deps.localPeerId() && (this.deps.isBlockedPeer?.(peerId) ?? false);

  /** True, and the link closed, when the peer is blocked: what arrived on its link is dropped. */
  refuses(peerId: string): boolean {
    if (!this.blocks(peerId)) return false;
    log.webrtc.warn(`envelopes from ${peerTag(peerId)} ignored — the peer is blocked; closing its link`);
    this.deps.closeLink(peerId);
    return true;
  }
}
