import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  COUNTER_SAVE_INTERVAL_MS,
  getCounter,
  incrementCounter,
  loadCounters,
  startCounterPersistence,
} from './usageCounters';

const stored = (): unknown => JSON.parse(localStorage.getItem('quorvane:metrics') ?? 'null');

describe('usage counters', () => {
  let stop: () => void = () => {};
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it('keeps only [text, number] pairs from the stored value', () => {
    localStorage.setItem(
      'quorvane:metrics',
      JSON.stringify([
        ['messages.sent', 4],
        ['messages.received', '7'],
        [3, 1],
        'junk',
        ['crypto.key_warnings', 2, 'extra'],
      ]),
    );
    loadCounters();
    expect(getCounter('messages.sent')).toBe(4);
    expect(getCounter('messages.received')).toBe(0);
    expect(getCounter('crypto.key_warnings')).toBe(2);
  });

  it('ignores a damaged value and replaces it at the next five-minute save', () => {
    localStorage.setItem('quorvane:metrics', '{not json');
    loadCounters();
    stop = startCounterPersistence();
    incrementCounter('connections.opened');
    incrementCounter('connections.opened', 2);
    vi.advanceTimersByTime(COUNTER_SAVE_INTERVAL_MS - 1);
    expect(localStorage.getItem('quorvane:metrics')).toBe('{not json');
    vi.advanceTimersByTime(1);
    expect(stored()).toEqual([['connections.opened', 3]]);
  });

  it('saves when the page goes away', () => {
    loadCounters();
    stop = startCounterPersistence();
    incrementCounter('webrtc.rejected');
    window.dispatchEvent(new Event('pagehide'));
    expect(stored()).toEqual([['webrtc.rejected', 1]]);
  });
});
