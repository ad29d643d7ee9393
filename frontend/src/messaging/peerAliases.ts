import { createEventStore, type ReadableStore } from '../services/eventStore';

/** What the message store reads of the aliases: which id an id stands for now. */
export interface PeerAliasLookup {
  /** The id this one is known by now: the end of its rotations, ours for a former id of ours; itself otherwise. */
  current(peerId: string): string;
  /** Every other id that stands for this one now (its earlier ids), in no defined order. */
  formerIds(peerId: string): readonly string[];
}

export const NO_ALIASES: PeerAliasLookup = { current: (id) => id, formerIds: () => [] };

/** A former identity of this installation: its id, and its X25519 public key (the secret stays in the core). */
export interface FormerLocalIdentity {
  peerId: string;
  x25519Public: string;
}

/**
 * The ids that are one person. An identity rotation (ours, or a peer's that
 * the user acknowledged) leaves the old id standing for the new one: its
 * conversation is shown inside the new id's and its stored rows stay as they
 * are. Former ids of ours stand for the local id of today; a peer's old id
 * stands for the id it rotated to, following later rotations of that one too.
 *
 * Observable: the version moves with every change, so the message store
 * files its conversations again.
 */
export class PeerAliases implements ReadableStore<number>, PeerAliasLookup {
  /** A peer's old id → the id it rotated to (acknowledged rotations). */
  private readonly rotatedTo = new Map<string, string>();
  /** A former id of ours → its X25519 public key. */
  private readonly formerLocal = new Map<string, string>();
  private readonly resolved = new Map<string, string>();
  private readonly events = createEventStore();
  private version = 0;

  /** `localPeerId`: our id of today, null before the identity is known. */
  constructor(private readonly localPeerId: () => string | null | undefined = () => null) {}

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): number => this.version;

  /** Whether any id stands for another. */
  get empty(): boolean {
    return this.rotatedTo.size === 0 && this.formerLocal.size === 0;
  }

  current(peerId: string): string {
    if (this.empty) return peerId;
    let found = this.resolved.get(peerId);
    if (found === undefined) {
      found = this.resolve(peerId);
      // Before our id is known a former id of ours stands for nothing yet: not kept.
      if (this.formerLocal.size === 0 || this.localPeerId()) this.resolved.set(peerId, found);
    }
    return found;
  }

  formerIds(peerId: string): readonly string[] {
    if (this.empty) return [];
    const ids = new Set([...this.rotatedTo.keys(), ...this.formerLocal.keys()]);
    return [...ids].filter((id) => id !== peerId && this.current(id) === peerId);
  }

  /** Whether the id was ours before a rotation. */
  isFormerLocal(peerId: string): boolean {
    return this.formerLocal.has(peerId);
  }

  /** The X25519 public key of a former id of ours. */
  formerLocalKey(peerId: string): string | undefined {
    return this.formerLocal.get(peerId);
  }

  /** Our former identities, as the core keeps them (replaces what was set before). */
  setFormerLocal(identities: readonly FormerLocalIdentity[]): void {
    this.formerLocal.clear();
    for (const { peerId, x25519Public } of identities) this.formerLocal.set(peerId, x25519Public);
    this.changed();
  }

  /** A peer's acknowledged rotations, old id → new id (added to those held). */
  addRotations(rotations: Iterable<readonly [string, string]>): void {
    let added = false;
    for (const [oldId, newId] of rotations) {
      if (oldId === newId || this.rotatedTo.get(oldId) === newId) continue;
      this.rotatedTo.set(oldId, newId);
      added = true;
    }
    if (added) this.changed();
  }

  /** Follows the rotations to their end; a loop (which the trust module refuses to make) ends where it closes. */
  private resolve(peerId: string): string {
    const local = this.localPeerId();
    const seen = new Set<string>();
    let id = peerId;
    for (;;) {
      if (local && this.formerLocal.has(id)) return local;
      const next = this.rotatedTo.get(id);
      if (next === undefined || seen.has(next)) return id;
      seen.add(id);
      id = next;
    }
  }

  private changed(): void {
    this.resolved.clear();
    this.version += 1;
    this.events.notify();
  }
}
