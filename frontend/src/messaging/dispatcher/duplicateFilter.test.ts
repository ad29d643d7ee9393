import { afterEach, describe, expect, it, vi } from 'vitest';
import { DuplicateFilter, reactionKey } from '../dispatcher';
import { BOB, CAROL, dispatchHarness, ID, manualClock, NOW } from '../testing/dispatchHarness';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('duplicate filter', () => {
  const reaction = (action: string, emoji = '👍') => ({ type: 'message-reaction', messageId: ID, emoji, action });
  const edit = (newBody: string) => ({ type: 'message-edit', messageId: ID, newBody });

  it('drops only a repeat of the latest reaction of a peer on a message and emoji', async () => {
    const t = dispatchHarness();
    const outcomes = [];
    for (const action of ['add', 'add', 'remove', 'add', 'remove', 'remove']) outcomes.push(await t.json(reaction(action)));
    expect(outcomes).toEqual(['handled', 'duplicate', 'handled', 'handled', 'handled', 'duplicate']);
    await expect(t.json(reaction('add', '🎉'))).resolves.toBe('handled');
    await expect(t.json(reaction('remove'), CAROL)).resolves.toBe('handled');
    t.monotonic.advance(300_000);
    await expect(t.json(reaction('remove'))).resolves.toBe('handled');
    expect(t.log.lines).toEqual([]);
  });

  it('drops only a repeat of the latest edit body: A, B, A all apply', async () => {
    const t = dispatchHarness();
    const outcomes = [];
    for (const body of ['A', 'B', 'A', 'A']) outcomes.push(await t.json(edit(body)));
    expect(outcomes).toEqual(['handled', 'handled', 'handled', 'duplicate']);
    expect(t.received.map((r) => (r.envelope as { newBody: string }).newBody)).toEqual(['A', 'B', 'A']);
  });

  it('filters deletions per id and passes on the fresh ones', async () => {
    const t = dispatchHarness();
    await t.json({ type: 'message-deleted', messageIds: ['x', 'y'] });
    await t.json({ type: 'message-deleted', messageIds: ['y', 'z'] });
    await expect(t.json({ type: 'message-deleted', messageIds: ['x', 'z'] })).resolves.toBe('duplicate');
    expect(t.received.map((r) => r.envelope)).toEqual([
      { type: 'message-deleted', messageIds: ['x', 'y'] },
      { type: 'message-deleted', messageIds: ['z'] },
    ]);
  });

  it('is not held open by a wall clock stepped back', () => {
    const perf = vi.spyOn(performance, 'now').mockReturnValue(10_000);
    const wall = vi.spyOn(Date, 'now').mockReturnValue(NOW);
    const filter = new DuplicateFilter();
    expect(filter.isDuplicate('delete:b:x')).toBe(false);
    wall.mockReturnValue(NOW - 3_600_000);
    perf.mockReturnValue(310_000);
    expect(filter.isDuplicate('delete:b:x')).toBe(false);
  });

  it('holds at most its cap, dropping the oldest first', () => {
    const clock = manualClock();
    const filter = new DuplicateFilter(clock, 1_000);
    for (let i = 0; i < 1_500; i++) {
      filter.isDuplicate(`k${i}`);
      clock.advance(1);
    }
    expect(filter.size).toBe(1_000);
    expect(filter.isDuplicate('k1499')).toBe(true);
    expect(filter.isDuplicate('k500')).toBe(true);
    expect(filter.size).toBe(1_000);
    expect(filter.isDuplicate('k499')).toBe(false); // was dropped; now the newest
    expect(filter.isDuplicate('k501')).toBe(true);
    expect(filter.isDuplicate('k500')).toBe(false); // the oldest went for k499
  });

  it('sweeps expired entries, keeping fresh ones, when past the cap', () => {
    const clock = manualClock();
    const filter = new DuplicateFilter(clock, 4);
    filter.isDuplicate('old1');
    filter.isDuplicate('old2');
    clock.advance(300_000);
    filter.isDuplicate('new1');
    filter.isDuplicate('new2');
    filter.isDuplicate('new3'); // 5 > 4: the expired two go
    expect(filter.size).toBe(3);
    expect(filter.isDuplicate('new1')).toBe(true);
  });

  it('keeps keys short whatever the peer sends as a message id', () => {
    expect(reactionKey(BOB, 'x'.repeat(400_000), '👍').length).toBeLessThan(120);
    expect(reactionKey(BOB, 'y'.repeat(400_000), '👍')).not.toBe(reactionKey(BOB, 'x'.repeat(400_000), '👍'));
  });
});
