import { useState } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { ServerNode } from '../../messaging/network';
import { readStored, writeStored } from '../../services/storage';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { useChatApi, type ChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { shallowEqual, useStore } from '../hooks/useStore';
import { connectionPhase, connectionText, serverLabel, shortId, type ConnectionView } from '../main/DiscoveryPanel';
import { sameServer, serverTree } from '../network/serverNodes';
import { PeerContactMark } from '../trust/ContactSections';
import { BotMark, UnreadBadge } from './rowMarks';

const selectConnection = (state: SessionState): ConnectionView => ({
  connected: state.connected,
  reconnectAttempt: state.reconnectAttempt,
  connectedServerUrl: state.connectedServerUrl,
});
const selectPeers = (state: SessionState) => ({
  peers: state.peers,
  departed: state.departedPeers,
  connectedPeerIds: state.connectedPeerIds,
  // Presence reads the links and the network map as well as the peers' own announcements.
  presenceVersion: state.presenceVersion,
  topology: state.topology,
  hopping: state.hopping,
  serverListVersion: state.serverListVersion,
  localPeerId: state.identity?.public_key ?? null,
});

/** The stored state of the section: only "false" means folded. */
function storedOpen(): boolean {
  return readStored(STORAGE_KEYS.sidebarNetwork) !== 'false';
}

export interface TreePeer {
  peerId: string;
  name: string;
}

export interface TreeServer {
  node: ServerNode;
  /** The map's peers on this server other than the local peer. */
  count: number;
  peers: TreePeer[];
}

/**
 * The server tree's rows: each server with the map's peers on it; the
 * present peers the map places nowhere go under the connected server, or
 * apart when no row is that server (no map and no list yet). Each peer is
 * listed once, named as in the present-peer list, else as in the map.
 */
export function arrangeTree(
  nodes: readonly ServerNode[],
  topology: SessionState['topology'],
  listed: readonly { peerId: string; displayName: string }[],
  connectedServerUrl: string | null,
  localPeerId: string | null,
  hidden: ReadonlySet<string>,
): { servers: TreeServer[]; unplaced: TreePeer[] } {
  const presentName = new Map(listed.map((p) => [p.peerId, p.displayName]));
  const servers: TreeServer[] = nodes.map((node) => ({ node, count: 0, peers: [] }));
  const rowOf = (url: string | null) => servers.find((s) => sameServer(s.node.url, url));
  const placed = new Set<string>();
  for (const peer of topology?.peers ?? []) {
    const row = rowOf(peer.serverUrl);
    if (!row) continue;
    if (peer.peerId !== localPeerId) row.count += 1;
    if (placed.has(peer.peerId) || hidden.has(peer.peerId)) continue;
    placed.add(peer.peerId);
    row.peers.push({ peerId: peer.peerId, name: presentName.get(peer.peerId) ?? peer.displayName });
  }
  const connected = rowOf(connectedServerUrl);
  const unplaced: TreePeer[] = [];
  for (const peer of listed) {
    if (placed.has(peer.peerId) || hidden.has(peer.peerId)) continue;
    placed.add(peer.peerId);
    (connected ? connected.peers : unplaced).push({ peerId: peer.peerId, name: peer.displayName });
  }
  return { servers, unplaced };
}

export interface NetworkSectionProps {
  /** Peers not shown (the blocked ones). */
  hidden: ReadonlySet<string>;
  selectedPeerId: string | null;
  /** Shown under the tree when nobody is present and there is nothing else to open. */
  showNobodyNote: boolean;
  onSelectPeer(peerId: string): void;
  selectedNodeUrl?: string | null;
  onSelectNode?(url: string): void;
}

/**
 * The network below the conversations: the discovery connection, then the
 * server tree (each server of the map and of the known-server list, its
 * state, version and peer count, and the peers on it, each with its link
 * state, presence, bot mark, version and unread count). It folds away;
 * whether it is folded is kept.
 */
export function NetworkSection({ hidden, selectedPeerId, showNobodyNote, onSelectPeer, selectedNodeUrl = null, onSelectNode }: NetworkSectionProps) {
  const api = useChatApi();
  const [open, setOpen] = useState(storedOpen);
  const connection = useStore(api.session, selectConnection, shallowEqual);
  const rows = useStore(api.session, selectPeers, shallowEqual);
  const toggle = () => {
    setOpen(!open);
    writeStored(STORAGE_KEYS.sidebarNetwork, String(!open));
  };
  // Peers linked this session that left stay listed, offline.
  const listed = [...rows.peers, ...rows.departed];
  const tree = open
    ? arrangeTree(serverTree(api, rows.topology), rows.topology, listed, connection.connectedServerUrl, rows.localPeerId, hidden)
    : null;
  const peerRow = (peer: TreePeer) => (
    <PeerRow
      key={peer.peerId}
      api={api}
      peerId={peer.peerId}
      name={peer.name}
      local={peer.peerId === rows.localPeerId}
      linked={rows.connectedPeerIds.has(peer.peerId)}
      selected={selectedPeerId === peer.peerId}
      onSelect={onSelectPeer}
    />
  );

  return (
    <section className="sidebar-section network-section" aria-label="Network">
      <h3 className="section-title">
        <button type="button" className="section-toggle" aria-expanded={open} onClick={toggle}>
          <span className={`fold-mark${open ? ' open' : ''}`} aria-hidden="true" />
          Network
        </button>
      </h3>
      {/* Shown here; announced (and found by the browser tests) through the main screen's own status line. */}
      <p className="connection-status" data-phase={connectionPhase(connection)} aria-hidden="true">
        {connectionText(connection)}
      </p>
      {tree && tree.servers.length > 0 && (
        <ul className="server-tree" aria-label="Servers">
          {tree.servers.map((server) => {
            const connected = sameServer(server.node.url, connection.connectedServerUrl);
            const state = connected ? 'connected' : rows.hopping ? 'switching' : 'idle';
            return (
              <li key={server.node.url} data-testid="server" data-url={server.node.url} data-state={state}>
                <button
                  type="button"
                  className="row server-row"
                  aria-current={selectedNodeUrl !== null && sameServer(selectedNodeUrl, server.node.url) ? 'true' : undefined}
                  onClick={() => onSelectNode?.(server.node.url)}
                >
                  <span className={`server-dot server-${state}${rows.hopping ? ' pulsing' : ''}`} aria-hidden="true" />
                  <span className="row-name">
                    <span className="row-line">
                      <span className="server-url">{serverLabel(server.node.url)}</span>
                      {server.node.version !== undefined && <span className="row-meta">{` (v${server.node.version})`}</span>}
                      <span className="row-meta">{` (${server.count}p)`}</span>
                    </span>
                  </span>
                </button>
                {server.peers.length > 0 && (
                  <ul className="peer-list" aria-label={`Peers on ${serverLabel(server.node.url)}`}>
                    {server.peers.map(peerRow)}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {tree && tree.unplaced.length > 0 && (
        <ul className="peer-list" aria-label="Peers online">
          {tree.unplaced.map(peerRow)}
        </ul>
      )}
      {showNobodyNote && <p className="sidebar-note">No peers online</p>}
    </section>
  );
}

function PeerRow({
  api,
  peerId,
  name,
  local,
  linked,
  selected,
  onSelect,
}: {
  api: ChatApi;
  peerId: string;
  name: string;
  /** The local peer's own row: always green, marked " (you)". */
  local: boolean;
  linked: boolean;
  selected: boolean;
  onSelect(peerId: string): void;
}) {
  const presence = local ? 'online' : api.getPeerPresence(peerId);
  const bot = api.isBot(peerId);
  const version = api.peerVersion?.(peerId);
  const unread = useStore(api.messages, (s) => s.unread.get(peerId));
  return (
    <li data-testid="peer" data-peer-id={peerId} data-linked={String(linked)} data-presence={presence} data-bot={String(bot)}>
      <button type="button" className="row" aria-current={selected ? 'true' : undefined} onClick={() => onSelect(peerId)}>
        <Avatar peerId={peerId} size={22} dot={presence} />
        <span className="row-name">
          <span className="row-line">
            <span data-testid="peer-label">
              <span className="peer-name">{name}</span> <span className="peer-id">({shortId(peerId)})</span>
            </span>
            {local && <span className="row-meta"> (you)</span>}
            {bot && <BotMark />}
            {version && <span className="row-meta">{` (v${version})`}</span>}
          </span>
          <span className="row-status">
            <span className={`presence presence-${presence}`} data-testid="presence">
              {presence}
            </span>
            {' · '}
            <span className="peer-link" data-testid="link-state">
              {linked ? 'linked' : 'not linked'}
            </span>
          </span>
        </span>
        {/* The open conversation is being read: it shows no count. */}
        <UnreadBadge count={selected ? undefined : unread} />
      </button>
      <PeerContactMark peerId={peerId} />
    </li>
  );
}
