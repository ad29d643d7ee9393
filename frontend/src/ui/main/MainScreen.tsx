import { useEffect, useState, useSyncExternalStore } from 'react';
import { INITIAL_SESSION_STATE, type SessionState } from '../../messaging/clientSession';
import { startMainSession, type MainSession } from '../../messaging/startGate';
import { startUpdateChecks, stopUpdateChecks } from '../../services/updates';
import { UpdateBanner } from '../UpdateBanner';
import { ConnectionStatus, PeerList } from './DiscoveryPanel';

const noSession = {
  subscribe: () => () => {},
  getState: () => INITIAL_SESSION_STATE,
};

/**
 * The main route once the identity is unlocked. It owns the client session
 * for as long as it is shown; until the sidebar and conversations exist it
 * shows the identity, the discovery connection and the present peers.
 */
export function MainScreen() {
  const [session, setSession] = useState<MainSession | null>(null);

  useEffect(() => {
    const started = startMainSession();
    setSession(started.session);
    startUpdateChecks();
    return () => {
      started.session.end();
      stopUpdateChecks();
    };
  }, []);

  const source = session ?? noSession;
  const state: SessionState = useSyncExternalStore(source.subscribe, source.getState);
  const identity = state.identity;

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
          <ConnectionStatus state={state} />
          <PeerList peers={state.peers} />
        </>
      )}
    </main>
  );
}
