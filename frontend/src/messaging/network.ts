/**
 * What the screens take from the network layer, handed up through this one:
 * screens never import `net` themselves.
 */

import type { FetchLike } from '../net/deps';
import { checkNetworkHealth, type NetworkHealth } from '../net/discovery/health';
import { log } from '../services/logger';

export type { GeoPoint, NetworkTopology, PeerInfo, ServerNode, TopologyPeer } from '../net/discovery/discoveryTypes';
export { MAX_LIST_LENGTH } from '../net/discovery/discoveryTypes';
export { usableGeo, usablePeerCount } from '../net/discovery/serverMessages';
export { buildServerTree } from '../net/discovery/serverList';
export { isValidServerUrl, normalizeServerUrl } from '../net/discovery/serverUrl';
export type { NetworkHealth };

/** Asks a discovery server how large the network is; null when it cannot be reached. */
export type NetworkHealthCheck = (serverUrl: string) => Promise<NetworkHealth | null>;

/** The health check over a fetch function; the default looks up the page's `fetch` at each call. */
export function networkHealthCheck(fetch: FetchLike = (...request) => window.fetch(...request)): NetworkHealthCheck {
  return (serverUrl) => checkNetworkHealth(serverUrl, fetch, log.discovery);
}
