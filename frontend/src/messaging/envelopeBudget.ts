/**
 * How large the envelopes to one peer may be. A link carries at most its
 * negotiated largest message (another implementation may take only 64 KiB)
 * and a receiver takes at most 512 KiB: the smaller wins. Senders of long
 * lists (history answers, history requests) cut them to fit.
 */
import { utf8Length } from '../net/peer/rtc';
import type { PeerLinks } from './dispatcher';
import { MAX_ENVELOPE_BYTES } from './envelope';

/** UTF-8 bytes one envelope to the peer may take. */
export function envelopeBudget(links: PeerLinks, peerId: string): number {
  const linkLimit = links.maxMessageSize?.(peerId);
  return linkLimit !== undefined && linkLimit > 0 ? Math.min(linkLimit, MAX_ENVELOPE_BYTES) : MAX_ENVELOPE_BYTES;
}

/**
 * The last (newest) of `ids` that fit, as the elements of a JSON array, in
 * `budget` bytes beside `emptyEnvelope`: the envelope's text with no ids.
 */
export function newestIdsWithin(ids: readonly string[], emptyEnvelope: string, budget: number): string[] {
  let bytes = utf8Length(emptyEnvelope);
  let first = ids.length;
  while (first > 0) {
    const cost = utf8Length(JSON.stringify(ids[first - 1])) + (first < ids.length ? 1 : 0);
    if (bytes + cost > budget) break;
    bytes += cost;
    first -= 1;
  }
  return first === 0 ? [...ids] : ids.slice(first);
}
