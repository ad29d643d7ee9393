import type { NetworkHealth } from '../../messaging/network';

function plural(count: number, singular: string): string {
  return `${count} ${count === 1 ? singular : `${singular}s`}`;
}

/** "3 nodes, 1 peer online". */
export function formatNetworkStatus(health: NetworkHealth): string {
  return `${plural(health.nodes, 'node')}, ${plural(health.peers, 'peer')} online`;
}
