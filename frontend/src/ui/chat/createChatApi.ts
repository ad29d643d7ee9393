import type { SessionState } from '../../messaging/clientSession';
import type { Conversations } from '../../messaging/conversations';
import type { ReadableStore } from '../../services/eventStore';
import type { NativeInvoke } from '../../services/nativeCommands';
import type { ChatApi, GroupApi, MessageSource, NetworkApi, PresenceWord } from './chatApi';
import type { MessageRequestsApi } from '../sidebar/requestsApi';
import type { TrustApi } from '../trust/trustApi';
import type { CallsApi } from '../calls/callsApi';
import type { TransferManager } from '../../transfer';

/** The pieces of a running client session the chat screens are built on. */
export interface ChatApiParts {
  session: {
    subscribe(callback: () => void): () => void;
    getState(): SessionState;
    getPeerPresence(peerId: string): PresenceWord;
    isBot(peerId: string): boolean;
    getPeerX25519Key(peerId: string): string | undefined;
    /** Stores a new display name and takes it into use (footer, messages, discovery). */
    updateDisplayName(displayName: string): Promise<void>;
  };
  messages: MessageSource;
  conversations: Pick<
    Conversations,
    | 'sendChatMessage'
    | 'retryMessage'
    | 'sendReaction'
    | 'sendEditMessage'
    | 'sendDeleteMessage'
    | 'sendReadReceipts'
    | 'sendTypingIndicator'
  >;
  /** The typing tracker's set, as a store (its change callback sets it). */
  typingPeerIds: ReadableStore<ReadonlySet<string>>;
  /** The native command call, typed by the command map. */
  call: NativeInvoke;
  peerVersion?: (peerId: string) => string | undefined;
  network?: NetworkApi;
  groups?: GroupApi;
  trust?: TrustApi;
  requests?: MessageRequestsApi;
  calls?: CallsApi;
  transfers?: TransferManager;
  openAddContact?: () => void;
  openPeerInfo?: (peerId: string) => void;
  syncProgress?: ReadableStore<number | null>;
  /** Reloads the front end; the page's own reload by default. */
  reload?: () => void;
}

/** The screens' interface over a running session, its message store and its conversations. */
export function createChatApi(parts: ChatApiParts): ChatApi {
  const { session, conversations, call } = parts;
  return {
    session: { subscribe: session.subscribe, getSnapshot: session.getState },
    messages: parts.messages,
    typingPeerIds: parts.typingPeerIds,
    getPeerPresence: (peerId) => session.getPeerPresence(peerId),
    isBot: (peerId) => session.isBot(peerId),
    getPeerX25519Key: (peerId) => session.getPeerX25519Key(peerId),
    peerVersion: parts.peerVersion,
    sendChatMessage: (peerId, text, replyTo) => conversations.sendChatMessage(peerId, text, replyTo),
    retryMessage: (peerId, messageId) => conversations.retryMessage(peerId, messageId),
    sendReaction: (peerId, messageId, emoji) => conversations.sendReaction(peerId, messageId, emoji),
    sendEditMessage: (peerId, messageId, text) => conversations.sendEditMessage(peerId, messageId, text),
    sendDeleteMessage: (peerId, messageId) => conversations.sendDeleteMessage(peerId, messageId),
    sendReadReceipts: (peerId) => conversations.sendReadReceipts(peerId),
    sendTypingIndicator: (peerId, isTyping) => conversations.sendTypingIndicator(peerId, isTyping),
    decryptFromPeer: (args) => parts.messages.bodies.openRequest(args),
    updateDisplayName: (displayName) => session.updateDisplayName(displayName),
    resetIdentity: async () => {
      await call('reset_identity');
    },
    reload: parts.reload ?? (() => window.location.reload()),
    network: parts.network,
    groups: parts.groups,
    trust: parts.trust,
    requests: parts.requests,
    calls: parts.calls,
    transfers: parts.transfers,
    openAddContact: parts.openAddContact,
    openPeerInfo: parts.openPeerInfo,
    syncProgress: parts.syncProgress,
  };
}
