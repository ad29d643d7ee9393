import type { SessionState } from '../../messaging/clientSession';
import type { PeerInfo } from '../../net/discovery/discoveryTypes';

export type ConnectionPhase = 'connected' | 'reconnecting' | 'connecting';

export function connectionPhase(state: SessionState): ConnectionPhase {
  if (state.connected) return 'connected';
  return state.reconnectAttempt > 0 ? 'reconnecting' : 'connecting';
}

/** A server URL as the screens show it: without "ws://" or "wss://". */
export function serverLabel(url: string): string {
  return url.replace(/^wss?:\/\//, '');
}

function statusText(state: SessionState): string {
  switch (connectionPhase(state)) {
    case 'connected':
      return `Connected to ${serverLabel(state.connectedServerUrl ?? '')}`;
    case 'reconnecting':
      return `Disconnected, reconnecting (attempt #${state.reconnectAttempt})`;
    case 'connecting':
      return 'Connecting...';
  }
}

export function ConnectionStatus({ state }: { state: SessionState }) {
  return (
    <p className="connection-status" role="status" data-testid="connection-status" data-phase={connectionPhase(state)}>
      {statusText(state)}
    </p>
  );
}

/**
 * The short id is the last 6 characters of the peer id, taken from the id
 * itself rather than from the fingerprint the server reports.
 */
export function shortId(peerId: string): string {
  return peerId.slice(-6);
}

export function PeerList({ peers }: { peers: readonly PeerInfo[] }) {
  if (peers.length === 0) return <p className="peer-list empty">No peers online</p>;
  return (
    <ul className="peer-list" aria-label="Peers online">
      {peers.map((peer) => (
        <li key={peer.peerId} data-testid="peer" data-peer-id={peer.peerId}>
          <span className="peer-name">{peer.displayName}</span> <span className="peer-id">({shortId(peer.peerId)})</span>
        </li>
      ))}
    </ul>
  );
}
