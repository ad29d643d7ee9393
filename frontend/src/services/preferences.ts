import { readStored, writeStored } from './storage';

/** Every local-storage key the front end uses. */
export const PREF_KEYS = {
  logLevel: 'quorvane:log-level',
  theme: 'quorvane:theme',
  notifications: 'quorvane:notifications',
  sounds: 'quorvane:sounds',
  botAutoApprove: 'quorvane:bot-auto-approve',
  metrics: 'quorvane:metrics',
  sidebar: 'quorvane:sidebar',
  deviceId: 'quorvane:device-id',
  knownServers: 'quorvane:known-servers',
  preferredServer: 'quorvane:preferred-server',
  geo: 'quorvane:geo',
  audioInputDeviceId: 'quorvane:audioInputDeviceId',
  audioOutputDeviceId: 'quorvane:audioOutputDeviceId',
} as const;

export function notificationsEnabled(): boolean {
  return readStored(PREF_KEYS.notifications) !== 'false';
}

export function setNotificationsEnabled(enabled: boolean): void {
  writeStored(PREF_KEYS.notifications, String(enabled));
}

export function soundsEnabled(): boolean {
  return readStored(PREF_KEYS.sounds) !== 'false';
}

export function setSoundsEnabled(enabled: boolean): void {
  writeStored(PREF_KEYS.sounds, String(enabled));
}

/** Off unless the stored text is exactly "true"; no screen changes it. */
export function botAutoApproveEnabled(): boolean {
  return readStored(PREF_KEYS.botAutoApprove) === 'true';
}
