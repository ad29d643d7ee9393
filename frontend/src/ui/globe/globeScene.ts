import Globe, { type GlobeInstance } from 'globe.gl';
import { CanvasTexture, CircleGeometry, DoubleSide, Mesh, MeshBasicMaterial, MeshPhongMaterial, type Group, type Object3D } from 'three';
import { feature } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';
import countries from 'world-atlas/countries-110m.json';
import type { NetworkTopology } from '../../messaging/network';
import { buildArcLayer, disposeArcLayer, type ArcStyle } from './arcLayer';
import { buildGlobeData, type GlobeData, type GlobeViewer, type PeerMark, type ServerMark } from './globeData';
import { RedrawThrottle } from './redrawThrottle';
import { turnCamera, type Turn } from './turn';

/** What the globe asks of the screen around it. */
export interface GlobeSceneHandlers {
  openNode(url: string): void;
  openPeer(peerId: string): void;
  /** The text to show beside the pointer, or null to hide it. Never markup. */
  showTip(text: string | null): void;
  /** The first frame with the map's marks on it has been drawn. */
  firstFrame?(): void;
}

export interface GlobeSceneOptions {
  /** A remote earth image the user set; none by default (the earth is drawn from bundled data). */
  imageUrl?: string | null;
}

/** Counts of what is drawn, for the tests and the benchmark. */
export interface GlobeSceneStats {
  servers: number;
  peers: number;
  serverArcs: number;
  peerArcs: number;
  redraws: number;
}

export interface GlobeScene {
  show(topology: NetworkTopology, viewer: GlobeViewer): void;
  resize(width: number, height: number): void;
  stats(): GlobeSceneStats;
  /** Page coordinates of a server's triangle or a peer's dot, or null when it is not drawn. */
  screenPoint(kind: 'server' | 'peer', id: string): { x: number; y: number } | null;
  /** Runs the renderer's own hover hook for the mark, as a pointer over it would. */
  hover(kind: 'server' | 'peer', id: string): boolean;
  /** Runs the renderer's own click hook for the mark, as a click on it would. */
  click(kind: 'server' | 'peer', id: string): boolean;
  /** Turns the globe on its own (the benchmark's frames "while it turns"); off by default. */
  spin(on: boolean): void;
  /** Stops drawing frames (the marks, hooks and stats stay), or starts again. */
  pause(on: boolean): void;
  destroy(): void;
}

const SERVER_COLOR = '#22c55e';
const PEER_COLOR = '#3b82f6';
const ARC_STYLE: ArcStyle = {
  peerColor: '#60a5fa',
  serverColor: '#f59e0b',
  dash: 0.4,
  gap: 0.2,
  animateMs: 2500,
  serverTubeRadius: 0.25,
};
const MARK_ALTITUDE = 0.01;
const FOCUS_ALTITUDE = 0.8;
const TURN_MS = 1300;

/** Land and borders from Natural Earth's 1:110m countries, bundled with the app. */
function landFeatures() {
  const topology = countries as unknown as Topology<{ countries: GeometryCollection }>;
  return feature(topology, topology.objects.countries).features;
}

/** A round dot for the peers' point cloud, drawn here: nothing is fetched. */
function dotTexture(): CanvasTexture {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const context = canvas.getContext('2d');
  if (context) {
    // With a texture the library draws the cloud in the texture's own colours.
    context.fillStyle = PEER_COLOR;
    context.strokeStyle = '#dbeafe';
    context.lineWidth = 6;
    context.beginPath();
    context.arc(32, 32, 26, 0, Math.PI * 2);
    context.fill();
    context.stroke();
  }
  return new CanvasTexture(canvas);
}

const noLabel = () => '';

type HoverHook = (d: object | null, previous: object | null) => void;
type ClickHook = (d: object, event: MouseEvent, coords: { lat: number; lng: number; altitude: number }) => void;

/** The callback the renderer holds for one of its hooks (its setters read it back when called bare). */
const registered = <F>(hook: unknown, globe: GlobeInstance): F => (hook as (this: GlobeInstance) => F).call(globe);

/**
 * The network map on a three-dimensional globe (globe.gl): green triangles
 * for servers, blue dots for peers (the local one pulsing), dashed moving
 * arcs from peers to their servers and amber ones between servers (our own
 * layer, one draw call for each kind, see `buildArcLayer`). The
 * earth is a plain grey sphere with land and borders from bundled data.
 * Every tooltip hook of the library is turned off (they take HTML): the
 * names a peer chose reach the screen only through `showTip`, as text.
 */
export function createGlobeScene(host: HTMLElement, handlers: GlobeSceneHandlers, options: GlobeSceneOptions = {}): GlobeScene {
  const globe: GlobeInstance = new Globe(host, { animateIn: false, waitForGlobeReady: false });
  const triangle = new CircleGeometry(1.4, 3);
  const triangleMaterial = new MeshBasicMaterial({ color: SERVER_COLOR, side: DoubleSide });
  const dots = dotTexture();
  let data: GlobeData = { servers: [], peers: [], arcs: [], focus: null };
  let arcs: Group | null = null;
  let redraws = 0;
  let turned = false;
  let turn: Turn | null = null;
  let firstFrameAsked = false;
  let destroyed = false;

  globe
    .backgroundColor('rgba(0,0,0,0)')
    .globeMaterial(new MeshPhongMaterial({ color: '#3a3a3a' }))
    .showAtmosphere(true)
    .atmosphereColor('#9ca3af')
    .polygonsData(landFeatures())
    .polygonCapColor(() => '#6b6b6b')
    .polygonSideColor(() => 'rgba(0,0,0,0)')
    .polygonStrokeColor(() => '#a3a3a3')
    .polygonAltitude(0.004)
    .polygonsTransitionDuration(0)
    .objectLat('lat')
    .objectLng('lng')
    .objectAltitude(MARK_ALTITUDE)
    .objectFacesSurface(true)
    .objectThreeObject((): Object3D => new Mesh(triangle, triangleMaterial))
    .particleLat('lat')
    .particleLng('lng')
    .particleAltitude(MARK_ALTITUDE)
    .particlesSize(9)
    .particlesSizeAttenuation(false)
    .particlesTexture(() => dots)
    .ringLat('lat')
    .ringLng('lng')
    .ringColor(() => (t: number) => `rgba(59, 130, 246, ${1 - t})`)
    .ringMaxRadius(2.5)
    .ringPropagationSpeed(2)
    .ringRepeatPeriod(900)
    .customThreeObject((d: object) => (d as { arcs: Group }).arcs)
    // The library's tooltips take HTML; ours is text (showTip).
    .pointLabel(noLabel)
    .arcLabel(noLabel)
    .polygonLabel(noLabel)
    .pathLabel(noLabel)
    .particleLabel(noLabel)
    .labelLabel(noLabel)
    .objectLabel(noLabel)
    .customLayerLabel(noLabel)
    .pointerEventsFilter((_object, d) => d !== undefined && d !== null && ('url' in d || 'peerId' in d))
    .onObjectClick((d: object) => handlers.openNode((d as ServerMark).url))
    .onParticleClick((d: object) => handlers.openPeer((d as PeerMark).peerId))
    .onObjectHover((d: object | null) => handlers.showTip(d ? (d as ServerMark).label : null))
    .onParticleHover((d: object | null) => handlers.showTip(d && 'peerId' in d ? (d as PeerMark).label : null));
  if (options.imageUrl) globe.globeImageUrl(options.imageUrl);
  globe.controls().autoRotate = false;

  const afterFrame = (callback: () => void) => requestAnimationFrame(() => requestAnimationFrame(callback));

  const apply = (next: GlobeData) => {
    if (destroyed) return;
    data = next;
    redraws += 1;
    globe.objectsData(next.servers);
    globe.particlesData(next.peers.length > 0 ? [next.peers] : []);
    globe.ringsData(next.peers.filter((p) => p.local));
    const previous = arcs;
    arcs = buildArcLayer(next.arcs, (lat, lng, altitude) => globe.getCoords(lat, lng, altitude), ARC_STYLE);
    globe.customLayerData([{ arcs }]);
    if (previous) disposeArcLayer(previous);
    if (!firstFrameAsked) {
      firstFrameAsked = true;
      afterFrame(() => {
        if (!destroyed) handlers.firstFrame?.();
      });
    }
    if (!turned && next.focus) {
      turned = true;
      turn = turnCamera(globe, { ...next.focus, altitude: FOCUS_ALTITUDE }, TURN_MS);
    }
  };

  // Building the marks and handing them to the renderer runs from its own timer, at most once a second.
  const throttle = new RedrawThrottle<{ topology: NetworkTopology; viewer: GlobeViewer }>(({ topology, viewer }) =>
    apply(buildGlobeData(topology, viewer)),
  );

  const find = (kind: 'server' | 'peer', id: string): ServerMark | PeerMark | undefined =>
    kind === 'server' ? data.servers.find((s) => s.url === id) : data.peers.find((p) => p.peerId === id);

  return {
    show: (topology, viewer) => throttle.request({ topology, viewer }),
    resize: (width, height) => {
      globe.width(width).height(height);
    },
    stats: () => ({
      servers: data.servers.length,
      peers: data.peers.length,
      serverArcs: data.arcs.filter((a) => a.kind === 'server').length,
      peerArcs: data.arcs.filter((a) => a.kind === 'peer').length,
      redraws,
    }),
    screenPoint: (kind, id) => {
      const mark = find(kind, id);
      if (!mark) return null;
      const { x, y } = globe.getScreenCoords(mark.lat, mark.lng, MARK_ALTITUDE);
      const box = host.getBoundingClientRect();
      return { x: box.left + x, y: box.top + y };
    },
    hover: (kind, id) => {
      const mark = find(kind, id);
      if (!mark) return false;
      registered<HoverHook>(kind === 'server' ? globe.onObjectHover : globe.onParticleHover, globe)(mark, null);
      return true;
    },
    click: (kind, id) => {
      const mark = find(kind, id);
      if (!mark) return false;
      const event = new MouseEvent('click');
      const coords = { lat: mark.lat, lng: mark.lng, altitude: MARK_ALTITUDE };
      registered<ClickHook>(kind === 'server' ? globe.onObjectClick : globe.onParticleClick, globe)(mark, event, coords);
      return true;
    },
    spin: (on) => {
      turn?.cancel();
      const controls = globe.controls();
      controls.autoRotate = on;
      controls.autoRotateSpeed = 2;
    },
    pause: (on) => {
      if (on) globe.pauseAnimation();
      else globe.resumeAnimation();
    },
    destroy: () => {
      destroyed = true;
      throttle.cancel();
      turn?.cancel();
      // Each globe shown makes a WebGL context: give it back now rather than when the page collects it.
      globe.renderer().forceContextLoss();
      globe._destructor();
      if (arcs) disposeArcLayer(arcs);
      triangle.dispose();
      triangleMaterial.dispose();
      dots.dispose();
    },
  };
}
