import { describe, expect, it } from 'vitest';
import { dayLabel, daysBetween, editedTitle, isoTime, NO_DAY, NO_TIME, sameDay, timeLabel } from './dates';

describe('day separators and times', () => {
  const now = new Date(2026, 11, 16, 0, 30).getTime();
  it.each([
    [new Date(2026, 11, 16, 0, 0), 'Today'],
    [new Date(2026, 11, 15, 23, 59), 'Yesterday'],
    [new Date(2026, 11, 10, 12, 0), new Date(2026, 11, 10).toLocaleDateString('en-US', { weekday: 'long' })],
    [new Date(2026, 11, 9, 12, 0), 'December 9'],
    [new Date(2025, 11, 31, 12, 0), 'December 31, 2025'],
  ])('labels %s as %s', (when, label) => {
    expect(dayLabel(when.getTime(), now, 'en-US')).toBe(label);
  });

  it('counts calendar days between local midnights, not 24-hour spans', () => {
    expect(daysBetween(new Date(2026, 11, 15, 23, 59).getTime(), now)).toBe(1);
    expect(daysBetween(new Date(2026, 2, 28, 12).getTime(), new Date(2026, 2, 30, 1).getTime())).toBe(2);
  });

  it('writes times as two-digit hours and minutes', () => {
    expect(timeLabel(new Date(2026, 0, 1, 7, 5).getTime())).toBe('07:05');
  });

  it.each([
    ['NaN', Number.NaN],
    ['infinite', Number.NEGATIVE_INFINITY],
    ['one past the last date', 8_640_000_000_000_001],
    ['one before the first date', -8_640_000_000_000_001],
    ['not a number at all', '1700000000000' as unknown as number],
  ])('a timestamp that is no date (%s) gets placeholders, never a throw', (_label, timestamp) => {
    expect(timeLabel(timestamp)).toBe(NO_TIME);
    expect(dayLabel(timestamp, now, 'en-US')).toBe(NO_DAY);
    expect(isoTime(timestamp)).toBeUndefined();
    expect(editedTitle(timestamp)).toBe('Edited');
    // Rows of no date share one separator, apart from the dated ones.
    expect(sameDay(timestamp, Number.NaN)).toBe(true);
    expect(sameDay(timestamp, now)).toBe(false);
  });

  it('the last date there is is still a date', () => {
    expect(isoTime(8_640_000_000_000_000)).toBe('+275760-09-13T00:00:00.000Z');
    expect(timeLabel(8_640_000_000_000_000)).toMatch(/^\d\d:\d\d$/);
  });
});
