import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Icon } from '../common/Icon';
import type { SessionState } from '../../messaging/clientSession';
import { shortPeerId } from '../../services/shortPeerId';
import { APP_VERSION } from '../../services/version';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { copyText, useFlash } from '../common/clipboard';
import { useStore } from '../hooks/useStore';
import { NewGroup } from '../groups/NewGroupForm';
import { jumpQuery, matchesName, type ConversationKind } from './conversationList';
import { ConversationRow } from './ConversationRow';
import { JumpBox } from './JumpBox';
import { NetworkSection } from './NetworkSection';
import { RequestsSection } from './RequestsSection';
import { StrangersSection } from './StrangersSection';
import { SyncStatusLine } from './SyncStatusLine';
import { useConversationLists } from './useConversationLists';
import './sidebar.css';

/** What the main area shows: a conversation, or a server's node screen (its id is the server URL). */
export type Selection = { kind: 'peer'; id: string } | { kind: 'group'; id: string } | { kind: 'node'; id: string } | null;

const selectIdentity = (state: SessionState) => state.identity;
const selectPresent = (state: SessionState) => state.peers;

export interface SidebarProps {
  selection: Selection;
  onSelectPeer(peerId: string): void;
  onSelectGroup(groupId: string): void;
  /** Opens a server's node screen; the network section's server rows offer it. */
  onSelectNode?(url: string): void;
  onOpenSettings(): void;
  onCollapse(): void;
  /** While the jump box is open: a number raised by each Ctrl+K (the box takes the focus again); null when closed. */
  jump?: number | null;
  /** The jump button: asks for the jump box. */
  onOpenJump?(): void;
  /** The jump box closed; `chosen` when a conversation was opened from it. */
  onJumpEnd?(chosen: boolean): void;
}

/**
 * The sidebar: the conversations ordered by their latest activity (one row
 * per person or group), the peers asking to be contacts, the present
 * strangers, the network, the new-group form and the local identity. Ctrl+K
 * (or the jump button) filters the conversations by name.
 */
export function Sidebar({ selection, onSelectPeer, onSelectGroup, onSelectNode, onOpenSettings, onCollapse, jump = null, onOpenJump, onJumpEnd }: SidebarProps) {
  const api = useChatApi();
  const identity = useStore(api.session, selectIdentity);
  const present = useStore(api.session, selectPresent);
  const localId = identity?.public_key ?? '';
  const lists = useConversationLists(api, localId);
  const [query, setQuery] = useState('');
  const rowsRef = useRef<HTMLDivElement>(null);
  const jumping = jump !== null;
  const endJump = (chosen: boolean) => {
    setQuery('');
    onJumpEnd?.(chosen);
  };

  // Rows are drawn again only when their own props change: the handlers they get stay the same.
  const handlers = useRef({ onSelectPeer, onSelectGroup, endJump, jumping });
  useEffect(() => {
    handlers.current = { onSelectPeer, onSelectGroup, endJump, jumping };
  });
  const select = useCallback((kind: ConversationKind, id: string) => {
    const h = handlers.current;
    if (kind === 'group') h.onSelectGroup(id);
    else h.onSelectPeer(id);
    if (h.jumping) h.endJump(true);
  }, []);
  const selectPeer = useCallback((peerId: string) => select('peer', peerId), [select]);

  const q = jumpQuery(query);
  const filtering = jumping && q !== '';
  const entries = useMemo(() => (filtering ? lists.entries.filter((e) => matchesName(e.name, q)) : lists.entries), [filtering, lists.entries, q]);
  const strangers = useMemo(
    () => (filtering ? lists.strangers.filter((p) => matchesName(p.displayName, q)) : lists.strangers),
    [filtering, lists.strangers, q],
  );
  const chooseFirst = () => {
    const first = entries[0];
    if (first) select(first.kind, first.id);
    else if (strangers[0]) select('peer', strangers[0].peerId);
  };
  const toRows = () => rowsRef.current?.querySelector<HTMLButtonElement>('li button')?.focus();
  const onKeyDown = (e: KeyboardEvent) => {
    if (jumping && e.key === 'Escape') {
      e.preventDefault();
      endJump(false);
    }
  };

  const isSelected = (kind: ConversationKind, id: string) => selection?.kind === kind && selection.id === id;
  const selectedPeerId = selection?.kind === 'peer' ? selection.id : null;
  const empty = present.length === 0 && lists.entries.length === 0 && lists.messageRequests.length === 0 && lists.contactRequests.length === 0;

  return (
    <nav className="sidebar" aria-label="Sidebar" onKeyDown={onKeyDown}>
      <header className="sidebar-header">
        <span className="brand">
          quorvane <span className="version">v{APP_VERSION}</span>
        </span>
        <span className="header-actions">
          <button
            type="button"
            className="icon-button"
            aria-label="Jump to a conversation"
            title="Jump to a conversation (Ctrl+K)"
            aria-keyshortcuts="Control+K"
            onClick={() => onOpenJump?.()}
            disabled={!onOpenJump}
          >
            <Icon name="search" />
          </button>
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

      {jumping && (
        <JumpBox
          focusSeq={jump}
          query={query}
          matches={entries.length + strangers.length}
          onQuery={setQuery}
          onChoose={chooseFirst}
          onClose={() => endJump(false)}
          onToRows={toRows}
        />
      )}

      {api.syncProgress && <SyncStatusLine progress={api.syncProgress} />}
      <div className="sidebar-scroll" ref={rowsRef}>
        {!filtering && (
          <RequestsSection
            messageRequests={lists.messageRequests}
            contactRequests={lists.contactRequests}
            localPeerId={localId}
            selectedPeerId={selectedPeerId}
            onSelectPeer={selectPeer}
          />
        )}

        {entries.length > 0 && (
          <section className="sidebar-section" aria-label="conversations">
            <h3 className="section-title">conversations</h3>
            <ul className="row-list conversation-list">
              {entries.map((e) => (
                <ConversationRow
                  key={`${e.kind}:${e.id}`}
                  kind={e.kind}
                  id={e.id}
                  name={e.name}
                  localPeerId={localId}
                  selected={isSelected(e.kind, e.id)}
                  onSelect={select}
                />
              ))}
            </ul>
          </section>
        )}

        <StrangersSection strangers={strangers} selectedPeerId={selectedPeerId} onSelectPeer={selectPeer} />

        {!filtering && (
          <>
            <NetworkSection
              hidden={lists.blocked}
              selectedPeerId={selectedPeerId}
              showNobodyNote={present.length === 0 && lists.groups.length === 0}
              onSelectPeer={selectPeer}
              selectedNodeUrl={selection?.kind === 'node' ? selection.id : null}
              onSelectNode={onSelectNode}
            />

            {identity && api.groups && (
              <NewGroup
                groupApi={api.groups}
                present={present.filter((p) => !lists.blocked.has(p.peerId))}
                localId={localId}
                labelOf={(peerId) => api.messages.peerLabel(peerId)}
                onCreated={onSelectGroup}
              />
            )}

            {identity && empty && <WelcomeSteps peerId={identity.public_key} />}
          </>
        )}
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
