import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TypingTracker } from './typingTracker';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('TypingTracker', () => {
  it('reports a copy of the set on every change; a repeated true restarts the 3 s timer', () => {
    const reports: string[][] = [];
    const tracker = new TypingTracker((peers) => reports.push([...peers]));
    tracker.handleTyping('p', true);
    vi.advanceTimersByTime(2_000);
    tracker.handleTyping('p', true);
    vi.advanceTimersByTime(2_999);
    expect(tracker.getTypingPeers().has('p')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(reports).toEqual([['p'], ['p'], []]);
  });

  it('false removes at once; clearPeer reports only when the peer was typing', () => {
    const reports: string[][] = [];
    const tracker = new TypingTracker((peers) => reports.push([...peers]));
    tracker.handleTyping('p', true);
    tracker.handleTyping('q', true);
    tracker.handleTyping('p', false);
    tracker.clearPeer('p');
    tracker.clearPeer('q');
    expect(reports).toEqual([['p'], ['p', 'q'], ['q'], []]);
    vi.advanceTimersByTime(5_000);
    expect(reports).toHaveLength(4);
  });

  it('destroy cancels every timer and empties the set without reporting', () => {
    const onChange = vi.fn();
    const tracker = new TypingTracker(onChange);
    tracker.handleTyping('p', true);
    onChange.mockClear();
    tracker.destroy();
    vi.advanceTimersByTime(5_000);
    expect(onChange).not.toHaveBeenCalled();
    expect(tracker.getTypingPeers().size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('hands out the same set object until it changes', () => {
    const tracker = new TypingTracker();
    const before = tracker.getTypingPeers();
    expect(tracker.getTypingPeers()).toBe(before);
    tracker.handleTyping('p', true);
    expect(tracker.getTypingPeers()).not.toBe(before);
  });
});
