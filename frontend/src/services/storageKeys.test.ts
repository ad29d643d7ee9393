import { describe, expect, it } from 'vitest';
import { DRAFT_KEY_PREFIX, draftKey, SESSION_STORAGE_KEYS, STORAGE_KEYS } from './storageKeys';

describe('storage keys', () => {
  it('keep the names that stored data was written under', () => {
    // A changed string here silently drops what users have stored.
    expect({ ...STORAGE_KEYS, ...SESSION_STORAGE_KEYS }).toEqual({
      logLevel: 'quorvane:log-level',
      theme: 'quorvane:theme',
      notifications: 'quorvane:notifications',
      sounds: 'quorvane:sounds',
      notificationNameOnly: 'quorvane:notification-name-only',
      botAutoApprove: 'quorvane:bot-auto-approve',
      metrics: 'quorvane:metrics',
      sidebar: 'quorvane:sidebar',
      sidebarNetwork: 'quorvane:sidebar-network',
      deviceId: 'quorvane:device-id',
      knownServers: 'quorvane:known-servers',
      preferredServer: 'quorvane:preferred-server',
      geo: 'quorvane:geo',
      globeImageUrl: 'quorvane:globe-image-url',
      audioInputDeviceId: 'quorvane:audioInputDeviceId',
      audioOutputDeviceId: 'quorvane:audioOutputDeviceId',
      botStunServer: 'quorvane:bot-stun-server',
      lastIdentity: 'quorvane:last-identity',
      bridgeToken: 'quorvane:bridge-token',
    });
  });

  it('put each draft under the prefix and its conversation id', () => {
    expect(draftKey('01HZX3K2M4N5P6Q7R8S9T0V1W2')).toBe('quorvane:draft:01HZX3K2M4N5P6Q7R8S9T0V1W2');
    expect(Object.values(STORAGE_KEYS).some((key) => key.startsWith(DRAFT_KEY_PREFIX))).toBe(false);
  });

  it('never give two settings the same key', () => {
    const all = [...Object.values(STORAGE_KEYS), ...Object.values(SESSION_STORAGE_KEYS)];
    expect(new Set(all).size).toBe(all.length);
  });
});
