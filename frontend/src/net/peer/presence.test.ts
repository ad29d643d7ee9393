// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ManualTimers, RecordingLogger } from '../../testing/manualTimers';
import { ACTIVITY_EVENTS, IDLE_LIMIT_MS, MAX_ANNOUNCED, MAX_BOT_FLAGS, PresenceTracker, type LocalStatus } from './presence';

function tracker() {
  const timers = new ManualTimers();
  const target = new EventTarget();
  const log = new RecordingLogger();
  const presence = new PresenceTracker({ target, now: timers.now, timers, log });
  const changes: LocalStatus[] = [];
  presence.subscribeLocal((status) => changes.push(status));
  return { timers, target, log, presence, changes };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('local status', () => {
  it('turns away within 30 s after five idle minutes, and online again on input', () => {
    const { timers, target, log, presence, changes } = tracker();
    presence.startTracking();
    timers.advance(IDLE_LIMIT_MS - 1);
    expect(presence.localStatus()).toBe('online');
    timers.advance(30_000);
    expect(presence.localStatus()).toBe('away');
    expect(changes).toEqual(['away']);
    expect(log.texts()).toEqual(['presence: local status → away']);

    target.dispatchEvent(new Event('mousemove'));
    expect(presence.localStatus()).toBe('online');
    expect(changes).toEqual(['away', 'online']);
  });

  it.each(ACTIVITY_EVENTS)('"%s" counts as activity', (type) => {
    const { timers, target, presence } = tracker();
    presence.startTracking();
    timers.advance(IDLE_LIMIT_MS - 10_000);
    target.dispatchEvent(new Event(type));
    timers.advance(30_000);
    expect(presence.localStatus()).toBe('online');
  });

  it('the idle check reads the injected monotonic clock, not the wall clock', () => {
    const { timers, presence } = tracker();
    presence.startTracking();
    // The wall clock steps back an hour; nothing should notice.
    vi.spyOn(Date, 'now').mockReturnValue(Date.now() - 3_600_000);
    timers.advance(IDLE_LIMIT_MS + 30_000);
    expect(presence.localStatus()).toBe('away');
  });

  it('advanceIdleClock makes us away at once without moving any timer', () => {
    const { timers, target, presence, changes } = tracker();
    presence.startTracking();
    presence.advanceIdleClock(5 * 60_000 + 30_000);
    expect(presence.localStatus()).toBe('away');
    expect(timers.now()).toBe(0);
    expect(timers.count).toBe(1);
    target.dispatchEvent(new Event('mousemove'));
    expect(changes).toEqual(['away', 'online']);
  });

  it('a second start does nothing; stop removes the listeners and the check', () => {
    const { timers, target, presence } = tracker();
    const stop = presence.startTracking();
    const again = presence.startTracking();
    again();
    expect(timers.count).toBe(1);
    presence.advanceIdleClock(IDLE_LIMIT_MS);
    stop();
    expect(timers.count).toBe(0);
    target.dispatchEvent(new Event('keydown'));
    expect(presence.localStatus()).toBe('away');
  });
});

describe('other peers', () => {
  it.each([
    ['online', undefined, 'online', false],
    ['away', true, 'away', true],
    ['away', 'true', 'away', false],
    ['away', 1, 'away', false],
    ['offline', true, undefined, false],
    [null, true, undefined, false],
  ] as const)('status %j with isBot %j: announced %j, bot %j', (status, isBot, announced, bot) => {
    const { presence } = tracker();
    presence.record('p', status, isBot);
    expect(presence.announcedStatus('p')).toBe(announced);
    expect(presence.isBot('p')).toBe(bot);
  });

  it('a bot flag stays after the link closes, and a later isBot false clears it', () => {
    const { presence } = tracker();
    presence.record('bot', 'online', true);
    presence.forget('bot');
    expect(presence.isBot('bot')).toBe(true);
    presence.record('bot', 'online');
    expect(presence.isBot('bot')).toBe(true);
    presence.record('bot', 'online', false);
    expect(presence.isBot('bot')).toBe(false);
  });

  it('shows offline when unreachable, else the announced status or online', () => {
    const { presence } = tracker();
    presence.record('p', 'away');
    expect(presence.displayed('p', false)).toBe('offline');
    expect(presence.displayed('p', true)).toBe('away');
    presence.forget('p');
    expect(presence.displayed('p', true)).toBe('online');
    expect(presence.displayed('never-seen', true)).toBe('online');
  });

  it('the version moves on changes only', () => {
    const { presence } = tracker();
    const seen: number[] = [];
    presence.subscribe(() => seen.push(presence.getVersion()));
    presence.record('p', 'online');
    presence.record('p', 'online');
    presence.record('p', 'offline');
    presence.record('p', 'online', true);
    presence.forget('p');
    presence.forget('p');
    expect(seen).toEqual([1, 2, 3]);
  });

  it('keeps 500 announced statuses, dropping the earliest inserted', () => {
    const { presence } = tracker();
    for (let i = 0; i <= MAX_ANNOUNCED; i += 1) presence.record(`peer${i}`, 'away');
    expect(presence.announcedStatus('peer0')).toBeUndefined();
    expect(presence.displayed('peer0', true)).toBe('online');
    expect(presence.announcedStatus('peer1')).toBe('away');
    expect(presence.announcedStatus(`peer${MAX_ANNOUNCED}`)).toBe('away');
  });

  it('keeps a bounded number of bot flags; the oldest dropped reads as not a bot', () => {
    const { presence } = tracker();
    presence.record('bot0', 'online', true);
    presence.record('bot1', 'online', true);
    presence.record('bot0', 'online', true); // announced again: newest now
    for (let i = 2; i < MAX_BOT_FLAGS + 1; i += 1) presence.record(`bot${i}`, 'online', true);
    expect(presence.isBot('bot1')).toBe(false);
    expect(presence.isBot('bot0')).toBe(true);
    expect(presence.isBot(`bot${MAX_BOT_FLAGS}`)).toBe(true);
  });
});
