// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { easeOutCubic, povBetween, turnCamera, type PointOfView } from './turn';

describe('the turn to the local peer', () => {
  it.each([
    [0, 0],
    [0.5, 0.875],
    [1, 1],
    [1.5, 1],
  ])('eases out: at %f of the time it has come %f of the way', (t, k) => {
    expect(easeOutCubic(t)).toBeCloseTo(k, 12);
  });

  it.each([
    ['eastward', { lat: 0, lng: 10, altitude: 2.5 }, { lat: 40, lng: 50, altitude: 0.8 }, { lat: 35, lng: 45, altitude: 2.5 - 1.7 * 0.875 }],
    ['across the date line', { lat: 0, lng: 170, altitude: 2.5 }, { lat: 0, lng: -170, altitude: 0.8 }, { lat: 0, lng: -172.5, altitude: 2.5 - 1.7 * 0.875 }],
  ])('halfway in time %s', (_label, from, to, expected) => {
    const pov = povBetween(from, to, 0.5);
    expect(pov.lat).toBeCloseTo(expected.lat, 9);
    expect(pov.lng).toBeCloseTo(expected.lng, 9);
    expect(pov.altitude).toBeCloseTo(expected.altitude, 9);
  });

  it('reaches the target at 1 300 ms and asks for no frame after', () => {
    let pov: PointOfView = { lat: 0, lng: 0, altitude: 2.5 };
    const frames: ((time: number) => void)[] = [];
    const globe = {
      pointOfView: ((next?: PointOfView) => {
        if (next) pov = next;
        return pov;
      }) as never,
    };
    turnCamera(globe, { lat: 20, lng: 30, altitude: 0.8 }, 1300, (cb) => frames.push(cb), () => {});
    for (const time of [1000, 1650, 2300]) frames.shift()!(time);
    expect(pov).toEqual({ lat: 20, lng: 30, altitude: 0.8 });
    expect(frames).toHaveLength(0);
  });
});
