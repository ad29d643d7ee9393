/** A point of view over the globe: where the camera looks and from how high (in globe radii). */
export interface PointOfView {
  lat: number;
  lng: number;
  altitude: number;
}

/** What a turn needs of the renderer. */
export interface PovTarget {
  pointOfView(): PointOfView;
  pointOfView(pov: PointOfView, transitionMs?: number): unknown;
}

export interface Turn {
  cancel(): void;
}

/** Cubic ease-out: fast at first, settling at the end. */
export const easeOutCubic = (t: number): number => 1 - (1 - Math.min(1, Math.max(0, t))) ** 3;

/** The point of view a fraction `t` of the way, the longitude taking the shorter way round. */
export function povBetween(from: PointOfView, to: PointOfView, t: number): PointOfView {
  const k = easeOutCubic(t);
  let dLng = to.lng - from.lng;
  if (dLng > 180) dLng -= 360;
  if (dLng < -180) dLng += 360;
  let lng = from.lng + dLng * k;
  if (lng > 180) lng -= 360;
  if (lng < -180) lng += 360;
  return { lat: from.lat + (to.lat - from.lat) * k, lng, altitude: from.altitude + (to.altitude - from.altitude) * k };
}

/**
 * Turns the camera to `to` over `durationMs` with a cubic ease-out, one
 * step per animation frame (the library's own transition eases in and out).
 */
export function turnCamera(globe: PovTarget, to: PointOfView, durationMs: number, frame = requestAnimationFrame, cancelFrame = cancelAnimationFrame): Turn {
  const from = globe.pointOfView();
  let start: number | null = null;
  let handle = 0;
  const step = (time: number) => {
    start ??= time;
    const t = (time - start) / durationMs;
    globe.pointOfView(povBetween(from, to, t), 0);
    if (t < 1) handle = frame(step);
  };
  handle = frame(step);
  return { cancel: () => cancelFrame(handle) };
}
