// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { idHash, offsetPosition, peerOffset } from './peerOffset';

const HEX_A = 'f'.repeat(64);
const HEX_B = '0123456789abcdef'.repeat(4);

describe('peer dot offsets', () => {
  // Expected values worked out apart from this code (h = h * 31 + code, as a signed 32-bit integer).
  it.each([
    ['', 0, -0.25, -0.25],
    ['a', 97, -0.05980392156862746, -0.25],
    ['ab', 3105, -0.18529411764705883, -0.22647058823529412],
    ['zz', 3904, -0.12450980392156863, -0.22058823529411764],
    [HEX_A, -719022080, -0.25, 0.048039215686274506],
    [HEX_B, -190825824, 0.06372549019607843, -0.13627450980392158],
  ])('id %j hashes to %d and moves the dot by (%f, %f)', (id, hash, dLat, dLng) => {
    expect(idHash(id)).toBe(hash);
    const offset = peerOffset(id);
    expect(offset.dLat).toBeCloseTo(dLat, 12);
    expect(offset.dLng).toBeCloseTo(dLng, 12);
  });

  it.each([
    ['near the north pole', HEX_B, { lat: 89.99, lng: 10 }, { lat: 90, lng: 10 + -0.13627450980392158 }],
    ['near the date line', HEX_A, { lat: 0, lng: 179.99 }, { lat: -0.25, lng: 180 }],
    ['near the south pole and the date line', '', { lat: -89.9, lng: -179.9 }, { lat: -90, lng: -180 }],
    ['in the open', 'a', { lat: 10, lng: 20 }, { lat: 10 - 0.05980392156862746, lng: 19.75 }],
  ])('keeps a dot %s within the valid range', (_label, id, geo, expected) => {
    const moved = offsetPosition(id, geo);
    expect(moved.lat).toBeCloseTo(expected.lat, 12);
    expect(moved.lng).toBeCloseTo(expected.lng, 12);
    expect(Math.abs(moved.lat)).toBeLessThanOrEqual(90);
    expect(Math.abs(moved.lng)).toBeLessThanOrEqual(180);
  });
});
