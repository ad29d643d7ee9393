import type { GeoPoint } from '../../messaging/network';

/** The id's 32-bit hash: h = h × 31 + code unit, truncated to 32 bits at each step. */
export function idHash(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i += 1) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  return h;
}

/**
 * How far a peer's dot sits from its reported position, in degrees, so that
 * peers at one place do not cover each other: up to a quarter of a degree
 * each way, fixed by the id.
 */
export function peerOffset(peerId: string): { dLat: number; dLng: number } {
  const h = idHash(peerId);
  return {
    dLat: ((h & 255) / 255 - 0.5) * 0.5,
    dLng: (((h >> 8) & 255) / 255 - 0.5) * 0.5,
  };
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The dot's position: the reported one moved by the id's offset, kept within the valid range. */
export function offsetPosition(peerId: string, geo: GeoPoint): GeoPoint {
  const { dLat, dLng } = peerOffset(peerId);
  return { lat: clamp(geo.lat + dLat, -90, 90), lng: clamp(geo.lng + dLng, -180, 180) };
}
