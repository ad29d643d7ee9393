import type { PeerLinks } from './dispatcher';
import { wire as defaultWire, type Envelope } from './envelope';

export type ReceiptKind = 'message-delivered' | 'message-read';

/** Ids per receipt envelope (receivers refuse more). */
export const MAX_RECEIPT_IDS = 1_000;
/**
 * Receipt envelopes per peer and kind within any 1 000 ms. Receivers take
 * 60 per fixed one-second window; half of that in every sliding second keeps
 * us under their limit whatever their window's phase.
 */
export const MAX_RECEIPTS_PER_SECOND = 30;
const WINDOW_MS = 1_000;
/** Most ids per peer and kind kept for a link that is down. */
export const MAX_OWED_IDS = 10_000;

export interface ReceiptTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ReceiptSenderOptions {
  links: PeerLinks;
  wire?: (envelope: Envelope) => string;
  /** A monotonic clock in ms. */
  now?: () => number;
  timers?: ReceiptTimers;
  maxIdsPerEnvelope?: number;
  maxPerSecond?: number;
}

const KINDS = ['message-delivered', 'message-read'] as const;

interface Lane {
  peerId: string;
  kind: ReceiptKind;
  /** Ids waiting to go, in the order they were given. */
  pending: Set<string>;
  /** Send times within the last second. */
  sentAt: number[];
  timer: unknown;
}

/**
 * Sends delivery and read receipts, direct and group alike. Each id is
 * acknowledged once per kind and peer for as long as the front end runs (not
 * persisted: after a reload the peer hears it again, which it ignores);
 * envelopes carry at most 1 000 ids and are paced under the receiver's rate
 * limit, so a long conversation is acknowledged in a few envelopes and an
 * arrival sends only the new id.
 */
export class ReceiptSender {
  private readonly acknowledged = new Map<string, Set<string>>();
  private readonly lanes = new Map<string, Lane>();
  /** Ids asked while the peer's link was not open, by lane key: they go when it is open again. */
  private readonly owed = new Map<string, Set<string>>();
  private readonly links: PeerLinks;
  private readonly wire: (envelope: Envelope) => string;
  private readonly now: () => number;
  private readonly timers: ReceiptTimers;
  private readonly maxIds: number;
  private readonly maxPerSecond: number;

  constructor(options: ReceiptSenderOptions) {
    this.links = options.links;
    this.wire = options.wire ?? defaultWire;
    this.now = options.now ?? (() => performance.now());
    this.timers = options.timers ?? {
      setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
    this.maxIds = options.maxIdsPerEnvelope ?? MAX_RECEIPT_IDS;
    this.maxPerSecond = options.maxPerSecond ?? MAX_RECEIPTS_PER_SECOND;
  }

  /**
   * Acknowledges the ids not acknowledged yet. Without an open link (a link
   * that is down, whose channel holds on) the ids are owed and go with
   * `resume`. Returns how many ids were newly queued.
   */
  send(peerId: string, kind: ReceiptKind, ids: Iterable<string>): number {
    const key = `${kind}:${peerId}`;
    const done = this.acknowledged.get(key);
    if (!this.links.isLinked(peerId)) {
      this.owe(key, ids, done);
      return 0;
    }
    let lane = this.lanes.get(key);
    let added = 0;
    for (const id of ids) {
      if (done?.has(id) || lane?.pending.has(id)) continue;
      if (!lane) {
        lane = { peerId, kind, pending: new Set(), sentAt: [], timer: undefined };
        this.lanes.set(key, lane);
      }
      lane.pending.add(id);
      added += 1;
    }
    if (lane && added > 0) this.pump(key, lane);
    return added;
  }

  /** Whether the id was acknowledged to the peer since the front end loaded. */
  wasAcknowledged(peerId: string, kind: ReceiptKind, id: string): boolean {
    return this.acknowledged.get(`${kind}:${peerId}`)?.has(id) ?? false;
  }

  /** The peer's link is open (again): what was owed while it was not goes now. */
  resume(peerId: string): void {
    for (const kind of KINDS) {
      const key = `${kind}:${peerId}`;
      const ids = this.owed.get(key);
      if (!ids) continue;
      this.owed.delete(key);
      this.send(peerId, kind, ids);
    }
  }

  /** The peer's link closed: what was waiting is dropped (it goes again when next asked). */
  clearPeer(peerId: string): void {
    for (const kind of KINDS) {
      this.dropLane(`${kind}:${peerId}`);
      this.owed.delete(`${kind}:${peerId}`);
    }
  }

  destroy(): void {
    for (const key of [...this.lanes.keys()]) this.dropLane(key);
    this.owed.clear();
  }

  private owe(key: string, ids: Iterable<string>, done: Set<string> | undefined): void {
    let owed = this.owed.get(key);
    for (const id of ids) {
      if (done?.has(id)) continue;
      if (!owed) this.owed.set(key, (owed = new Set()));
      owed.delete(id);
      owed.add(id);
      if (owed.size > MAX_OWED_IDS) owed.delete(owed.values().next().value!);
    }
  }

  /** Drops what waits; the lane's send times stay, since the receiver's limiter outlives links. */
  private dropLane(key: string): void {
    const lane = this.lanes.get(key);
    if (!lane) return;
    if (lane.timer !== undefined) this.timers.clearTimeout(lane.timer);
    lane.timer = undefined;
    lane.pending.clear();
  }

  private pump(key: string, lane: Lane): void {
    if (lane.timer !== undefined) return;
    while (lane.pending.size > 0) {
      const now = this.now();
      while (lane.sentAt.length > 0 && now - lane.sentAt[0]! >= WINDOW_MS) lane.sentAt.shift();
      if (lane.sentAt.length >= this.maxPerSecond) {
        const wait = Math.max(1, WINDOW_MS - (now - lane.sentAt[0]!));
        lane.timer = this.timers.setTimeout(() => {
          lane.timer = undefined;
          this.pump(key, lane);
        }, wait);
        return;
      }
      const batch: string[] = [];
      for (const id of lane.pending) {
        batch.push(id);
        if (batch.length >= this.maxIds) break;
      }
      for (const id of batch) lane.pending.delete(id);
      lane.sentAt.push(now);
      if (!this.deliver(lane, batch)) {
        // The link is gone: drop the rest; none of it counts as acknowledged.
        lane.pending.clear();
        return;
      }
      let done = this.acknowledged.get(key);
      if (!done) this.acknowledged.set(key, (done = new Set()));
      for (const id of batch) done.add(id);
    }
  }

  private deliver(lane: Lane, messageIds: string[]): boolean {
    try {
      return this.links.send(lane.peerId, this.wire({ type: lane.kind, messageIds }));
    } catch {
      return false;
    }
  }
}
