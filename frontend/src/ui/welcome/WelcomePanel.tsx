import type { SessionState } from '../../messaging/clientSession';
import { Icon } from '../common/Icon';
import { APP_VERSION } from '../../services/version';
import { useChatApi } from '../chat/chatApi';
import { GlobeView } from '../globe/GlobeView';
import { shallowEqual, useStore } from '../hooks/useStore';

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? '' : 's'}`;

const selectCounts = (state: SessionState) => ({
  nodes: state.topology?.servers.length ?? (state.connected ? 1 : 0),
  peers: state.topology?.peers.length ?? state.peers.length,
});

export interface WelcomePanelProps {
  sidebarOpen: boolean;
  onOpenSidebar(): void;
  /** The globe behind the panel opens a server's node screen or a peer's conversation. */
  onOpenNode?(url: string): void;
  onOpenPeer?(peerId: string): void;
}

const nothing = () => {};

/**
 * The main area when nothing is selected: the version, the network's size
 * and what to do next, over the globe of the network map.
 */
export function WelcomePanel({ sidebarOpen, onOpenSidebar, onOpenNode = nothing, onOpenPeer = nothing }: WelcomePanelProps) {
  const api = useChatApi();
  const counts = useStore(api.session, selectCounts, shallowEqual);
  return (
    <section className="welcome-panel" aria-label="Welcome panel">
      <GlobeView onOpenNode={onOpenNode} onOpenPeer={onOpenPeer} />
      {!sidebarOpen && (
        <button type="button" className="icon-button open-sidebar" aria-label="Open sidebar" title="Open sidebar" onClick={onOpenSidebar}>
          <Icon name="expand" />
        </button>
      )}
      <div className="welcome-card">
        <h1 className="welcome-title">
          quorvane <span className="version">v{APP_VERSION}</span>
        </h1>
        <p className="welcome-counts">
          <span>{plural(counts.nodes, 'node')}</span>
          <span aria-hidden="true"> · </span>
          <span>{plural(counts.peers, 'peer')}</span>
        </p>
        <p className="welcome-hint">
          {sidebarOpen ? 'Select a peer or group to start chatting.' : 'Open the sidebar to select a peer or group.'}
        </p>
      </div>
    </section>
  );
}
