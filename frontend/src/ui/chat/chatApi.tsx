import { createContext, useContext, type ReactNode } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { MessageStore } from '../../messaging/messageStore';
import type { TransferManager } from '../../transfer';
import type { ReadableStore } from '../../services/eventStore';
import type { MessageRequestsApi } from '../sidebar/requestsApi';
import type { TrustApi } from '../trust/trustApi';
import type { CallsApi } from '../calls/callsApi';

/** A peer's presence as the screens word it. */
export type PresenceWord = 'online' | 'away' | 'offline';

/** The parts of the message store the screens read and the few local actions they start. */
export type MessageSource = Pick<
  MessageStore,
  | 'subscribe'
  | 'getSnapshot'
  | 'getConversation'
  | 'getGroupConversation'
  | 'directConversation'
  | 'groupConversation'
  | 'bodies'
  | 'getMessage'
  | 'currentPeerId'
  | 'isDeleted'
  | 'reactionsOf'
  | 'messageStatus'
  | 'displayNameOf'
  | 'peerLabel'
  | 'directPeers'
  | 'conversationActivity'
  | 'latestDirectMessage'
  | 'latestGroupMessage'
  | 'cachedDecryptedBody'
  | 'cacheDecryptedBody'
  | 'isOpening'
  | 'clearUnread'
  | 'searchMessages'
  | 'deleteMessage'
  | 'deleteConversation'
  | 'clearAllMessages'
>;

/** A group as its screen draws it. */
export interface GroupInfo {
  id: string;
  name: string;
  members: readonly string[];
  /** The group key is held: messages are sealed and open. */
  hasKey: boolean;
  /** The recorded creator, the only member who removes others; absent when unknown. */
  creatorPeerId?: string;
  /** Moves whenever the group's keys change: bodies that did not open are tried again. */
  keyVersion?: number;
}

/** A peer the new-group form offers besides the present ones (an accepted contact). */
export interface GroupCandidate {
  peerId: string;
  name: string;
}

/** What the group screen needs; the groups module provides it. */
export interface GroupApi {
  /** The groups held, replaced as a whole on every change. */
  groups: ReadableStore<readonly GroupInfo[]>;
  /** Accepted contacts, offered as members even while they are offline. */
  contacts?: ReadableStore<readonly GroupCandidate[]>;
  /** Makes a group of the local user and these peers, with a new key; rejects when it cannot. */
  createGroup(name: string, memberIds: readonly string[]): Promise<{ id: string }>;
  sendGroupMessage(groupId: string, text: string, replyTo?: string): Promise<unknown>;
  sendGroupReaction(groupId: string, messageId: string, emoji: string): void;
  sendGroupEditMessage(groupId: string, messageId: string, text: string): Promise<unknown>;
  sendGroupDeleteMessage(groupId: string, messageId: string): void;
  sendGroupReadReceipts(groupId: string): void;
  removeGroupMember(groupId: string, peerId: string): Promise<unknown>;
  leaveGroup(groupId: string): Promise<unknown>;
}

/** The known discovery servers and the move to another one; the client session provides it. */
export interface NetworkApi {
  /** Default server first, then the learned ones, in normal form (`serverListVersion` moves on each change). */
  knownServers(): string[];
  /** The server the user last switched to, or null. */
  preferredServer(): string | null;
  /** Moves to the server: every link closes and `hopping` holds until it connects; it becomes the preferred server. */
  switchNode(url: string): void;
  /** "Reset to primary": forgets the learned servers. */
  clearKnownServers(): void;
  /** "Clear preference": the next connection starts at the default server. */
  clearPreferredServer(): void;
}

/**
 * Everything the main screen, the conversations and the settings use. The
 * client session provides it; the screens hold no protocol logic of their own.
 */
export interface ChatApi {
  /** Identity, present peers, links, discovery connection, key and presence versions. */
  session: ReadableStore<SessionState>;
  messages: MessageSource;
  /** The peers typing to us right now: the same set object until it changes. */
  typingPeerIds: ReadableStore<ReadonlySet<string>>;
  getPeerPresence(peerId: string): PresenceWord;
  isBot(peerId: string): boolean;
  /** The peer's X25519 key when known (the conversation is sealed). */
  getPeerX25519Key(peerId: string): string | undefined;
  /** The application version the peer announced, when known. */
  peerVersion?(peerId: string): string | undefined;

  sendChatMessage(peerId: string, text: string, replyTo?: string): Promise<unknown>;
  retryMessage(peerId: string, messageId: string): Promise<void>;
  sendReaction(peerId: string, messageId: string, emoji: string): void;
  sendEditMessage(peerId: string, messageId: string, text: string): Promise<boolean>;
  sendDeleteMessage(peerId: string, messageId: string): void;
  sendReadReceipts(peerId: string): void;
  sendTypingIndicator(peerId: string, isTyping: boolean): void;

  /** Opens one sealed text from a peer through the message store's opener (in its next batch); rejects with the error text. */
  decryptFromPeer(args: { remoteX25519PublicHex: string; remotePeerId: string; ciphertextHex: string }): Promise<string>;
  /** `update_display_name`: rejects with the command's error text. */
  updateDisplayName(displayName: string): Promise<void>;
  /** `reset_identity`: rejects with the command's error text. */
  resetIdentity(): Promise<void>;
  /** Reloads the front end (after an identity reset). */
  reload(): void;

  /** The server list, once a client session runs. */
  network?: NetworkApi;
  /** Groups, once the groups module exists. */
  groups?: GroupApi;
  /** Contacts and key trust, once the trust module runs. */
  trust?: TrustApi;
  /** Message requests (strangers' held messages) and blocked peers. */
  requests?: MessageRequestsApi;
  /** Calls with linked peers and the audio devices, once the calls module runs. */
  calls?: CallsApi;
  /** File and folder transfer, once the transfer module runs. */
  transfers?: TransferManager;
  /** Opens the add-contact dialog, once it exists. */
  openAddContact?: () => void;
  /** Opens the peer-info dialog, once it exists. */
  openPeerInfo?: (peerId: string) => void;
  /** Messages brought in so far by a catch-up with another device of ours, once over 200; null otherwise. */
  syncProgress?: ReadableStore<number | null>;
}

const ChatApiContext = createContext<ChatApi | null>(null);

export function ChatApiProvider({ api, children }: { api: ChatApi; children: ReactNode }) {
  return <ChatApiContext.Provider value={api}>{children}</ChatApiContext.Provider>;
}

export function useChatApi(): ChatApi {
  const api = useContext(ChatApiContext);
  if (api === null) throw new Error('useChatApi is used outside a ChatApiProvider');
  return api;
}

const noGroups: readonly GroupInfo[] = Object.freeze([]);
const emptyGroups: ReadableStore<readonly GroupInfo[]> = { subscribe: () => () => {}, getSnapshot: () => noGroups };

/** The groups store, or an empty one while groups do not exist. */
export function groupsOf(api: ChatApi): ReadableStore<readonly GroupInfo[]> {
  return api.groups?.groups ?? emptyGroups;
}
