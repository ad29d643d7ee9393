import { STORAGE_KEYS } from './storageKeys';
import { readStored, writeStored } from './storage';

export function notificationsEnabled(): boolean {
  return readStored(STORAGE_KEYS.notifications) !== 'false';
}

export function setNotificationsEnabled(enabled: boolean): void {
  writeStored(STORAGE_KEYS.notifications, String(enabled));
}

export function soundsEnabled(): boolean {
  return readStored(STORAGE_KEYS.sounds) !== 'false';
}

export function setSoundsEnabled(enabled: boolean): void {
  writeStored(STORAGE_KEYS.sounds, String(enabled));
}

/** Off unless the stored text is exactly "true"; no screen changes it. */
export function botAutoApproveEnabled(): boolean {
  return readStored(STORAGE_KEYS.botAutoApprove) === 'true';
}
