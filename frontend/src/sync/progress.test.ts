import { describe, expect, it } from 'vitest';
import { groupedCount, SyncProgress, syncingLine } from './progress';

describe('the sidebar count while history comes in', () => {
  it('shows only past 200 messages, rises with each batch, and goes when the last catch-up ends', () => {
    const progress = new SyncProgress();
    const seen: Array<number | null> = [];
    progress.subscribe(() => seen.push(progress.getSnapshot()));
    progress.add(500); // no catch-up running: nothing
    progress.begin();
    progress.add(150);
    progress.add(50);
    expect(progress.getSnapshot()).toBeNull();
    progress.add(1);
    progress.begin(); // a second device's catch-up counts in the same line
    progress.add(12_199);
    progress.end();
    expect(progress.getSnapshot()).toBe(12_400);
    progress.end();
    expect(seen).toEqual([201, 12_400, null]);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [12_400, '12 400'],
    [1_234_567, '1 234 567'],
  ])('groups %d as "%s"', (count, text) => {
    expect(groupedCount(count)).toBe(text);
  });

  it('reads as the sidebar line', () => {
    expect(syncingLine(12_400)).toBe('Syncing history… 12 400 messages');
  });
});
