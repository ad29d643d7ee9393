import { browserTimers, type Clock, type KeyValueStorage } from '../net/deps';
import type { GeoPoint } from '../net/discovery/discoveryTypes';
import { findPosition, type LocationService } from '../net/discovery/position';
import { log } from '../services/logger';

function platformLocation(): LocationService | null {
  return typeof navigator !== 'undefined' && navigator.geolocation ? navigator.geolocation : null;
}

/**
 * The platform location service only. No IP-geolocation service is
 * configured in this build, so that fallback has nowhere to go and fails
 * without a request.
 */
export function locateWithPlatform(storage: KeyValueStorage, now: Clock = Date.now): Promise<GeoPoint | null> {
  return findPosition({
    storage,
    log: log.discovery,
    location: platformLocation(),
    fetch: () => Promise.reject(new Error('no IP-geolocation service configured')),
    ipLookupBaseUrl: '',
    timers: browserTimers,
    now,
  });
}
