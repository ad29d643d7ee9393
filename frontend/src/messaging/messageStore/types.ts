/** One message: the same record on the wire, in memory and in the native message commands. */
export interface ChatMessage {
  id: string;
  senderPeerId: string;
  senderName: string;
  /** The other party of a direct message, or the group id of a group message. */
  recipientPeerId: string;
  /** The text, or its sealed form as hexadecimal when `encrypted` is true. */
  body: string;
  timestamp: number;
  encrypted: boolean;
  /** "text", or "file-offer" for the record of a file offer. */
  messageType: string;
  replyTo?: string;
  /** Wall-clock ms after which the message is deleted; absent or 0 means never. */
  expiresAt?: number;
  edited?: boolean;
  editedAt?: number;
}

/** A message record as the native store returns it. */
export interface ChatMessageRow extends ChatMessage {
  /** 0 stored only, 1 sent, 2 delivered, 3 read. */
  deliveryStatus?: number;
}

/** A record as it arrives (wire or native store): `encrypted` and `messageType` may be absent. */
export type MessageRecord = Omit<ChatMessage, 'encrypted' | 'messageType'> & {
  encrypted?: boolean;
  messageType?: string;
  deliveryStatus?: number;
};

export interface ReactionRow {
  messageId: string;
  emoji: string;
  peerId: string;
}

export interface SearchResult {
  messageId: string;
  snippet: string;
  senderName: string;
  timestamp: number;
}

export type MessageStatus = 'failed' | 'read' | 'delivered' | 'sent' | 'queued';

/** emoji → ids of the peers that put it on the message, in the order they did. */
export type MessageReactions = ReadonlyMap<string, readonly string[]>;

export interface StoreTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** What `useStore(store, selector)` observes: replaced as a whole whenever the store changes. */
export interface MessageStoreState {
  /** Raised by every change of messages and statuses. */
  readonly messageVersion: number;
  /** Raised by every change of reactions. */
  readonly reactionVersion: number;
  /** Raised by every change of the unread counts. */
  readonly unreadVersion: number;
  /** conversation id (peer id or group id) → unread received messages. */
  readonly unread: ReadonlyMap<string, number>;
}

/**
 * Where a deleted message stood in its conversation: the screens draw
 * "message deleted" in its place. The mark is kept on this device only (the
 * peer that receives the deletion keeps its own).
 */
export interface DeletedMark {
  readonly id: string;
  /** The deleted message's own time. */
  readonly timestamp: number;
  readonly deleted: true;
}

/**
 * One conversation as its screen draws it. Replaced only when something of
 * this conversation changes, so a screen that observes it is not redrawn by
 * messages of other conversations.
 */
export interface ConversationSnapshot {
  /** Oldest first; a new frozen list when a message or a status in the conversation changes. */
  readonly messages: readonly ChatMessage[];
  /** Raised by every change of the conversation: messages, statuses, reactions, opened texts and deletion marks. */
  readonly version: number;
  /** The marks of the conversation's deleted messages, in id order. */
  readonly deleted: readonly DeletedMark[];
}

export const MAX_HELD_MESSAGES = 50_000;
export const EVICTION_BATCH = 5_000;
/** The start-up load reads the newest messages first: this many, then older pages of `LOAD_PAGE` in the background. */
export const FIRST_LOAD_PAGE = 1_000;
export const LOAD_PAGE = 5_000;
export const MAX_DELETED_IDS = 50_000;
export const MAX_SENT_IDS = 10_000;
export const MAX_DECRYPTED_BODIES = 5_000;
export const PERSIST_ATTEMPTS = 3;
export const EXPIRY_SWEEP_MS = 10_000;
export const FILE_OFFER = 'file-offer';
/** Longest a sealed arrival stays unannounced while its text is being opened; then screens draw it as stored. */
export const ARRIVAL_HOLD_MS = 150;

export const STATUS_SENT = 1;
export const STATUS_DELIVERED = 2;
export const STATUS_READ = 3;
