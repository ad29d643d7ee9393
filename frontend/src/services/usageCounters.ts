import { STORAGE_KEYS } from './storageKeys';
import { readStored, writeStored } from './storage';

/** Local usage counters: counted and saved only; nothing displays or sends them. */
export type CounterName =
  | 'connections.opened'
  | 'connections.closed'
  | 'messages.sent'
  | 'messages.received'
  | 'messages.duplicate'
  | 'messages.persist_failed'
  | 'webrtc.rejected'
  | 'webrtc.rate_limited'
  | 'crypto.key_exchanges'
  | 'crypto.key_exchange_rejected'
  | 'crypto.key_rotations'
  | 'crypto.key_warnings';

export const COUNTER_SAVE_INTERVAL_MS = 300_000;

const counters = new Map<string, number>();

function parseStoredCounters(text: string | null): Array<[string, number]> {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return []; // A damaged value is ignored and replaced at the next save.
  }
  if (!Array.isArray(value)) return [];
  return value.filter(
    (pair): pair is [string, number] =>
      Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'number',
  );
}

export function loadCounters(): void {
  counters.clear();
  for (const [name, count] of parseStoredCounters(readStored(STORAGE_KEYS.metrics))) {
    counters.set(name, count);
  }
}

export function incrementCounter(name: CounterName, amount = 1): void {
  counters.set(name, (counters.get(name) ?? 0) + amount);
}

export function getCounter(name: CounterName): number {
  return counters.get(name) ?? 0;
}

/** Saving errors are ignored (the storage helper swallows them). */
export function saveCounters(): void {
  writeStored(STORAGE_KEYS.metrics, JSON.stringify([...counters]));
}

/** Saves every five minutes and when the page goes away; returns the stop function. */
export function startCounterPersistence(): () => void {
  const timer = setInterval(saveCounters, COUNTER_SAVE_INTERVAL_MS);
  window.addEventListener('pagehide', saveCounters);
  return () => {
    clearInterval(timer);
    window.removeEventListener('pagehide', saveCounters);
  };
}
