import { useEffect, useState } from 'react';
import { startMainSession, type IdentityInfo } from '../../messaging/startGate';
import { startUpdateChecks, stopUpdateChecks } from '../../services/updates';
import { UpdateBanner } from '../UpdateBanner';

/**
 * The main route once the identity is unlocked. It owns the session for as
 * long as it is shown; until the sidebar and conversations exist it shows
 * the unlocked identity.
 */
export function MainScreen() {
  const [identity, setIdentity] = useState<IdentityInfo | null>(null);

  useEffect(() => {
    const session = startMainSession();
    void session.identity.then((info) => {
      if (!session.ended) setIdentity(info);
    });
    startUpdateChecks();
    return () => {
      session.end();
      stopUpdateChecks();
    };
  }, []);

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
    </main>
  );
}
