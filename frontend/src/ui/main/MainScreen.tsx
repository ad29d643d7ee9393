import { useCallback, useEffect, useMemo } from 'react';
import { INITIAL_SESSION_STATE, type SessionState } from '../../messaging/clientSession';
import type { ReadableStore } from '../../services/eventStore';
import { startUpdateChecks, stopUpdateChecks } from '../../services/updates';
import { shallowEqual, useStore } from '../hooks/useStore';
import { useMainSession } from '../session/SessionProvider';
import { UpdateBanner } from '../UpdateBanner';
import { ConnectionStatus, PeerList, type ConnectionView, type PeerStatus } from './DiscoveryPanel';

const noSession: ReadableStore<SessionState> = {
  subscribe: () => () => {},
  getSnapshot: () => INITIAL_SESSION_STATE,
};

const selectIdentity = (state: SessionState) => state.identity;
const selectPeers = (state: SessionState) => state.peers;
const selectDeparted = (state: SessionState) => state.departedPeers;
const selectLinks = (state: SessionState) => ({
  connectedPeerIds: state.connectedPeerIds,
  presenceVersion: state.presenceVersion,
  topology: state.topology,
});
const selectConnection = (state: SessionState): ConnectionView => ({
  connected: state.connected,
  reconnectAttempt: state.reconnectAttempt,
  connectedServerUrl: state.connectedServerUrl,
});

/**
 * The main route once the identity is unlocked. It holds the client session
 * while it is shown; until the sidebar and conversations exist it shows the
 * identity, the discovery connection and the present peers.
 */
export function MainScreen() {
  const session = useMainSession();

  useEffect(() => {
    startUpdateChecks();
    return () => stopUpdateChecks();
  }, []);

  const source = useMemo<ReadableStore<SessionState>>(
    () => (session ? { subscribe: session.subscribe, getSnapshot: session.getState } : noSession),
    [session],
  );
  const identity = useStore(source, selectIdentity);
  const connection = useStore(source, selectConnection, shallowEqual);
  const peers = useStore(source, selectPeers);
  const departed = useStore(source, selectDeparted);
  // Redraws the rows when links, announced presence or the network map change.
  const links = useStore(source, selectLinks, shallowEqual);
  const statusOf = useCallback(
    (peerId: string): PeerStatus => ({
      linked: links.connectedPeerIds.has(peerId),
      presence: session?.getPeerPresence(peerId) ?? 'offline',
      isBot: session?.isBot(peerId) ?? false,
    }),
    [session, links],
  );

  return (
    <main className="screen main">
      <UpdateBanner />
      {identity && (
        <section className="identity" aria-label="Your identity">
          <h2>{identity.display_name ?? identity.fingerprint}</h2>
          <p>
            Fingerprint: <span data-testid="fingerprint">{identity.fingerprint}</span>
          </p>
          <p>
            Your Peer ID: <code data-testid="peer-id">{identity.public_key}</code>
          </p>
        </section>
      )}
      {identity && (
        <>
          <ConnectionStatus state={connection} />
          <PeerList peers={peers} statusOf={statusOf} />
          {departed.length > 0 && <PeerList peers={departed} statusOf={statusOf} label="Peers seen earlier" />}
        </>
      )}
    </main>
  );
}
