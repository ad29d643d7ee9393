/**
 * The few outside facilities the networking code needs, passed in by whoever
 * wires the client session. Each interface is the smallest slice of the
 * platform object it stands for, so the real thing (the logger service,
 * `window.localStorage`, `window.setTimeout`, `WebSocket`, `fetch`) fits it
 * directly and tests can hand in fakes.
 */

import type { CategoryLogger } from '../services/logger';

/** One logger category (`discovery`, `auth`, ...); the tag is added by the logger. */
export type { CategoryLogger };

/** The categories this folder writes to; the shared `log` object of the logger service fits. */
export interface NetLoggers {
  discovery: CategoryLogger;
  auth: CategoryLogger;
}

/** The part of `localStorage` we use. Any call may throw (quota, disabled storage). */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** Whatever the timer functions hand out; never null, so `TimerHandle | null` can mean "none". */
export type TimerHandle = NonNullable<unknown>;

/** Timer functions; looked up at call time by the default so fake timers apply. */
export interface Timers {
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
}

/** Milliseconds since the epoch. */
export type Clock = () => number;

export type FetchLike = (url: string, init?: { signal?: AbortSignal }) => Promise<{
  ok: boolean;
  json(): Promise<unknown>;
}>;

export const browserTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const systemClock: Clock = () => Date.now();

/** Reads a key, treating a storage that throws like an absent value. */
export function readStored(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a key; returns false when the storage refused. */
export function writeStored(storage: KeyValueStorage, key: string, value: string): boolean {
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeStored(storage: KeyValueStorage, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // Nothing to undo: a storage that cannot be written keeps what it had.
  }
}
