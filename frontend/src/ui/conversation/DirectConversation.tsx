import { useCallback, useMemo, useRef, useState } from 'react';
import { Icon } from '../common/Icon';
import type { SessionState } from '../../messaging/clientSession';
import type { ChatMessage, ConversationSnapshot, SearchResult } from '../../messaging/messageStore';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { shallowEqual, useStore } from '../hooks/useStore';
import { Composer } from './Composer';
import { CloseConversationButton, ConfirmInline, OpenSidebarButton, ReplyPreview } from './ConversationParts';
import { ConversationFallback } from './ConversationFallback';
import { placeOfMessage, type ConversationPlace } from './conversationPlaces';
import { MessageList } from './MessageList';
import type { RowStatus } from './MessageRow';
import { RecordBoundary } from './RecordBoundary';
import { SearchBar } from './SearchBar';
import { useConversationControls } from './useConversationControls';
import { useOpenedBodies } from './useOpenedBodies';
import { HeaderContactMark, KeyBanners } from '../trust/KeyBanners';
import { CallArea } from '../calls/CallArea';
import { CallButtons } from '../calls/CallButtons';
import { AttachButtons } from '../transfer/AttachButtons';
import { ConversationTransfers } from '../transfer/ConversationTransfers';
import { StagedFiles } from '../transfer/StagedFiles';
import { useFileDrop } from '../transfer/useFileDrop';
import { withoutRepeatedOffers } from '../transfer/offerBody';

const selectPeerState = (peerId: string) => (state: SessionState) => ({
  identity: state.identity,
  linked: state.connectedPeerIds.has(peerId),
  keyVersion: state.peerKeyVersion,
  presenceVersion: state.presenceVersion,
});
const wholeConversation = (snapshot: ConversationSnapshot) => snapshot;

export interface DirectConversationProps {
  peerId: string;
  peerName: string;
  sidebarOpen: boolean;
  onOpenSidebar(): void;
  onClose(): void;
  /** Opens at this message (a search result chosen in another conversation). */
  openAt?: string;
  /** Opens another conversation at one of its messages (a search result from there). */
  onOpenConversation?(place: ConversationPlace, messageId: string): void;
}

/**
 * What a queued own message waits for: the link, or, while the link is open, the peer's
 * verified key (unknown, or changed and not acknowledged yet), without which nothing is sealed.
 */
export function directStatus(status: RowStatus | null, message: ChatMessage, linked: boolean, keyKnown: boolean): RowStatus | null {
  const waitsForKey = status === 'queued' && linked && !keyKnown && !message.encrypted && message.messageType === 'text';
  return waitsForKey ? 'waiting-key' : status;
}

/**
 * "{name} is typing...", drawn on its own: a typing change redraws this line, not the
 * conversation. It gives way to the peer's message in the same frame: while a message that
 * just arrived is being opened (`holding`), a line that was showing stays.
 */
function TypingLine(props: { localId: string; peerId: string; peerName: string; holding: boolean }) {
  const { localId, peerId, peerName } = props;
  const api = useChatApi();
  const typing = useStore(api.typingPeerIds, (set) => set.has(peerId));
  const shownBefore = useRef(false);
  // The store's own arrival being opened has not redrawn the conversation: it is looked up here.
  const newest = api.messages.getConversation(localId, peerId).at(-1);
  const holding = props.holding || (newest !== undefined && api.messages.isOpening(newest.id));
  const show = typing || (shownBefore.current && holding);
  shownBefore.current = show;
  return (
    <div className="typing-line" aria-live="polite">
      {show && <span>{`${peerName} is typing...`}</span>}
    </div>
  );
}

/**
 * One-to-one conversation: header, messages, typing line, reply preview and composer. A
 * conversation that cannot be drawn shows as such, and the rest of the screen goes on.
 */
export function DirectConversation(props: DirectConversationProps) {
  return (
    <RecordBoundary
      what="conversation"
      resetKey={props.peerId}
      fallback={(retry) => <ConversationFallback name={props.peerName} onRetry={retry} onClose={props.onClose} />}
    >
      <DirectConversationView {...props} />
    </RecordBoundary>
  );
}

function DirectConversationView({ peerId, peerName, sidebarOpen, onOpenSidebar, onClose, openAt, onOpenConversation }: DirectConversationProps) {
  const api = useChatApi();
  const selectPeer = useMemo(() => selectPeerState(peerId), [peerId]);
  const peer = useStore(api.session, selectPeer, shallowEqual);
  const unread = useStore(api.messages, (state) => state.unread.get(peerId) ?? 0);
  const localId = peer.identity?.public_key ?? '';
  const localName = peer.identity?.display_name ?? 'You';
  // Only this conversation's changes redraw it: messages elsewhere leave its snapshot as it was.
  const conversation = useMemo(() => api.messages.directConversation(localId, peerId), [api, localId, peerId]);
  const { messages, version: conversationVersion, deleted } = useStore(conversation, wholeConversation);

  const [searchOpen, setSearchOpen] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);

  const keyHex = api.getPeerX25519Key(peerId);
  const { bodyOf, unopened, shown: opened } = useOpenedBodies(conversation, messages, api.messages, peer.keyVersion);
  const shown = useMemo(() => withoutRepeatedOffers(opened), [opened]);
  const controls = useConversationControls({
    api,
    conversationId: peerId,
    localId,
    messages,
    openAt,
    canEdit: (m) => !unopened(m),
    ops: {
      react: (id, emoji) => api.sendReaction(peerId, id, emoji),
      edit: (id, text) => void api.sendEditMessage(peerId, id, text),
      remove: (id) => api.sendDeleteMessage(peerId, id),
      retry: (id) => void api.retryMessage(peerId, id),
    },
  });
  const { reply, setReply, jumpTo } = controls;

  // A former id of ours (before a rotation) wrote as we did.
  const isOwnSender = (senderPeerId: string) => senderPeerId === localId || api.messages.currentPeerId(senderPeerId) === localId;
  const nameOf = (m: ChatMessage) => (isOwnSender(m.senderPeerId) ? localName : m.senderName || peerName);

  const onReachBottom = useCallback(() => {
    api.messages.clearUnread(peerId);
    api.sendReadReceipts(peerId);
  }, [api, peerId]);

  const send = (text: string) => api.sendChatMessage(peerId, text, reply?.id);

  // A result of this conversation is shown here; one of another conversation opens that one there.
  const chooseResult = (result: SearchResult) => {
    setSearchOpen(false);
    const place = placeOfMessage(api, localId, result.messageId);
    if (place === null) return;
    if (place.kind === 'peer' && place.id === peerId) jumpTo(result.messageId);
    else onOpenConversation?.({ kind: place.kind, id: place.id }, result.messageId);
  };
  const search = useCallback((q: string, limit: number) => api.messages.searchMessages(q, limit), [api]);
  const placeOf = (messageId: string) => placeOfMessage(api, localId, messageId)?.name ?? null;

  const encrypted = keyHex !== undefined;
  const bot = api.isBot(peerId);
  const version = api.peerVersion?.(peerId);
  const fileDrop = useFileDrop(peerId);

  return (
    <section className="conversation" aria-label={`Conversation with ${peerName}`} onKeyDown={controls.onKeyDown} {...fileDrop}>
      <header className="conversation-header">
        {!sidebarOpen && <OpenSidebarButton onOpen={onOpenSidebar} />}
        <button
          type="button"
          className="avatar-button"
          aria-label={`View peer info for ${peerName}`}
          title={`View peer info for ${peerName}`}
          onClick={() => api.openPeerInfo?.(peerId)}
        >
          <Avatar peerId={peerId} size={32} dot={peer.linked ? 'linked' : 'unlinked'} />
        </button>
        <div className="header-title">
          <h2 className="peer-title">
            {peerName}
            {bot && (
              <span className="bot-mark" title="bot">
                bot
              </span>
            )}
          </h2>
          <div className="header-badges">
            {encrypted && (
              <span
                className="encrypted-badge"
                title={'End-to-end encrypted\nX25519 key exchange · ChaCha20-Poly1305 AEAD\nOnly you and this peer can read these messages.'}
              >
                <Icon name="lock" size={12} />
                encrypted
              </span>
            )}
            {version && <span className="muted">{`v${version}`}</span>}
            {!peer.linked && <span className="offline-badge">offline</span>}
          </div>
        </div>
        <div className="header-actions">
          <HeaderContactMark peerId={peerId} />
          <CallButtons peerId={peerId} linked={peer.linked} />
          <button
            type="button"
            className="icon-button"
            aria-label="Search messages"
            title="Search messages"
            aria-pressed={searchOpen}
            onClick={() => setSearchOpen((s) => !s)}
          >
            <Icon name="search" />
          </button>
          {confirmClear ? (
            <ConfirmInline
              question="delete?"
              onYes={() => {
                setConfirmClear(false);
                void api.messages.deleteConversation(localId, peerId);
              }}
              onNo={() => setConfirmClear(false)}
            />
          ) : (
            <button type="button" className="icon-button" aria-label="Clear chat" title="Clear chat" onClick={() => setConfirmClear(true)}>
              <Icon name="clear" />
            </button>
          )}
          <CloseConversationButton onClose={onClose} />
        </div>
      </header>

      <KeyBanners peerId={peerId} peerName={peerName} />
      <CallArea peerId={peerId} peerName={peerName} />

      {searchOpen && (
        <SearchBar
          search={search}
          onChoose={chooseResult}
          onClose={() => setSearchOpen(false)}
          placeOf={placeOf}
          isDeleted={(id) => api.messages.isDeleted(id)}
        />
      )}

      <MessageList
        messages={shown}
        deleted={deleted}
        pendingDeletes={controls.pendingDeletes}
        editingId={controls.editingId}
        unreadFrom={controls.unreadFrom}
        localPeerId={localId}
        isOwnSender={isOwnSender}
        bodyOf={bodyOf}
        unopened={unopened}
        nameOf={nameOf}
        statusOf={(m) => directStatus(api.messages.messageStatus(m, localId), m, peer.linked, keyHex !== undefined)}
        reactionsOf={(id) => api.messages.reactionsOf(id)}
        reactionVersion={conversationVersion}
        actions={controls.actions}
        unread={unread}
        onReachBottom={onReachBottom}
        jump={controls.jump}
        empty={<p className="empty-note">No messages yet. Say something.</p>}
      />

      <ConversationTransfers peerId={peerId} peerName={peerName} messages={messages} />

      <TypingLine localId={localId} peerId={peerId} peerName={peerName} holding={opened !== messages} />

      <StagedFiles peerId={peerId} />

      {reply && (
        <ReplyPreview
          name={isOwnSender(reply.senderPeerId) ? 'yourself' : nameOf(reply)}
          text={bodyOf(reply)}
          onCancel={() => setReply(null)}
        />
      )}
      <Composer
        placeholder={`Message ${peerName}...`}
        onSend={send}
        onCleared={() => setReply(null)}
        onTyping={(isTyping) => api.sendTypingIndicator(peerId, isTyping)}
        sendLabel="Send message"
        focusSeq={controls.focusSeq}
        draftId={peerId}
        onEditLast={controls.editLast}
        leading={<AttachButtons peerId={peerId} />}
      />
    </section>
  );
}
