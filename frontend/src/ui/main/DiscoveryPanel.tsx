import type { SessionState } from '../../messaging/clientSession';
import type { PeerInfo } from '../../messaging/network';
import { shortPeerId } from '../../services/shortPeerId';

export type ConnectionPhase = 'connected' | 'reconnecting' | 'connecting';

/** The part of the session state the connection line shows. */
export type ConnectionView = Pick<SessionState, 'connected' | 'reconnectAttempt' | 'connectedServerUrl'>;

export function connectionPhase(state: ConnectionView): ConnectionPhase {
  if (state.connected) return 'connected';
  return state.reconnectAttempt > 0 ? 'reconnecting' : 'connecting';
}

/** A server URL as the screens show it: without "ws://" or "wss://". */
export function serverLabel(url: string): string {
  return url.replace(/^wss?:\/\//, '');
}

/** The discovery connection in words, as the main screen's status announces it. */
export function connectionText(state: ConnectionView): string {
  switch (connectionPhase(state)) {
    case 'connected':
      return `Connected to ${serverLabel(state.connectedServerUrl ?? '')}`;
    case 'reconnecting':
      return `Disconnected, reconnecting (attempt #${state.reconnectAttempt})`;
    case 'connecting':
      return 'Connecting...';
  }
}

export function ConnectionStatus({ state }: { state: ConnectionView }) {
  return (
    <p className="connection-status" role="status" data-testid="connection-status" data-phase={connectionPhase(state)}>
      {connectionText(state)}
    </p>
  );
}

/**
 * The short id, taken from the peer id itself rather than from the
 * fingerprint the server reports.
 */
export const shortId = shortPeerId;

/** A peer's presence as the screens word it. */
export type PresenceWord = 'online' | 'away' | 'offline';

/** What the main screen shows about a present peer besides its name. */
export interface PeerStatus {
  /** The peer link's data channel is open. */
  linked: boolean;
  presence: PresenceWord;
  /** The peer announced itself as a bot. */
  isBot: boolean;
}

const UNLINKED: PeerStatus = { linked: false, presence: 'offline', isBot: false };

/**
 * The present peers, each with its link state, presence word and bot mark.
 * Everything a peer or the server supplied is rendered as text.
 */
export function PeerList({
  peers,
  statusOf,
  label = 'Peers online',
}: {
  peers: readonly PeerInfo[];
  statusOf?: (peerId: string) => PeerStatus;
  label?: string;
}) {
  if (peers.length === 0) return <p className="peer-list empty">No peers online</p>;
  return (
    <ul className="peer-list" aria-label={label}>
      {peers.map((peer) => {
        const status = statusOf?.(peer.peerId) ?? UNLINKED;
        return (
          <li
            key={peer.peerId}
            data-testid="peer"
            data-peer-id={peer.peerId}
            data-linked={String(status.linked)}
            data-presence={status.presence}
            data-bot={String(status.isBot)}
          >
            <span data-testid="peer-label">
              <span className="peer-name">{peer.displayName}</span> <span className="peer-id">({shortId(peer.peerId)})</span>
            </span>
            {status.isBot && (
              <span className="bot-mark" data-testid="bot-mark" title="bot" aria-label="bot">
                {' '}
                🤖
              </span>
            )}{' '}
            <span className={`presence presence-${status.presence}`} data-testid="presence">
              {status.presence}
            </span>{' '}
            <span className="peer-link" data-testid="link-state">
              {status.linked ? 'linked' : 'not linked'}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
