// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { LineSegments, Mesh, Vector3 } from 'three';
import { arcPoints, buildArcLayer, type GlobeCoords } from './arcLayer';
import type { ArcMark } from './globeData';

// three-globe's projection: radius 100, y up.
const coords: GlobeCoords = (lat, lng, altitude) => {
  const phi = ((90 - lat) * Math.PI) / 180;
  const theta = ((90 - lng) * Math.PI) / 180;
  const r = 100 * (1 + altitude);
  return { x: r * Math.sin(phi) * Math.cos(theta), y: r * Math.cos(phi), z: r * Math.sin(phi) * Math.sin(theta) };
};
const style = { peerColor: '#60a5fa', serverColor: '#f59e0b', dash: 0.4, gap: 0.2, animateMs: 2500, serverTubeRadius: 0.25 };
const arc = (kind: ArcMark['kind'], endLng: number): ArcMark => ({ kind, startLat: 0, startLng: 0, endLat: 0, endLng });

describe('the arc layer', () => {
  it('runs each arc from its start to its end over the surface, highest in the middle', () => {
    const points = arcPoints(arc('peer', 90), coords);
    const at = (lng: number) => {
      const { x, y, z } = coords(0, lng, 0);
      return new Vector3(x, y, z);
    };
    expect(points[0]!.distanceTo(at(0))).toBeLessThan(0.5);
    expect(points.at(-1)!.distanceTo(at(90))).toBeLessThan(0.5);
    const heights = points.map((p) => p.length());
    expect(Math.max(...heights)).toBeCloseTo(heights[8]!, 6);
    // Half the angle between the ends (π/2) above the surface at the top.
    expect(heights[8]! / 100).toBeCloseTo(1 + Math.PI / 4 + 0.002, 6);
  });

  it('gives an arc whose ends meet a point, not a division by zero', () => {
    const points = arcPoints(arc('peer', 0), coords);
    expect(points.every((p) => Number.isFinite(p.x) && Number.isFinite(p.y) && Number.isFinite(p.z))).toBe(true);
  });

  it('draws every peer arc in one set of lines and every server arc in one mesh', () => {
    const arcs = [...Array.from({ length: 300 }, (_, i) => arc('peer', i / 10)), ...Array.from({ length: 10 }, (_, i) => arc('server', 100 + i))];
    const layer = buildArcLayer(arcs, coords, style);
    expect(layer.children).toHaveLength(2);
    const [lines, tubes] = layer.children;
    expect(lines).toBeInstanceOf(LineSegments);
    expect((lines as LineSegments).geometry.getIndex()!.count).toBe(300 * 16 * 2);
    expect(tubes).toBeInstanceOf(Mesh);
    expect((tubes as Mesh).geometry.getAttribute('arcT').count).toBe((tubes as Mesh).geometry.getAttribute('position').count);
    expect(buildArcLayer([], coords, style).children).toHaveLength(0);
  });
});
