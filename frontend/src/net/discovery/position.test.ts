// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS } from '../../services/storageKeys';
import type { FetchLike } from '../deps';
import { browserTimers } from '../deps';
import {
  GEO_CACHE_LIFETIME_MS,
  findPosition,
  readCachedPosition,
  type LocationService,
} from './position';
import { BrokenStorage, MemoryStorage, RecordingLog } from '../testing/fakes';

const NOW = 1_700_000_000_000;
const DAY = 24 * 60 * 60 * 1000;

describe('readCachedPosition', () => {
  const cached = (entry: unknown) => {
    const storage = new MemoryStorage();
    storage.setItem(STORAGE_KEYS.geo, typeof entry === 'string' ? entry : JSON.stringify(entry));
    return readCachedPosition(storage, () => NOW);
  };

  it.each([
    ['a day old', { geo: { lat: 52.5, lng: 13.4 }, ts: NOW - DAY }, { lat: 52.5, lng: 13.4 }],
    ['just under 7 days old', { geo: { lat: 1, lng: 2 }, ts: NOW - GEO_CACHE_LIFETIME_MS + 1 }, { lat: 1, lng: 2 }],
    ['exactly 7 days old', { geo: { lat: 1, lng: 2 }, ts: NOW - GEO_CACHE_LIFETIME_MS }, null],
    ['8 days old', { geo: { lat: 1, lng: 2 }, ts: NOW - 8 * DAY }, null],
    ['missing its time', { geo: { lat: 1, lng: 2 } }, null],
    ['with a text latitude', { geo: { lat: '1', lng: 2 }, ts: NOW }, null],
    ['not JSON', '{geo', null],
    ['JSON null', 'null', null],
  ])('an entry %s gives %j', (_label, entry, expected) => {
    expect(cached(entry)).toEqual(expected);
  });

  it('counts unreadable storage as no position', () => {
    expect(readCachedPosition(new BrokenStorage(), () => NOW)).toBeNull();
  });
});

describe('findPosition', () => {
  function deps(options: { location?: LocationService | null; answer?: unknown; ok?: boolean; fetchFails?: boolean }) {
    const storage = new MemoryStorage();
    const log = new RecordingLog();
    const fetch = vi.fn<FetchLike>(async () => {
      if (options.fetchFails) throw new Error('network down');
      return { ok: options.ok ?? true, json: async () => options.answer };
    });
    return {
      storage,
      log,
      fetch,
      input: {
        storage,
        log: log.discovery,
        location: options.location,
        fetch,
        ipLookupBaseUrl: 'https://geo.example.org/',
        timers: browserTimers,
        now: () => NOW,
      },
    };
  }

  const locatedAt = (latitude: number, longitude: number): LocationService => ({
    getCurrentPosition: (ok, _err, options) => {
      expect(options).toEqual({ enableHighAccuracy: false, timeout: 4000, maximumAge: 3_600_000 });
      ok({ coords: { latitude, longitude } });
    },
  });
  const locationFails: LocationService = {
    getCurrentPosition: (_ok, err) => err({ message: 'User denied Geolocation' }),
  };

  it('caches and returns the located position', async () => {
    const { input, storage, fetch } = deps({ location: locatedAt(48.14, 11.58) });
    expect(await findPosition(input)).toEqual({ lat: 48.14, lng: 11.58 });
    expect(JSON.parse(storage.getItem(STORAGE_KEYS.geo)!)).toEqual({ geo: { lat: 48.14, lng: 11.58 }, ts: NOW });
    expect(fetch).not.toHaveBeenCalled();
  });

  it('discards a latitude of 91 without caching it', async () => {
    const { input, storage } = deps({ location: locatedAt(91, 0) });
    expect(await findPosition(input)).toBeNull();
    expect(storage.getItem(STORAGE_KEYS.geo)).toBeNull();
  });

  it('resolves none without a location service', async () => {
    const { input, fetch } = deps({ location: null });
    expect(await findPosition(input)).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('falls back to the IP lookup, logging why', async () => {
    const { input, log, fetch, storage } = deps({
      location: locationFails,
      answer: { status: 'success', lat: 35.68, lon: 139.69 },
    });
    expect(await findPosition(input)).toEqual({ lat: 35.68, lng: 139.69 });
    expect(fetch.mock.calls[0]![0]).toBe('https://geo.example.org/json/');
    expect(log.texts('discovery')).toEqual(['geolocation unavailable: User denied Geolocation']);
    expect(storage.getItem(STORAGE_KEYS.geo)).not.toBeNull();
  });

  it.each([
    ['a failed status', { answer: { status: 'fail', lat: 1, lon: 2 } }],
    ['an HTTP error', { ok: false, answer: { status: 'success', lat: 1, lon: 2 } }],
    ['a text longitude', { answer: { status: 'success', lat: 1, lon: '2' } }],
    ['a longitude out of range', { answer: { status: 'success', lat: 1, lon: 181 } }],
    ['a network failure', { fetchFails: true }],
    ['a body that is not an object', { answer: null }],
  ])('resolves none when the IP lookup gives %s', async (_label, options) => {
    const { input, storage } = deps({ location: locationFails, ...options });
    expect(await findPosition(input)).toBeNull();
    expect(storage.getItem(STORAGE_KEYS.geo)).toBeNull();
  });

  it('gives up on an IP lookup that hangs for 4 s', async () => {
    vi.useFakeTimers();
    try {
      const { input } = deps({ location: locationFails });
      input.fetch.mockImplementation(
        (_url, init) =>
          new Promise((_resolve, reject) => init?.signal?.addEventListener('abort', () => reject(new Error('aborted')))),
      );
      const result = findPosition(input);
      await vi.advanceTimersByTimeAsync(4000);
      expect(await result).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
