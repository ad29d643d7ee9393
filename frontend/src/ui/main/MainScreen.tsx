import { useEffect, useMemo } from 'react';
import { INITIAL_SESSION_STATE, type SessionState } from '../../messaging/clientSession';
import type { ReadableStore } from '../../services/eventStore';
import { startUpdateChecks, stopUpdateChecks } from '../../services/updates';
import { ChatApiProvider } from '../chat/chatApi';
import { shallowEqual, useStore } from '../hooks/useStore';
import { MainLayout } from '../layout/MainLayout';
import { TrustDialogs } from '../trust/TrustDialogs';
import { useMainSession } from '../session/SessionProvider';
import { UpdateBanner } from '../UpdateBanner';
import { ConnectionStatus, type ConnectionView } from './DiscoveryPanel';

const noSession: ReadableStore<SessionState> = {
  subscribe: () => () => {},
  getSnapshot: () => INITIAL_SESSION_STATE,
};

const selectConnection = (state: SessionState): ConnectionView => ({
  connected: state.connected,
  reconnectAttempt: state.reconnectAttempt,
  connectedServerUrl: state.connectedServerUrl,
});

/**
 * The main route once the identity is unlocked. It holds the client session
 * while it is shown and draws the sidebar, conversations and settings over
 * the session's stores. The discovery connection's state is announced to
 * assistive technology.
 */
export function MainScreen() {
  const main = useMainSession();

  useEffect(() => {
    startUpdateChecks();
    return () => stopUpdateChecks();
  }, []);

  const source = useMemo<ReadableStore<SessionState>>(
    () => (main ? { subscribe: main.session.subscribe, getSnapshot: main.session.getState } : noSession),
    [main],
  );
  const connection = useStore(source, selectConnection, shallowEqual);

  return (
    <>
      <UpdateBanner />
      <div className="sr-only">
        <ConnectionStatus state={connection} />
      </div>
      {main && (
        <ChatApiProvider api={main.chatApi}>
          <TrustDialogs>
            <MainLayout />
          </TrustDialogs>
        </ChatApiProvider>
      )}
    </>
  );
}
