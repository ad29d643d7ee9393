import { useCallback, useMemo } from 'react';
import { Icon } from '../common/Icon';
import type { SessionState } from '../../messaging/clientSession';
import type { MessageStoreState } from '../../messaging/messageStore';
import { shortPeerId } from '../../services/shortPeerId';
import { APP_VERSION } from '../../services/version';
import { groupsOf, useChatApi, type ChatApi, type GroupInfo } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { copyText, useFlash } from '../common/clipboard';
import { shallowEqual, useStore } from '../hooks/useStore';
import { NewGroup } from '../groups/NewGroupForm';
import { connectionPhase, connectionText, shortId, type ConnectionView } from '../main/DiscoveryPanel';
import { ContactSections, PeerContactMark, useAcceptedIds, useHasContacts } from '../trust/ContactSections';

export type Selection = { kind: 'peer'; id: string } | { kind: 'group'; id: string } | null;

const selectConnection = (state: SessionState): ConnectionView => ({
  connected: state.connected,
  reconnectAttempt: state.reconnectAttempt,
  connectedServerUrl: state.connectedServerUrl,
});
const selectRows = (state: SessionState) => ({
  peers: state.peers,
  departed: state.departedPeers,
  connectedPeerIds: state.connectedPeerIds,
  presenceVersion: state.presenceVersion,
  topology: state.topology,
  identity: state.identity,
});
const selectUnread = (state: MessageStoreState) => state.unread;

function UnreadBadge({ count }: { count: number | undefined }) {
  if (!count) return null;
  return (
    <span className="badge" data-testid="unread" aria-label={`${count} unread`}>
      {count > 99 ? '99+' : count}
    </span>
  );
}

function BotMark() {
  return (
    <span className="bot-mark" data-testid="bot-mark" title="bot">
      bot
    </span>
  );
}

interface NamedPeer {
  peerId: string;
  name: string;
}

/** Peers the user wrote with whose name is known (ourselves left out). */
function namedDirectPeers(api: ChatApi, localId: string): NamedPeer[] {
  const named: NamedPeer[] = [];
  for (const peerId of api.messages.directPeers(localId)) {
    const name = peerId === localId ? undefined : api.messages.displayNameOf(peerId);
    if (name !== undefined) named.push({ peerId, name });
  }
  return named;
}

const samePeers = (a: readonly NamedPeer[], b: readonly NamedPeer[]) =>
  a.length === b.length && a.every((p, i) => p.peerId === b[i]!.peerId && p.name === b[i]!.name);

/** Peers the user wrote with who are not present now and not groups. */
function recentPeers(writtenWith: readonly NamedPeer[], present: ReadonlySet<string>, groups: readonly GroupInfo[]): NamedPeer[] {
  const groupIds = new Set(groups.map((g) => g.id));
  return writtenWith.filter((p) => !present.has(p.peerId) && !groupIds.has(p.peerId));
}

export interface SidebarProps {
  selection: Selection;
  onSelectPeer(peerId: string): void;
  onSelectGroup(groupId: string): void;
  onOpenSettings(): void;
  onCollapse(): void;
}

export function Sidebar({ selection, onSelectPeer, onSelectGroup, onOpenSettings, onCollapse }: SidebarProps) {
  const api = useChatApi();
  const connection = useStore(api.session, selectConnection, shallowEqual);
  const rows = useStore(api.session, selectRows, shallowEqual);
  const counted = useStore(api.messages, selectUnread);
  // The open conversation is being read: it shows no badge (its count is cleared as it is drawn).
  const openId = selection?.id;
  const unread = useMemo(() => {
    if (openId === undefined || !counted.has(openId)) return counted;
    const rest = new Map(counted);
    rest.delete(openId);
    return rest;
  }, [counted, openId]);
  const groups = useStore(groupsOf(api), (g) => g);
  const identity = rows.identity;
  const localId = identity?.public_key ?? '';
  // Only a change in whom the user wrote with redraws the sidebar, not every message.
  const writtenWith = useStore(api.messages, () => namedDirectPeers(api, localId), samePeers);

  const present = new Set(rows.peers.map((p) => p.peerId));
  for (const peer of rows.topology?.peers ?? []) present.add(peer.peerId);
  const acceptedIds = useAcceptedIds();
  const hasContacts = useHasContacts();
  const recent = identity ? recentPeers(writtenWith, present, groups).filter((p) => !acceptedIds.has(p.peerId)) : [];
  const isSelected = (kind: 'peer' | 'group', id: string) => selection?.kind === kind && selection.id === id;
  const empty = rows.peers.length === 0 && groups.length === 0 && recent.length === 0 && !hasContacts;

  return (
    <nav className="sidebar" aria-label="Sidebar">
      <header className="sidebar-header">
        <span className="brand">
          quorvane <span className="version">v{APP_VERSION}</span>
        </span>
        <span className="header-actions">
          <button
            type="button"
            className="icon-button"
            aria-label="Add contact"
            title="Add contact by peer ID"
            disabled={!api.openAddContact}
            onClick={() => api.openAddContact?.()}
          >
            <Icon name="plus" />
          </button>
          <button type="button" className="icon-button" aria-label="Collapse sidebar" title="Collapse sidebar" onClick={onCollapse}>
            <Icon name="collapse" />
          </button>
        </span>
      </header>

      <div className="sidebar-scroll">
        <section className="sidebar-section" aria-label="Servers">
          {/* Shown here; announced (and found by the browser tests) through the main screen's own status line. */}
          <p className="connection-status" data-phase={connectionPhase(connection)} aria-hidden="true">
            {connectionText(connection)}
          </p>
          {rows.peers.length + rows.departed.length > 0 && (
            <ul className="peer-list" aria-label="Peers online">
              {/* Peers linked this session that left stay listed, offline. */}
              {[...rows.peers, ...rows.departed].map((peer) => (
                <PeerRow
                  key={peer.peerId}
                  api={api}
                  peerId={peer.peerId}
                  name={peer.displayName}
                  linked={rows.connectedPeerIds.has(peer.peerId)}
                  unread={unread.get(peer.peerId)}
                  selected={isSelected('peer', peer.peerId)}
                  onSelect={onSelectPeer}
                />
              ))}
            </ul>
          )}
        </section>

        {rows.peers.length === 0 && groups.length === 0 && <p className="sidebar-note">No peers online</p>}

        {groups.length > 0 && (
          <section className="sidebar-section" aria-label="groups">
            <h3 className="section-title">groups</h3>
            <ul className="row-list">
              {groups.map((group) => (
                <li key={group.id}>
                  <button
                    type="button"
                    className="row"
                    aria-current={isSelected('group', group.id) ? 'true' : undefined}
                    onClick={() => onSelectGroup(group.id)}
                  >
                    <span className="group-mark" aria-hidden="true">
                      #
                    </span>
                    <span className="row-name">{group.name}</span>
                    {unread.get(group.id) ? (
                      <UnreadBadge count={unread.get(group.id)} />
                    ) : (
                      <span className="row-meta">{group.members.length}</span>
                    )}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}

        <ContactSections unread={unread} selectedPeerId={selection?.kind === 'peer' ? selection.id : null} onSelectPeer={onSelectPeer} />

        {recent.length > 0 && (
          <section className="sidebar-section" aria-label="recent">
            <h3 className="section-title">recent</h3>
            <ul className="row-list">
              {recent.map(({ peerId, name }) => (
                <li key={peerId} data-testid="recent-peer" data-peer-id={peerId}>
                  <button
                    type="button"
                    className="row"
                    aria-current={isSelected('peer', peerId) ? 'true' : undefined}
                    onClick={() => onSelectPeer(peerId)}
                  >
                    <Avatar peerId={peerId} size={22} dot="offline" />
                    <span className="row-name">
                      {name}
                      <span className="row-meta"> (offline)</span>
                    </span>
                    <UnreadBadge count={unread.get(peerId)} />
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}

        {identity && api.groups && (
          <NewGroup
            groupApi={api.groups}
            present={rows.peers}
            localId={localId}
            labelOf={(peerId) => api.messages.peerLabel(peerId)}
            onCreated={onSelectGroup}
          />
        )}

        {identity && empty && <WelcomeSteps peerId={identity.public_key} />}
      </div>

      {identity && (
        <footer className="sidebar-footer">
          <Avatar peerId={identity.public_key} size={28} dot="online" />
          <span className="footer-name" title={`Your Peer ID: ${identity.public_key}`}>
            <span className="footer-display">{identity.display_name ?? shortPeerId(identity.public_key)}</span>
            <span className="footer-sep"> · </span>
            <span className="footer-fingerprint" data-testid="fingerprint">
              {shortPeerId(identity.public_key)}
            </span>
          </span>
          <span className="sr-only" data-testid="peer-id">
            {identity.public_key}
          </span>
          <CopyButton text={identity.public_key} label="Copy your peer ID" done="Peer ID copied!" />
          <button type="button" className="text-button" onClick={onOpenSettings}>
            Settings
          </button>
        </footer>
      )}
    </nav>
  );
}

function CopyButton({ text, label, done }: { text: string; label: string; done: string }) {
  const [copied, flash] = useFlash();
  const copy = useCallback(() => {
    void copyText(text).then(flash);
  }, [text, flash]);
  const name = copied ? done : label;
  return (
    <button type="button" className="icon-button" aria-label={name} title={name} onClick={copy}>
      <Icon name={copied ? 'check' : 'copy'} />
    </button>
  );
}

function WelcomeSteps({ peerId }: { peerId: string }) {
  return (
    <section className="welcome-steps" aria-label="Welcome">
      <h2>Welcome to quorvane</h2>
      <p>You haven&apos;t added any contacts yet. Share your peer ID to get started.</p>
      <div className="welcome-id">
        <span>Your Peer ID:</span> <code>{shortPeerId(peerId)}</code>
        <CopyButton text={peerId} label="Copy full peer ID" done="Copied!" />
      </div>
      <p className="hint">Share this with friends to connect</p>
      <p className="steps-title">To add contacts:</p>
      <ol className="steps">
        <li>1. Click the + button above</li>
        <li>2. Enter their peer ID</li>
        <li>3. Send a contact request</li>
      </ol>
    </section>
  );
}

function PeerRow({
  api,
  peerId,
  name,
  linked,
  unread,
  selected,
  onSelect,
}: {
  api: ChatApi;
  peerId: string;
  name: string;
  linked: boolean;
  unread: number | undefined;
  selected: boolean;
  onSelect(peerId: string): void;
}) {
  const presence = api.getPeerPresence(peerId);
  const bot = api.isBot(peerId);
  const version = api.peerVersion?.(peerId);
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
        <UnreadBadge count={unread} />
      </button>
      <PeerContactMark peerId={peerId} />
    </li>
  );
}
