import type { SessionState } from '../../messaging/clientSession';
import { isValidServerUrl, usablePeerCount } from '../../messaging/network';
import { useChatApi } from '../chat/chatApi';
import { Icon } from '../common/Icon';
import { OpenSidebarButton } from '../conversation/ConversationParts';
import { shallowEqual, useStore } from '../hooks/useStore';
import { positionText, sameServer, serverNode } from './serverNodes';
import './network.css';

const selectNodeView = (state: SessionState) => ({
  topology: state.topology,
  connectedServerUrl: state.connectedServerUrl,
  hopping: state.hopping,
  serverListVersion: state.serverListVersion,
});

export interface NodeScreenProps {
  url: string;
  sidebarOpen: boolean;
  onOpenSidebar(): void;
  onClose(): void;
}

/**
 * "Node Info": one discovery server as the map and the known-server list
 * describe it, with "Connected" for the server in use or "Connect" to move
 * there. A URL that is not a valid server URL (a map may name anything) is
 * shown, but offers no "Connect".
 */
export function NodeScreen({ url, sidebarOpen, onOpenSidebar, onClose }: NodeScreenProps) {
  const api = useChatApi();
  const view = useStore(api.session, selectNodeView, shallowEqual);
  const node = serverNode(api, view.topology, url);
  const connected = sameServer(view.connectedServerUrl, node.url);
  const network = api.network;
  return (
    <section className="node-screen" aria-label="Node Info">
      <header className="conversation-header">
        {!sidebarOpen && <OpenSidebarButton onOpen={onOpenSidebar} />}
        <h2 className="peer-title">Node Info</h2>
        <div className="header-actions">
          <button type="button" className="icon-button" aria-label="Close node info" title="Close node info" onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
      </header>
      <dl className="node-facts">
        <dt>URL</dt>
        <dd data-testid="node-url">{node.url}</dd>
        {node.version !== undefined && (
          <>
            <dt>Version</dt>
            <dd data-testid="node-version">{`v${node.version}`}</dd>
          </>
        )}
        <dt>Peers</dt>
        <dd data-testid="node-peers">{`${usablePeerCount(node.peerCount)} peers`}</dd>
        <dt>Location</dt>
        <dd data-testid="node-location">{positionText(node.geo)}</dd>
      </dl>
      <div className="node-actions">
        {connected ? (
          <span className="node-connected" data-testid="node-connected">
            Connected
          </span>
        ) : (
          network &&
          isValidServerUrl(node.url) && (
            <button type="button" className="button" onClick={() => network.switchNode(node.url)}>
              Connect
            </button>
          )
        )}
      </div>
    </section>
  );
}
