import { STORAGE_KEYS } from '../../services/storageKeys';
import { readStored, writeStored, type KeyValueStorage } from '../deps';

/**
 * This installation's device id: created once on first use and kept for good
 * (an identity reset keeps it). Without working storage a fresh id is used
 * for this registration only.
 */
export function getOrCreateDeviceId(
  storage: KeyValueStorage,
  randomUUID: () => string = () => globalThis.crypto.randomUUID(),
): string {
  const stored = readStored(storage, STORAGE_KEYS.deviceId);
  if (stored) return stored;
  const created = randomUUID();
  writeStored(storage, STORAGE_KEYS.deviceId, created);
  return created;
}
