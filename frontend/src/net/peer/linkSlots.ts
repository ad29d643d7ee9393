/**
 * Who may have a peer connection. Chromium refuses a page more than 500 and
 * counts a closed one until it is garbage-collected, so offers from made-up
 * ids (a hostile discovery server, or a few hundred throwaway identities)
 * could leave no connection for anyone the user knows. Hence:
 * - links of strangers that are not yet open are capped at 50;
 * - 100 of the 500 are kept for accepted contacts and our own devices;
 * - a peer refused once is ignored (one log line) until the discovery server
 *   lists it again.
 * A link that closes is forgotten, and its slot freed, at once.
 */

export interface SlotLimits {
  /** Peer connections the page may hold. */
  total: number;
  /** Of those, kept for accepted contacts and our own devices. */
  trustedReserve: number;
  /** Links of other peers that may be setting up at once. */
  strangersOpening: number;
}

export const DEFAULT_SLOT_LIMITS: Readonly<SlotLimits> = { total: 500, trustedReserve: 100, strangersOpening: 50 };

/** Peers remembered as ignored; past this the longest ignored is forgotten (and may log once more). */
export const MAX_IGNORED_PEERS = 10_000;

/** What the slots need of a held link. */
export interface HeldLink {
  isOpen(): boolean;
}

export class LinkSlots {
  /** Peer ids of held links made for peers that were neither contacts nor our own id. */
  private readonly strangers = new Set<string>();
  private readonly ignored = new Set<string>();

  constructor(
    private readonly isTrusted: (peerId: string) => boolean,
    private readonly limits: Readonly<SlotLimits> = DEFAULT_SLOT_LIMITS,
  ) {}

  /**
   * Why no new link may be made for the peer now (the end of a log line),
   * or null when one may. `held` is every link held, by peer id.
   */
  refusal(peerId: string, held: ReadonlyMap<string, HeldLink>): string | null {
    const replacing = held.has(peerId) ? 1 : 0;
    if (held.size - replacing >= this.limits.total) return `${this.limits.total} peer connections are in use`;
    if (this.isTrusted(peerId)) return null;
    const strangers = this.strangers.size - (this.strangers.has(peerId) ? 1 : 0);
    if (strangers >= this.limits.total - this.limits.trustedReserve) {
      return `the last ${this.limits.trustedReserve} peer connections are kept for contacts`;
    }
    let opening = 0;
    for (const id of this.strangers) if (id !== peerId && !held.get(id)?.isOpen()) opening += 1;
    if (opening >= this.limits.strangersOpening) return `${this.limits.strangersOpening} links are still opening`;
    return null;
  }

  /** A link was made for the peer (trust is judged now, for the life of that link). */
  taken(peerId: string): void {
    if (this.isTrusted(peerId)) this.strangers.delete(peerId);
    else this.strangers.add(peerId);
  }

  /** The peer's link is no longer held. */
  released(peerId: string): void {
    this.strangers.delete(peerId);
  }

  /** Marks the peer ignored; true when it was not already (the caller logs then). */
  ignore(peerId: string): boolean {
    if (this.ignored.has(peerId)) return false;
    this.ignored.add(peerId);
    if (this.ignored.size > MAX_IGNORED_PEERS) {
      const oldest = this.ignored.values().next().value;
      if (oldest !== undefined) this.ignored.delete(oldest);
    }
    return true;
  }

  isIgnored(peerId: string): boolean {
    return this.ignored.has(peerId);
  }

  /** The discovery server listed the peer: it is heard again. */
  listed(peerId: string): void {
    this.ignored.delete(peerId);
  }
}
