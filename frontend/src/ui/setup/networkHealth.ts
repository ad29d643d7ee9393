import { errorText } from '../../services/commands';
import { log } from '../../services/logger';

export interface NetworkHealth {
  nodes: number;
  peers: number;
}

/** The discovery server's HTTP health endpoint on the same host as its WebSocket. */
export function healthUrl(serverUrl: string): string {
  const httpUrl = serverUrl.replace(/^ws:\/\//i, 'http://').replace(/^wss:\/\//i, 'https://');
  return `${httpUrl.replace(/\/+$/, '')}/health`;
}

function countOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

/** Resolves with the counts, or null when the server could not be asked (logged). */
export async function fetchNetworkHealth(
  serverUrl: string,
  signal?: AbortSignal,
): Promise<NetworkHealth | null> {
  try {
    const response = await fetch(healthUrl(serverUrl), { signal });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const body = (await response.json()) as { nodes?: unknown; peers?: unknown } | null;
    return { nodes: countOr(body?.nodes, 1), peers: countOr(body?.peers, 0) };
  } catch (reason) {
    if (!signal?.aborted) log.discovery.warn('Health check failed', errorText(reason));
    return null;
  }
}

function plural(count: number, singular: string): string {
  return `${count} ${count === 1 ? singular : `${singular}s`}`;
}

export function formatNetworkStatus(health: NetworkHealth): string {
  return `${plural(health.nodes, 'node')}, ${plural(health.peers, 'peer')} online`;
}
