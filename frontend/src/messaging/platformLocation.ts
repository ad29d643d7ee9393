import { browserTimers, type Clock, type KeyValueStorage } from '../net/deps';
import type { GeoPoint } from '../net/discovery/discoveryTypes';
import { findPosition, readCachedPosition, type LocationService } from '../net/discovery/position';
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

/** Where a session finds its position; either part may be replaced (tests do). */
export interface PositionSource {
  /** Our position when it is freshly cached; sent with the registration. */
  cachedPosition?: () => GeoPoint | null;
  /** Looks up the current position once per session, after the client connected. */
  locate?: () => Promise<GeoPoint | null>;
}

/** The position the registration carries: the cached one while it is fresh. */
export function registrationPosition(source: PositionSource, storage: KeyValueStorage): GeoPoint | null {
  return (source.cachedPosition ?? (() => readCachedPosition(storage, Date.now)))();
}

/** Looks the position up once and hands it to the discovery client, unless the session ended meanwhile. */
export async function sendPositionWhenFound(
  source: PositionSource,
  storage: KeyValueStorage,
  client: { updateGeo(geo: GeoPoint): void },
  ended: () => boolean,
): Promise<void> {
  const locate = source.locate ?? (() => locateWithPlatform(storage));
  const geo = await locate().catch(() => null);
  if (geo !== null && !ended()) client.updateGeo(geo);
}
