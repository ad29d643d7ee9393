import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { composeSession, type MainSession } from './composeSession';
import { SessionHolder } from './sessionHolder';

const SessionContext = createContext<SessionHolder | null>(null);

function startDefaultSession(): MainSession {
  return composeSession();
}

/**
 * Keeps the client session above the routes, so that moving between the
 * screens that use it keeps one session (one discovery connection) running.
 */
export function SessionProvider({
  children,
  start = startDefaultSession,
}: {
  children: ReactNode;
  /** Starts a session; tests pass one built on fakes. */
  start?: () => MainSession;
}) {
  const [holder] = useState(() => new SessionHolder(start));
  return <SessionContext.Provider value={holder}>{children}</SessionContext.Provider>;
}

/**
 * The client session for a screen that needs it: started when the first such
 * screen is shown, ended after the last one is gone. Null until started
 * (the first render, before effects run).
 */
export function useMainSession(): MainSession | null {
  const holder = useContext(SessionContext);
  if (holder === null) throw new Error('useMainSession is used outside a SessionProvider');
  useEffect(() => {
    holder.acquire();
    return () => holder.release();
  }, [holder]);
  return useSyncExternalStore(holder.subscribe, holder.getSnapshot, holder.getSnapshot);
}
