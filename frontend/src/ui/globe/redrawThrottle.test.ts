// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RedrawThrottle } from './redrawThrottle';

describe('RedrawThrottle', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = () => {
    const drawn: string[] = [];
    const throttle = new RedrawThrottle<string>((v) => drawn.push(v), 1000, {
      now: () => Date.now(),
      setTimeout: (cb, ms) => setTimeout(cb, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    return { drawn, throttle };
  };

  it('draws the first map from a timer, not in the caller', () => {
    const { drawn, throttle } = make();
    throttle.request('m1');
    expect(drawn).toEqual([]);
    vi.advanceTimersByTime(0);
    expect(drawn).toEqual(['m1']);
  });

  it('draws at most once a second, always the newest map', () => {
    const { drawn, throttle } = make();
    throttle.request('m1');
    vi.advanceTimersByTime(0);
    // A burst of 100 maps over 900 ms after the first.
    for (let i = 2; i <= 101; i += 1) {
      throttle.request(`m${i}`);
      vi.advanceTimersByTime(9);
    }
    expect(drawn).toEqual(['m1']);
    vi.advanceTimersByTime(100);
    expect(drawn).toEqual(['m1', 'm101']);
    throttle.request('m102');
    vi.advanceTimersByTime(999);
    expect(drawn).toEqual(['m1', 'm101']);
    vi.advanceTimersByTime(1);
    expect(drawn).toEqual(['m1', 'm101', 'm102']);
  });

  it('draws nothing after cancel', () => {
    const { drawn, throttle } = make();
    throttle.request('m1');
    throttle.cancel();
    vi.advanceTimersByTime(5000);
    expect(drawn).toEqual([]);
  });
});
