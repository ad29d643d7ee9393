/** The envelope types, with the fields handlers receive, and the records they carry. */

import type { ChatMessagePayload } from '../../services/nativeCommands';

/**
 * One message, as it travels in `chat` and `sync-response` and as the store
 * holds it: the fields `db_add_message` takes, plus the edit marks.
 */
export interface ChatMessage extends ChatMessagePayload {
  edited?: boolean;
  editedAt?: number;
  /** Only in records read from the native store: 0 none, 1 sent, 2 delivered, 3 read. */
  deliveryStatus?: number;
}

export interface GroupRecord {
  id: string;
  name: string;
  members: string[];
  creatorPeerId?: string;
}

export interface DirOfferFile {
  name: string;
  size: number;
}

export type ResumeRejectReason = 'file-modified' | 'no-state' | 'unknown';

/**
 * Every envelope type, with the fields a handler receives. Incoming envelopes
 * carry `v` on the wire; it is read by the dispatcher and not passed on.
 */
export type Envelope =
  | { type: 'chat'; message: ChatMessage }
  | { type: 'message-delivered'; messageIds: string[] }
  | { type: 'message-read'; messageIds: string[] }
  | { type: 'message-reaction'; messageId: string; emoji: string; action: 'add' | 'remove' }
  | { type: 'message-edit'; messageId: string; newBody: string; encrypted: boolean }
  | { type: 'message-deleted'; messageIds: string[] }
  | { type: 'typing'; isTyping: boolean }
  | { type: 'set-disappearing-timer'; duration: number }
  | { type: 'sync-request'; conversationWith: string; knownIds: string[] }
  /** Received: only the messages that pass the chat-message check. */
  | { type: 'sync-response'; messages: ChatMessage[] }
  /**
   * Ours may add where the export goes on (`afterSeq`: past that seq of
   * `sinceVersion`) and `batches`: how many responses we take before asking
   * again (a responder that knows neither sends everything).
   */
  | { type: 'cr-sync-request'; siteId: string; sinceVersion: number; afterSeq?: number; batches?: number }
  /**
   * The changes are checked one by one by the replication module. Ours give
   * in `dbVersion` the highest version the batch completes and, on the last
   * batch of an answer to `batches` that stops short, `next`: where to ask
   * from again; `more` on every batch of such an answer but its last.
   */
  | { type: 'cr-sync-response'; changes: unknown[]; dbVersion?: number; more?: true; next?: { sinceVersion: number; afterSeq: number } }
  | { type: 'cr-sync-push' }
  /** Received keys are lower-cased; `appVersion` only when a text of at most 50 characters. */
  | {
      type: 'key-exchange';
      x25519PublicKey: string;
      signature: string;
      appVersion?: string;
      /** The sender takes files beyond 200 MiB (up to 4 GiB) from peers that say so too; others leave it out. */
      largeFiles?: true;
    }
  | { type: 'key-rotated'; oldPublicKey: string; newPublicKey: string; signature: string }
  | { type: 'contact-request'; displayName: string }
  | { type: 'contact-response'; accepted: boolean; displayName: string }
  | { type: 'group-invite'; group: GroupRecord; encryptedGroupKey?: string; groupKey?: string }
  | { type: 'group-member-removed'; groupId: string; removedPeerId: string }
  | { type: 'group-leave'; groupId: string }
  | {
      type: 'file-offer';
      fileId: string;
      fileName: string;
      fileSize: number;
      fileHash?: string;
      /** The whole file's SHA-256 (64 hex digits); peers that do not send it are not checked by it. */
      sha256?: string;
    }
  | { type: 'file-accept'; fileId: string }
  | { type: 'file-chunk'; fileId: string; chunkIndex: number; totalChunks: number; data: string }
  | { type: 'dir-offer'; dirId: string; dirName: string; files: DirOfferFile[] }
  | { type: 'file-request'; dirId: string; fileName: string }
  | {
      type: 'resume-transfer';
      fileId: string;
      fileName: string;
      fileSize: number;
      fileHash: string;
      receivedChunks: number;
      totalChunks: number;
    }
  | { type: 'resume-accept'; fileId: string; startChunk: number }
  | { type: 'resume-reject'; fileId: string; reason: ResumeRejectReason }
  /** Call envelopes: the calls module checks their fields itself. */
  | { type: 'call-offer'; mediaType?: unknown }
  | { type: 'call-answer'; accepted?: unknown }
  | { type: 'call-end' }
  | { type: 'screen-share'; sharing?: unknown }
  /** Bot voice connection: passed on whole, fields unchecked. */
  | { type: 'voice-sdp'; sdp?: unknown; sdpType?: unknown; [field: string]: unknown }
  | { type: 'voice-ice'; candidate?: unknown; mid?: unknown; [field: string]: unknown }
  /** Received `isBot` is true only for the boolean true; absent when not sent. */
  | { type: 'presence'; status: 'online' | 'away'; isBot?: boolean }
  /** Received: only the valid server URLs, at least one. */
  | { type: 'known-servers'; urls: string[] }
  /** Proof that the link keyed by our own peer id is another device of ours. */
  | { type: 'device-proof'; signature: string; siteId?: string };

export type EnvelopeType = Envelope['type'];
export type EnvelopeOf<K extends EnvelopeType> = Extract<Envelope, { type: K }>;
