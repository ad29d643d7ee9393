import { errorText } from '../services/commands';
import { peerTag } from '../services/logger';
import { conversationKit, MessageTooLongError, toggleOwnReaction, type ConversationDeps, type ConversationKit } from './conversationKit';
import type { HandlerTable } from './dispatcher';
import { MAX_BODY_CHARS } from './envelope';
import { createHistorySync } from './historySync';
import { createIncoming } from './incoming';
import type { ChatMessage } from './messageStore';
import { createOutbox } from './outbox';
import type { Receipts } from './receiptGate';
import type { SessionModule } from './sessionModule';
import { StrangerHold } from './strangerHold';
import { createStrangerMessages, type StrangerMessages } from './strangerMessages';

export { utf8Length } from '../net/peer/rtc';
export { MessageTooLongError, toggleOwnReaction } from './conversationKit';
export type { ContactDirectory, ConversationDeps, ConversationLoggers, ConversationTimers } from './conversationKit';
export type { StrangerMessages } from './strangerMessages';
export { splitSyncResponse, SYNC_REQUEST_IDS } from './historySync';
export { MAX_REACTIONS_PER_PEER_PER_MESSAGE, MAX_UNHELD_REACTIONS_PER_PEER } from './incoming';

export interface Conversations {
  /** The receiving handlers, for the dispatcher's table. */
  readonly handlers: HandlerTable;
  /** Receipts sender shared with group receipts. */
  readonly receipts: Receipts;
  /** Last disappearing-timer duration each peer announced (0 forgets it). Nothing else reads it. */
  readonly disappearingTimers: ReadonlyMap<string, number>;
  /**
   * Strangers' direct messages, held apart: `strangers.hold` lists them
   * (a store the screens observe), `release` moves a peer's into its
   * conversation and `discard` drops them. A peer that becomes an accepted
   * contact is released by itself.
   */
  readonly strangers: StrangerMessages;
  sendChatMessage(peerId: string, text: string, replyTo?: string): Promise<ChatMessage | null>;
  retryMessage(peerId: string, messageId: string): Promise<void>;
  sendReaction(peerId: string, messageId: string, emoji: string): void;
  sendEditMessage(peerId: string, messageId: string, text: string): Promise<boolean>;
  sendDeleteMessage(peerId: string, messageId: string): void;
  sendReadReceipts(peerId: string): void;
  sendTypingIndicator(peerId: string, isTyping: boolean): void;
  /** Sends the peer's queued messages, sealed; resolves with how many left. */
  flushQueued(peerId: string): Promise<number>;
  /** Sends a `sync-request` with the newest ids held for the conversation and shared groups. */
  requestHistory(peerId: string): boolean;
  /** Link-open steps, catch-up then flush (the session runs them as two phases). */
  onLinkOpen(peerId: string): void;
  /** Link-close steps: the typing mark, waiting receipts and any history answer in progress. */
  onLinkClose(peerId: string): void;
  /** A key for the peer was verified (or acknowledged): what waited for it goes now. */
  onKeyVerified(peerId: string): void;
  /**
   * The session's part of the conversations: their handlers, the history
   * load, the flush on a new link, and the link-close steps. The catch-up on
   * a new link is the replication module's (it asks by ids where it does not
   * replicate).
   */
  readonly sessionModule: SessionModule;
  destroy(): void;
}

/**
 * Direct conversations: the outbox (sending and queued messages), the
 * receiving handlers, the id-based history catch-up, and the other sending
 * operations (reactions, edits, deletions, receipts, typing).
 */
export function createConversations(deps: ConversationDeps): Conversations {
  const kit = conversationKit(deps);
  const strangers = createStrangerMessages(kit, deps.hold ?? new StrangerHold({ call: deps.call, log: { webrtc: kit.log.webrtc } }));
  const outbox = createOutbox(kit);
  const history = createHistorySync(kit, outbox, strangers);
  const incoming = createIncoming(kit, strangers);
  const actions = directActions(kit);
  const handlers: HandlerTable = { ...incoming.handlers, ...history.handlers };

  function onLinkClose(peerId: string): void {
    deps.typing.clearPeer(peerId);
    kit.receipts.clearPeer(peerId);
    history.onLinkClose(peerId);
  }

  function onKeyVerified(peerId: string): void {
    if (kit.links.isLinked(peerId)) void outbox.flushQueued(peerId);
  }

  function flushOnLinkOpen(peerId: string): Promise<number> {
    // Receipts of messages that arrived while the link was down (its channel still carried them).
    kit.receipts.resume(peerId);
    strangers.sendOwedReceipts(peerId);
    return outbox.flushQueued(peerId);
  }

  // A stranger that becomes an accepted contact (by the contact flow) brings its held messages in.
  const unwatchContacts = deps.contacts.subscribe(() => strangers.releaseContacts());
  // A conversation opened under an id that has rotated since continues with the new id.
  const current = (peerId: string) => deps.currentPeerId?.(peerId) ?? peerId;

  return {
    handlers,
    receipts: kit.receipts,
    disappearingTimers: incoming.disappearingTimers,
    strangers,
    sendChatMessage: (peerId, text, replyTo) => outbox.sendChatMessage(current(peerId), text, replyTo),
    retryMessage: (peerId, messageId) => outbox.retryMessage(current(peerId), messageId),
    flushQueued: outbox.flushQueued,
    requestHistory: history.requestHistory,
    sendReaction: (peerId, messageId, emoji) => actions.sendReaction(current(peerId), messageId, emoji),
    sendEditMessage: (peerId, messageId, text) => actions.sendEditMessage(current(peerId), messageId, text),
    sendDeleteMessage: (peerId, messageId) => actions.sendDeleteMessage(current(peerId), messageId),
    sendReadReceipts: (peerId) => actions.sendReadReceipts(current(peerId)),
    sendTypingIndicator: (peerId, isTyping) => actions.sendTypingIndicator(current(peerId), isTyping),
    onLinkOpen(peerId) {
      history.requestHistory(peerId);
      void flushOnLinkOpen(peerId);
    },
    onLinkClose,
    onKeyVerified,
    sessionModule: {
      handlers,
      startup: {
        // The newest messages are held first; the older pages read on while the start-up goes on.
        loadHistory: () => deps.store.loadMessages(),
        // After the contacts: held messages of peers that are contacts by now go to their conversations.
        finishLoads: async () => {
          await deps.store.whenLoaded();
          await strangers.load();
          strangers.releaseContacts();
        },
      },
      linkOpen: {
        flushQueued: flushOnLinkOpen,
      },
      linkClose: (peerId) => onLinkClose(peerId),
      keyExchange: {
        onKeyVerified,
        onDisplayName: (peerId, name) => deps.store.rememberDisplayName(peerId, name),
      },
    },
    destroy() {
      unwatchContacts();
      kit.destroy();
      kit.receipts.destroy();
      history.destroy();
    },
  };
}

type DirectActions = Pick<
  Conversations,
  'sendReaction' | 'sendEditMessage' | 'sendDeleteMessage' | 'sendReadReceipts' | 'sendTypingIndicator'
>;

/** Reactions, edits, deletions, receipts and typing: applied here, sent only over an open link. */
function directActions(kit: ConversationKit): DirectActions {
  const { store, links, deps } = kit;
  const { crypto } = kit.log;
  const sendIfLinked = (peerId: string, envelope: Parameters<ConversationKit['trySend']>[1]) => {
    if (links.isLinked(peerId)) kit.trySend(peerId, envelope);
  };

  return {
    sendReaction(peerId, messageId, emoji) {
      const me = kit.localId();
      if (!me) return;
      const action = toggleOwnReaction(store, messageId, emoji, me);
      sendIfLinked(peerId, { type: 'message-reaction', messageId, emoji, action });
    },
    async sendEditMessage(peerId, messageId, text) {
      if (!deps.identity()) return false;
      if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
      const key = deps.getPeerX25519Key(peerId);
      if (!key) {
        store.editMessage(messageId, text, false);
        if (deps.acceptsUnsealed(peerId)) sendIfLinked(peerId, { type: 'message-edit', messageId, newBody: text, encrypted: false });
        else crypto.info(`no verified key for ${peerTag(peerId)} — edit applied here only`);
        return true;
      }
      let sealed: string;
      try {
        sealed = await kit.seal(peerId, key, text);
      } catch (reason) {
        crypto.error('encryption failed — edit not sent:', errorText(reason));
        return false;
      }
      store.editMessage(messageId, sealed, true);
      sendIfLinked(peerId, { type: 'message-edit', messageId, newBody: sealed, encrypted: true });
      return true;
    },
    sendDeleteMessage(peerId, messageId) {
      store.deleteMessage(messageId);
      sendIfLinked(peerId, { type: 'message-deleted', messageIds: [messageId] });
    },
    sendReadReceipts(peerId) {
      const me = kit.localId();
      if (!me) return;
      store.clearUnread(peerId);
      kit.receipts.send(peerId, 'message-read', store.receivedIdsFrom(peerId, me));
    },
    sendTypingIndicator(peerId, isTyping) {
      sendIfLinked(peerId, { type: 'typing', isTyping });
    },
  };
}
