import { STORAGE_KEYS } from './storageKeys';
import { readStored, writeStored } from './storage';

export function notificationsEnabled(): boolean {
  return readStored(STORAGE_KEYS.notifications) !== 'false';
}

export function setNotificationsEnabled(enabled: boolean): void {
  writeStored(STORAGE_KEYS.notifications, String(enabled));
}

/** Off unless the stored text is exactly "true": message notifications then show only the sender's name. */
export function notificationNameOnly(): boolean {
  return readStored(STORAGE_KEYS.notificationNameOnly) === 'true';
}

export function setNotificationNameOnly(nameOnly: boolean): void {
  writeStored(STORAGE_KEYS.notificationNameOnly, String(nameOnly));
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
