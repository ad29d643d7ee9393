/**
 * The duplicate filter for reactions, edits and deletions, the keys it files
 * them under, and the shared filter that outlives sessions.
 */

import { monotonicClock, type Clock } from './clock';

export const DUPLICATE_WINDOW_MS = 300_000;
/** Most entries held; at the cap the oldest go first. */
export const DUPLICATE_FILTER_CAP = 10_000;

interface SeenEntry {
  latest: string;
  at: number;
}

/**
 * Remembers, per key (peer, message and, for reactions, emoji), the latest
 * action or body seen and when. Only a repeat of that latest value within
 * 300 s is a duplicate: a reaction added, removed and added again, or an edit
 * to A, B and back to A, all apply. Entries stay in the order they were last
 * set; expired ones are swept from the front, and past the cap the oldest go.
 */
export class DuplicateFilter {
  private readonly seen = new Map<string, SeenEntry>();

  constructor(
    private readonly clock: Clock = monotonicClock,
    private readonly cap: number = DUPLICATE_FILTER_CAP,
  ) {}

  /** True when `latest` repeats the value last seen under `key` within 300 s; otherwise records it. */
  isDuplicate(key: string, latest = ''): boolean {
    const now = this.clock();
    const entry = this.seen.get(key);
    if (entry !== undefined) {
      // The time of a repeat is not refreshed: it expires 300 s after it was first seen.
      if (entry.latest === latest && now - entry.at < DUPLICATE_WINDOW_MS) return true;
      this.seen.delete(key);
    }
    this.seen.set(key, { latest, at: now });
    if (this.seen.size > this.cap) this.sweep(now);
    return false;
  }

  get size(): number {
    return this.seen.size;
  }

  private sweep(now: number): void {
    for (const [key, entry] of this.seen) {
      if (this.seen.size <= this.cap && now - entry.at < DUPLICATE_WINDOW_MS) break;
      this.seen.delete(key);
    }
  }
}

/**
 * A short stand-in for a long text in filter keys and values (53-bit hash and
 * length). Message ids and bodies come from the peer and may be long; a
 * collision can only make that same peer's own action count as a repeat.
 */
export function digest(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return `${text.length.toString(36)}.${(4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36)}`;
}

const SHORT_KEY_PART = 64;
const keyPart = (text: string): string => (text.length <= SHORT_KEY_PART ? text : `#${digest(text)}`);

export const reactionKey = (peerId: string, messageId: string, emoji: string): string =>
  `reaction:${peerId}:${keyPart(messageId)}:${emoji}`;
export const editKey = (peerId: string, messageId: string): string => `edit:${peerId}:${keyPart(messageId)}`;
export const deleteKey = (peerId: string, messageId: string): string => `delete:${peerId}:${keyPart(messageId)}`;

/** The filter of this front end: it outlives sessions. */
export const sharedDuplicateFilter = new DuplicateFilter();
