import type { SessionState } from '../../messaging/clientSession';
import { buildServerTree, normalizeServerUrl, usableGeo, type ServerNode } from '../../messaging/network';
import type { ChatApi } from '../chat/chatApi';

/** Two spellings of one server URL name the same server. */
export const sameServer = (a: string | null, b: string | null): boolean =>
  a !== null && b !== null && (a === b || (normalizeServerUrl(a) ?? a) === (normalizeServerUrl(b) ?? b));

/** The rows of the server tree: the map's servers and the known ones missing from it, by URL. */
export function serverTree(api: ChatApi, topology: SessionState['topology']): ServerNode[] {
  return buildServerTree(topology, api.network?.knownServers() ?? []);
}

/** One server as the node screen shows it; a server named nowhere has no position, 0 peers and no version. */
export function serverNode(api: ChatApi, topology: SessionState['topology'], url: string): ServerNode {
  return serverTree(api, topology).find((node) => sameServer(node.url, url)) ?? { url, peerCount: 0, geo: null };
}

/** "lat, lng" with two decimals, or "Location unknown" for a position the map cannot place. */
export function positionText(geo: ServerNode['geo']): string {
  const usable = usableGeo(geo);
  return usable === null ? 'Location unknown' : `${usable.lat.toFixed(2)}, ${usable.lng.toFixed(2)}`;
}
