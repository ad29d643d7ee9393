import { readStored, writeStored, type KeyValueStorage } from './deps';

export const DEVICE_ID_KEY = 'quorvane:device-id';

/**
 * This installation's device id: created once on first use and kept for good
 * (an identity reset keeps it). Without working storage a fresh id is used
 * for this registration only.
 */
export function getOrCreateDeviceId(
  storage: KeyValueStorage,
  randomUUID: () => string = () => globalThis.crypto.randomUUID(),
): string {
  const stored = readStored(storage, DEVICE_ID_KEY);
  if (stored) return stored;
  const created = randomUUID();
  writeStored(storage, DEVICE_ID_KEY, created);
  return created;
}
