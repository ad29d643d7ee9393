import { STORAGE_KEYS } from '../../services/storageKeys';
import {
  readStored,
  writeStored,
  type CategoryLogger,
  type Clock,
  type FetchLike,
  type KeyValueStorage,
  type Timers,
} from '../deps';
import type { GeoPoint } from './discoveryTypes';

export const GEO_CACHE_LIFETIME_MS = 7 * 24 * 60 * 60 * 1000;
export const LOCATION_TIMEOUT_MS = 4000;
export const LOCATION_MAX_AGE_MS = 60 * 60 * 1000;
export const IP_LOOKUP_TIMEOUT_MS = 4000;

/** The platform location service (`navigator.geolocation`). */
export interface LocationService {
  getCurrentPosition(
    onSuccess: (position: { coords: { latitude: number; longitude: number } }) => void,
    onError: (error: { message: string }) => void,
    options: { enableHighAccuracy: boolean; timeout: number; maximumAge: number },
  ): void;
}

export interface PositionDeps {
  storage: KeyValueStorage;
  log: CategoryLogger;
  /** Absent when the platform has no location service. */
  location?: LocationService | null;
  fetch: FetchLike;
  /** Base of the IP-geolocation service, e.g. "https://geo.example"; "/json/" is appended. */
  ipLookupBaseUrl: string;
  timers: Timers;
  now: Clock;
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function inRange(geo: GeoPoint): boolean {
  return geo.lat >= -90 && geo.lat <= 90 && geo.lng >= -180 && geo.lng <= 180;
}

/** The stored position when it is well formed and younger than seven days. */
export function readCachedPosition(storage: KeyValueStorage, now: Clock): GeoPoint | null {
  const raw = readStored(storage, STORAGE_KEYS.geo);
  if (raw === null) return null;
  try {
    const entry = JSON.parse(raw) as { geo?: { lat?: unknown; lng?: unknown }; ts?: unknown };
    const lat = entry?.geo?.lat;
    const lng = entry?.geo?.lng;
    if (!isNumber(lat) || !isNumber(lng) || !isNumber(entry.ts)) return null;
    return now() - entry.ts < GEO_CACHE_LIFETIME_MS ? { lat, lng } : null;
  } catch {
    return null;
  }
}

function cachePosition(deps: PositionDeps, geo: GeoPoint): void {
  // A full or disabled storage only costs us the cache.
  writeStored(deps.storage, STORAGE_KEYS.geo, JSON.stringify({ geo, ts: deps.now() }));
}

function askLocationService(service: LocationService): Promise<GeoPoint> {
  return new Promise((resolve, reject) => {
    service.getCurrentPosition(
      (position) => resolve({ lat: position.coords.latitude, lng: position.coords.longitude }),
      // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the location service's own GeolocationPositionError, which the caller logs as it is
      (error) => reject(error),
      { enableHighAccuracy: false, timeout: LOCATION_TIMEOUT_MS, maximumAge: LOCATION_MAX_AGE_MS },
    );
  });
}

async function askIpLookup(deps: PositionDeps): Promise<GeoPoint | null> {
  const abort = new AbortController();
  const timer = deps.timers.setTimeout(() => abort.abort(), IP_LOOKUP_TIMEOUT_MS);
  try {
    const response = await deps.fetch(`${deps.ipLookupBaseUrl.replace(/\/+$/, '')}/json/`, {
      signal: abort.signal,
    });
    if (!response.ok) return null;
    const body = (await response.json()) as { status?: unknown; lat?: unknown; lon?: unknown };
    if (body?.status !== 'success' || !isNumber(body.lat) || !isNumber(body.lon)) return null;
    return { lat: body.lat, lng: body.lon };
  } catch {
    return null;
  } finally {
    deps.timers.clearTimeout(timer);
  }
}

/**
 * Finds our approximate position: the location service first, the
 * IP-geolocation service when that fails. A found position is cached.
 */
export async function findPosition(deps: PositionDeps): Promise<GeoPoint | null> {
  if (!deps.location) return null;
  let geo: GeoPoint | null;
  try {
    geo = await askLocationService(deps.location);
  } catch (error) {
    const message = (error as { message?: unknown } | null)?.message;
    deps.log.warn('geolocation unavailable:', typeof message === 'string' ? message : String(error));
    geo = await askIpLookup(deps);
  }
  if (geo === null || !isNumber(geo.lat) || !isNumber(geo.lng) || !inRange(geo)) return null;
  cachePosition(deps, geo);
  return geo;
}
