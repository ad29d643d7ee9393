import { useState } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import { readStored, writeStored } from '../../services/storage';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { useChatApi, type ChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { shallowEqual, useStore } from '../hooks/useStore';
import { connectionPhase, connectionText, shortId, type ConnectionView } from '../main/DiscoveryPanel';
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
});

/** The stored state of the section: only "false" means folded. */
function storedOpen(): boolean {
  return readStored(STORAGE_KEYS.sidebarNetwork) !== 'false';
}

export interface NetworkSectionProps {
  /** Peers not shown (the blocked ones). */
  hidden: ReadonlySet<string>;
  selectedPeerId: string | null;
  /** Shown under the tree when nobody is present and there is nothing else to open. */
  showNobodyNote: boolean;
  onSelectPeer(peerId: string): void;
}

/**
 * The network below the conversations: the discovery connection, and the
 * peers the server lists (and those linked this session that left), each
 * with its link state, presence, bot mark, version and unread count. It
 * folds away; whether it is folded is kept.
 */
export function NetworkSection({ hidden, selectedPeerId, showNobodyNote, onSelectPeer }: NetworkSectionProps) {
  const api = useChatApi();
  const [open, setOpen] = useState(storedOpen);
  const connection = useStore(api.session, selectConnection, shallowEqual);
  const rows = useStore(api.session, selectPeers, shallowEqual);
  const toggle = () => {
    setOpen(!open);
    writeStored(STORAGE_KEYS.sidebarNetwork, String(!open));
  };
  const listed = [...rows.peers, ...rows.departed].filter((p) => !hidden.has(p.peerId));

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
      {open && listed.length > 0 && (
        <ul className="peer-list" aria-label="Peers online">
          {/* Peers linked this session that left stay listed, offline. */}
          {listed.map((peer) => (
            <PeerRow
              key={peer.peerId}
              api={api}
              peerId={peer.peerId}
              name={peer.displayName}
              linked={rows.connectedPeerIds.has(peer.peerId)}
              selected={selectedPeerId === peer.peerId}
              onSelect={onSelectPeer}
            />
          ))}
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
  linked,
  selected,
  onSelect,
}: {
  api: ChatApi;
  peerId: string;
  name: string;
  linked: boolean;
  selected: boolean;
  onSelect(peerId: string): void;
}) {
  const presence = api.getPeerPresence(peerId);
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
