import type { PeerInfo } from '../net/discovery/discoveryTypes';
import type { ConnectionManager } from '../net/peer/connectionManager';
import type { CounterName } from '../services/usageCounters';

/** What the screens read of the directory. */
export interface DirectoryView {
  /** The peers the discovery server announces, in its order (joins at the end). */
  peers: readonly PeerInfo[];
  /** Peers linked during this session that the server no longer lists (shown offline). */
  departedPeers: readonly PeerInfo[];
}

export interface PeerDirectoryDeps {
  links(): ConnectionManager | null;
  count(name: CounterName): void;
  onChange(view: DirectoryView): void;
}

/**
 * The peers the discovery server lists, and the links its events start:
 * every listed peer is offered a link when ours is the greater id; a peer
 * that leaves has its link closed (with the link-close steps).
 */
export class PeerDirectory {
  private view: DirectoryView = { peers: [], departedPeers: [] };
  /** Peers that had an open link during this session. */
  private readonly everLinked = new Set<string>();

  constructor(private readonly deps: PeerDirectoryDeps) {}

  get peers(): readonly PeerInfo[] {
    return this.view.peers;
  }

  isListed(peerId: string): boolean {
    return this.view.peers.some((p) => p.peerId === peerId);
  }

  /** The display name the server lists for the peer, if any. */
  displayName(peerId: string): string | undefined {
    return this.view.peers.find((p) => p.peerId === peerId)?.displayName;
  }

  /** Remembers which peers were linked, so that one that leaves shows as departed. */
  noteLinked(peerIds: Iterable<string>): void {
    for (const peerId of peerIds) this.everLinked.add(peerId);
  }

  onPeerList(peers: readonly PeerInfo[]): void {
    const listed = new Set(peers.map((p) => p.peerId));
    this.set({ peers: [...peers], departedPeers: this.view.departedPeers.filter((p) => !listed.has(p.peerId)) });
    const links = this.deps.links();
    for (const peer of peers) links?.connect(peer.peerId);
    links?.notifyConnectionsChanged();
  }

  /**
   * A new peer goes to the end; a peer already listed is announced again when
   * its name changed, and its entry is updated in place.
   */
  onPeerJoined(peer: PeerInfo): void {
    this.deps.count('connections.opened');
    const listed = this.isListed(peer.peerId);
    this.set({
      peers: listed ? this.view.peers.map((p) => (p.peerId === peer.peerId ? peer : p)) : [...this.view.peers, peer],
      departedPeers: this.view.departedPeers.filter((p) => p.peerId !== peer.peerId),
    });
    this.deps.links()?.connect(peer.peerId, { onlyIfNew: true });
  }

  onPeerLeft(peerId: string): void {
    this.deps.count('connections.closed');
    const leaving = this.view.peers.find((p) => p.peerId === peerId);
    const departed = this.view.departedPeers.filter((p) => p.peerId !== peerId);
    this.set({
      peers: this.without(peerId),
      departedPeers: leaving && this.everLinked.has(peerId) ? [...departed, leaving] : this.view.departedPeers,
    });
    // Its close runs the link-close steps like any other.
    this.deps.links()?.closeAndRemove(peerId);
  }

  private without(peerId: string): PeerInfo[] {
    return this.view.peers.filter((p) => p.peerId !== peerId);
  }

  private set(view: DirectoryView): void {
    this.view = view;
    this.deps.onChange(view);
  }
}
