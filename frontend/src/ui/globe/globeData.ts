import { normalizeServerUrl, usableGeo, usablePeerCount, type GeoPoint, type NetworkTopology } from '../../messaging/network';
import { serverLabel } from '../main/DiscoveryPanel';
import { offsetPosition } from './peerOffset';

/** Longest label or tooltip the globe shows, in UTF-16 code units. */
export const MAX_GLOBE_LABEL = 50;
/** Server arcs join every two of the first this many servers (by URL): 64 × 63 / 2 arcs at most. */
export const MAX_ARC_SERVERS = 64;

export interface ServerMark {
  url: string;
  lat: number;
  lng: number;
  label: string;
}

export interface PeerMark {
  peerId: string;
  lat: number;
  lng: number;
  label: string;
  local: boolean;
}

export interface ArcMark {
  /** "server": between two servers (amber, thicker); "peer": from a peer to its server. */
  kind: 'server' | 'peer';
  startLat: number;
  startLng: number;
  endLat: number;
  endLng: number;
}

/** What the globe draws, built from one network map. */
export interface GlobeData {
  servers: ServerMark[];
  peers: PeerMark[];
  arcs: ArcMark[];
  /** Where the view turns to: the local peer's dot, else its server, else none. */
  focus: GeoPoint | null;
}

export interface GlobeViewer {
  localPeerId: string;
  connectedServerUrl: string | null;
}

/** Cuts a label to its first 50 code units, never leaving half of a surrogate pair. */
export function cutLabel(text: string): string {
  if (text.length <= MAX_GLOBE_LABEL) return text;
  const cut = text.slice(0, MAX_GLOBE_LABEL);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

const urlKey = (url: string) => normalizeServerUrl(url) ?? url;
const byUrl = (a: ServerMark, b: ServerMark) => (a.url < b.url ? -1 : a.url > b.url ? 1 : 0);

/**
 * The globe's marks: a triangle per server with a usable position, a dot per
 * peer with one (moved by its id's offset), an arc from each peer to its
 * server, and arcs between the first 64 servers by URL (a full map of
 * 5 000 servers would otherwise ask for 12.5 million). Positions that are
 * not finite or out of range count as unknown; labels are text, cut at 50.
 */
export function buildGlobeData(topology: NetworkTopology, viewer: GlobeViewer): GlobeData {
  const localId = viewer.localPeerId.toLowerCase();
  const servers: ServerMark[] = [];
  const serverAt = new Map<string, ServerMark>();
  for (const node of topology.servers) {
    const geo = usableGeo(node.geo);
    if (geo === null) continue;
    const mark = { url: node.url, ...geo, label: cutLabel(`${serverLabel(node.url)} (${usablePeerCount(node.peerCount)} peers)`) };
    servers.push(mark);
    if (!serverAt.has(urlKey(node.url))) serverAt.set(urlKey(node.url), mark);
  }

  const peers: PeerMark[] = [];
  const arcs: ArcMark[] = [];
  let focus: GeoPoint | null = null;
  let localServerUrl: string | null = viewer.connectedServerUrl;
  for (const peer of topology.peers) {
    const local = peer.peerId.toLowerCase() === localId;
    if (local) localServerUrl = peer.serverUrl;
    const geo = usableGeo(peer.geo);
    if (geo === null) continue;
    const dot = offsetPosition(peer.peerId, geo);
    peers.push({ peerId: peer.peerId, ...dot, label: cutLabel(`${peer.displayName} (${peer.fingerprint})`), local });
    if (local && focus === null) focus = dot;
    const server = serverAt.get(urlKey(peer.serverUrl));
    if (server) arcs.push({ kind: 'peer', startLat: dot.lat, startLng: dot.lng, endLat: server.lat, endLng: server.lng });
  }
  if (focus === null && localServerUrl !== null) {
    const server = serverAt.get(urlKey(localServerUrl));
    if (server) focus = { lat: server.lat, lng: server.lng };
  }

  const joined = [...servers].sort(byUrl).slice(0, MAX_ARC_SERVERS);
  for (let i = 0; i < joined.length; i += 1) {
    for (let j = i + 1; j < joined.length; j += 1) {
      const a = joined[i]!;
      const b = joined[j]!;
      arcs.push({ kind: 'server', startLat: a.lat, startLng: a.lng, endLat: b.lat, endLng: b.lng });
    }
  }
  return { servers, peers, arcs, focus };
}
