import { describe, expect, it } from 'vitest';
import { utf8Length } from '../net/peer/rtc';
import type { PeerLinks } from './dispatcher';
import { envelopeBudget, newestIdsWithin } from './envelopeBudget';

const PEER = 'b'.repeat(64);

function links(maxMessageSize?: (peerId: string) => number | undefined): PeerLinks {
  return { send: () => true, isLinked: () => true, ...(maxMessageSize ? { maxMessageSize } : {}) };
}

describe('envelopeBudget', () => {
  it.each([
    ['a link that takes 64 KiB', 65_536, 65_536],
    ['a Chromium link', 262_144, 262_144],
    ['a link that takes more than receivers do', 1_048_576, 524_288],
    ['a link with no limit', Infinity, 524_288],
    ['no open link', undefined, 524_288],
    ['a nonsensical report', 0, 524_288],
  ])('%s: %s → %s', (_name, reported, budget) => {
    expect(envelopeBudget(links(() => reported), PEER)).toBe(budget);
  });

  it('takes the receivers’ limit from links that report nothing', () => {
    expect(envelopeBudget(links(), PEER)).toBe(524_288);
  });
});

describe('newestIdsWithin', () => {
  const ids = Array.from({ length: 50 }, (_, i) => `id-${String(i).padStart(3, '0')}-€`);
  const empty = JSON.stringify({ type: 'sync-request', conversationWith: PEER, knownIds: [], v: 1 });
  const textWith = (kept: string[]) => JSON.stringify({ type: 'sync-request', conversationWith: PEER, knownIds: kept, v: 1 });

  it('keeps the newest ids whose envelope fits, to the byte', () => {
    for (const budget of [utf8Length(textWith(ids.slice(-7))), utf8Length(textWith(ids.slice(-7))) + 5]) {
      const kept = newestIdsWithin(ids, empty, budget);
      expect(kept).toEqual(ids.slice(-7));
      expect(utf8Length(textWith(kept))).toBeLessThanOrEqual(budget);
    }
  });

  it('keeps all when they fit and none when not even one does', () => {
    expect(newestIdsWithin(ids, empty, 1_000_000)).toEqual(ids);
    expect(newestIdsWithin(ids, empty, utf8Length(empty) + 5)).toEqual([]);
    expect(newestIdsWithin([], empty, 10)).toEqual([]);
  });
});
