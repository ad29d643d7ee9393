import type { CategoryLogger, FetchLike } from '../deps';
import { healthUrlFor } from './serverUrl';

export interface NetworkHealth {
  /** Servers in the network. */
  nodes: number;
  /** Peers online. */
  peers: number;
}

/**
 * Asks the default server how large the network is. Null means offline;
 * the failure is logged as "Health check failed".
 */
export async function checkNetworkHealth(
  defaultServerUrl: string,
  fetch: FetchLike,
  log: CategoryLogger,
): Promise<NetworkHealth | null> {
  try {
    const response = await fetch(healthUrlFor(defaultServerUrl));
    if (!response.ok) throw new Error('health endpoint answered with an error status');
    const body = (await response.json()) as { nodes?: unknown; peers?: unknown } | null;
    if (typeof body !== 'object' || body === null) throw new Error('health answer is not an object');
    return {
      nodes: typeof body.nodes === 'number' ? body.nodes : 1,
      peers: typeof body.peers === 'number' ? body.peers : 0,
    };
  } catch (error) {
    log.warn('Health check failed', error);
    return null;
  }
}
