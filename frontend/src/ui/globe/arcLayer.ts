import {
  BufferAttribute,
  BufferGeometry,
  CatmullRomCurve3,
  Color,
  Group,
  LineSegments,
  Mesh,
  ShaderMaterial,
  TubeGeometry,
  Vector3,
  type Object3D,
} from 'three';
import { mergeGeometries } from 'three/examples/jsm/utils/BufferGeometryUtils.js';
import type { ArcMark } from './globeData';

/** Where the globe puts a position (three-globe's `getCoords`). */
export type GlobeCoords = (lat: number, lng: number, altitude: number) => { x: number; y: number; z: number };

export interface ArcStyle {
  peerColor: string;
  serverColor: string;
  /** Dash and gap as parts of an arc's length; the dashes travel one arc length in `animateMs`. */
  dash: number;
  gap: number;
  animateMs: number;
  /** Server arcs are tubes of this radius (globe radii / 100); peer arcs are lines. */
  serverTubeRadius: number;
}

const SEGMENTS = 16;

const toVector = ({ x, y, z }: { x: number; y: number; z: number }) => new Vector3(x, y, z);

/** Points along the great circle from start to end, lifted in the middle by half the angle between them. */
export function arcPoints(arc: ArcMark, coords: GlobeCoords, segments = SEGMENTS): Vector3[] {
  const start = toVector(coords(arc.startLat, arc.startLng, 0));
  const radius = start.length();
  const a = start.normalize();
  const b = toVector(coords(arc.endLat, arc.endLng, 0)).normalize();
  const angle = a.angleTo(b);
  const lift = angle / 2;
  const points: Vector3[] = [];
  for (let i = 0; i <= segments; i += 1) {
    const t = i / segments;
    // Spherical interpolation; two points at one place give a point.
    const direction =
      angle < 1e-6 ? a.clone() : a.clone().multiplyScalar(Math.sin((1 - t) * angle) / Math.sin(angle)).add(b.clone().multiplyScalar(Math.sin(t * angle) / Math.sin(angle)));
    points.push(direction.normalize().multiplyScalar(radius * (1 + lift * Math.sin(Math.PI * t) + 0.002)));
  }
  return points;
}

const vertexShader = `
attribute float arcT;
varying float vT;
void main() {
  vT = arcT;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const fragmentShader = `
uniform vec3 color;
uniform float opacity;
uniform float shift;
uniform float period;
uniform float dashPart;
varying float vT;
void main() {
  if (fract((vT - shift) / period) > dashPart) discard;
  gl_FragColor = vec4(color, opacity);
}`;

function dashMaterial(color: string, style: ArcStyle, opacity: number): ShaderMaterial {
  const period = style.dash + style.gap;
  return new ShaderMaterial({
    uniforms: {
      color: { value: new Color(color) },
      opacity: { value: opacity },
      shift: { value: 0 },
      period: { value: period },
      dashPart: { value: style.dash / period },
    },
    vertexShader,
    fragmentShader,
    transparent: opacity < 1,
  });
}

/** The dashes move on every frame the object is drawn. */
function animate(object: Object3D, material: ShaderMaterial, style: ArcStyle): void {
  object.onBeforeRender = () => {
    material.uniforms.shift!.value = (performance.now() / style.animateMs) % 1;
  };
}

function peerLines(arcs: readonly ArcMark[], coords: GlobeCoords, style: ArcStyle): LineSegments {
  const perArc = SEGMENTS + 1;
  const positions = new Float32Array(arcs.length * perArc * 3);
  const along = new Float32Array(arcs.length * perArc);
  const index = new Uint32Array(arcs.length * SEGMENTS * 2);
  arcs.forEach((arc, n) => {
    arcPoints(arc, coords).forEach((p, i) => {
      const v = n * perArc + i;
      positions.set([p.x, p.y, p.z], v * 3);
      along[v] = i / SEGMENTS;
      if (i < SEGMENTS) index.set([v, v + 1], (n * SEGMENTS + i) * 2);
    });
  });
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.setAttribute('arcT', new BufferAttribute(along, 1));
  geometry.setIndex(new BufferAttribute(index, 1));
  const material = dashMaterial(style.peerColor, style, 0.7);
  const lines = new LineSegments(geometry, material);
  animate(lines, material, style);
  return lines;
}

function serverTubes(arcs: readonly ArcMark[], coords: GlobeCoords, style: ArcStyle): Mesh | null {
  if (arcs.length === 0) return null;
  const tubes = arcs.map((arc) => {
    const tube = new TubeGeometry(new CatmullRomCurve3(arcPoints(arc, coords)), SEGMENTS, style.serverTubeRadius, 3, false);
    // The tube's u runs along it: the dash coordinate.
    const uv = tube.getAttribute('uv');
    const along = new Float32Array(uv.count);
    for (let i = 0; i < uv.count; i += 1) along[i] = uv.getX(i);
    tube.setAttribute('arcT', new BufferAttribute(along, 1));
    return tube;
  });
  const geometry = mergeGeometries(tubes);
  for (const tube of tubes) tube.dispose();
  if (!geometry) return null;
  const material = dashMaterial(style.serverColor, style, 1);
  const mesh = new Mesh(geometry, material);
  animate(mesh, material, style);
  return mesh;
}

/**
 * All arcs of a map as two objects, one draw call each: the peers' arcs as
 * one set of line segments, the servers' as one mesh of tubes, both dashed
 * by a shader whose dashes move. Drawn one object per arc, as the renderer's
 * own arc layer does, 5 000 peers took most of a second a frame.
 */
export function buildArcLayer(arcs: readonly ArcMark[], coords: GlobeCoords, style: ArcStyle): Group {
  const group = new Group();
  const peers = arcs.filter((a) => a.kind === 'peer');
  const servers = arcs.filter((a) => a.kind === 'server');
  if (peers.length > 0) group.add(peerLines(peers, coords, style));
  const tubes = serverTubes(servers, coords, style);
  if (tubes) group.add(tubes);
  return group;
}

/** Frees what the layer holds on the graphics card. */
export function disposeArcLayer(group: Group): void {
  for (const object of group.children as (Mesh<BufferGeometry, ShaderMaterial> | LineSegments<BufferGeometry, ShaderMaterial>)[]) {
    object.geometry.dispose();
    object.material.dispose();
  }
}
