// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserTimers } from '../deps';
import {
  MAX_WATCH_IDS,
  normalizeWatchList,
  WATCH_COOLDOWN_MS,
  WATCH_PART_SIZE,
  WatchListSender,
  watchMessages,
} from './watchList';

const id = (n: number) => n.toString(16).padStart(64, '0');
const OWN = 'ab'.repeat(32);

describe('the list', () => {
  it('puts our own id first, lower-cases, drops repeats and what is not a peer id', () => {
    expect(normalizeWatchList(OWN.toUpperCase(), [id(2).toUpperCase(), 'nope', id(2), OWN, id(1)])).toEqual([
      OWN,
      id(2),
      id(1),
    ]);
  });

  it('holds at most 5 000 ids, our own among them', () => {
    const list = normalizeWatchList(OWN, Array.from({ length: 6000 }, (_, i) => id(i + 1)));
    expect(list).toHaveLength(MAX_WATCH_IDS);
    expect(list[0]).toBe(OWN);
  });

  it('goes out in parts that each fit one signalling text, all but the last marked more', () => {
    const ids = Array.from({ length: 2 * WATCH_PART_SIZE + 1 }, (_, i) => id(i + 1));
    const messages = watchMessages(ids) as Array<{ peers: string[]; more?: boolean }>;
    expect(messages.map((m) => [m.peers.length, m.more])).toEqual([
      [WATCH_PART_SIZE, true],
      [WATCH_PART_SIZE, true],
      [1, undefined],
    ]);
    expect(messages.flatMap((m) => m.peers)).toEqual(ids);
    for (const m of messages) expect(JSON.stringify(m).length).toBeLessThanOrEqual(64 * 1024);
    expect(watchMessages([])).toEqual([{ type: 'watch', peers: [] }]);
  });
});

describe('sending', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const sender = () => {
    const sent: object[][] = [];
    return { sent, watch: new WatchListSender(browserTimers, (m) => sent.push(m)) };
  };

  it('sends nothing until the server offers the feature, then the latest list', () => {
    const { sent, watch } = sender();
    watch.set([OWN]);
    watch.set([OWN, id(1)]);
    expect(sent).toEqual([]);
    watch.offer();
    expect(sent).toEqual([[{ type: 'watch', peers: [OWN, id(1)] }]]);
  });

  it('sends changes at most once per cooldown, the newest winning, and an unchanged list not at all', () => {
    const { sent, watch } = sender();
    watch.set([OWN]);
    watch.offer();
    watch.set([OWN, id(1)]);
    watch.set([OWN, id(2)]);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(WATCH_COOLDOWN_MS);
    expect(sent.at(-1)).toEqual([{ type: 'watch', peers: [OWN, id(2)] }]);
    vi.advanceTimersByTime(WATCH_COOLDOWN_MS);
    watch.set([OWN, id(2)]);
    expect(sent).toHaveLength(2);
  });

  it('waits for the offer again on a new socket, and sends the whole list there', () => {
    const { sent, watch } = sender();
    watch.set([OWN, id(1)]);
    watch.offer();
    watch.reset();
    watch.set([OWN, id(3)]);
    expect(sent).toHaveLength(1);
    watch.offer();
    expect(sent.at(-1)).toEqual([{ type: 'watch', peers: [OWN, id(3)] }]);
  });
});
