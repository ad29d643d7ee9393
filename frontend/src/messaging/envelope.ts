/**
 * Peer envelopes: the JSON objects two clients exchange over a peer link's
 * "data" channel, one object per text message.
 *
 * This module is pure (no platform objects, no logging). It holds
 * - the envelope types (`Envelope`, `EnvelopeType`, `EnvelopeOf<K>`), one per
 *   entry of the type table, in the shape handlers receive them;
 * - `wire`, which every sender uses to turn an envelope into its text (`v` = 1);
 * - the field validators (`isHex64`, `isNonEmptyString`, `isStringArray`, ...)
 *   and the chat-message check (`checkChatMessage`), which handlers reuse;
 * - `checkEnvelope(type, raw, now)`: the check of one parsed envelope of a
 *   known type. It returns a fresh object holding only the checked fields
 *   (never the received object itself, so no unchecked field and no prototype
 *   trick reaches a handler), or null when the envelope fails (`IGNORED`
 *   for the few failures that are dropped without a log line whatever the type).
 *
 * Limits, the rate kinds and the routing live in dispatcher.ts.
 */

import { isValidServerUrl } from '../net/discovery/serverUrl';
import type { ChatMessagePayload } from '../services/nativeCommands';

export const PROTOCOL_VERSION = 1;

/** Longest envelope, in UTF-16 code units and in UTF-8 bytes. */
export const MAX_ENVELOPE_CHARS = 524_288;
export const MAX_ENVELOPE_BYTES = 524_288;

/** Longest readable message body or edited body, in UTF-16 code units. */
export const MAX_BODY_CHARS = 5_000;
/**
 * A sealed body is hex of nonce (12 bytes) + ciphertext + tag (16 bytes). The
 * longest readable body, 5 000 code units, is at most 15 000 UTF-8 bytes, so
 * a sealed body is 28 to 15 028 bytes: 56 to 30 056 hex digits.
 */
export const MIN_SEALED_HEX = 56;
export const MAX_SEALED_HEX = 30_056;
export const MAX_SENDER_NAME_CHARS = 50;
export const MAX_DISPLAY_NAME_CHARS = 50;
export const MAX_EMOJI_CHARS = 32;
export const MAX_APP_VERSION_CHARS = 50;
export const MAX_ID_LIST = 1_000;
export const MAX_KNOWN_IDS = 5_000;
export const MAX_SYNC_MESSAGES = 2_000;
export const MAX_GROUP_MEMBERS = 256;
export const MAX_KNOWN_SERVER_URLS = 100;
/** How far ahead of our clock a message id's time may lie. */
export const MAX_ID_LEAD_MS = 86_400_000;
/** How far a message's `timestamp` may lie from its id's time, either way. */
export const MAX_TIMESTAMP_DRIFT_MS = MAX_ID_LEAD_MS;
/** The furthest a `Date` reaches from the epoch, either way, in ms. */
export const MAX_DATE_MS = 8_640_000_000_000_000;

// ---------------------------------------------------------------------------
// Records and envelopes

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
  | { type: 'cr-sync-request'; siteId: string; sinceVersion: number }
  /** The changes are checked one by one by the replication module. */
  | { type: 'cr-sync-response'; changes: unknown[]; dbVersion?: number }
  | { type: 'cr-sync-push' }
  /** Received keys are lower-cased; `appVersion` only when a text of at most 50 characters. */
  | { type: 'key-exchange'; x25519PublicKey: string; signature: string; appVersion?: string }
  | { type: 'key-rotated'; oldPublicKey: string; newPublicKey: string; signature: string }
  | { type: 'contact-request'; displayName: string }
  | { type: 'contact-response'; accepted: boolean; displayName: string }
  | { type: 'group-invite'; group: GroupRecord; encryptedGroupKey?: string; groupKey?: string }
  | { type: 'group-member-removed'; groupId: string; removedPeerId: string }
  | { type: 'group-leave'; groupId: string }
  | { type: 'file-offer'; fileId: string; fileName: string; fileSize: number; fileHash?: string }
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
  | { type: 'device-proof'; signature: string };

export type EnvelopeType = Envelope['type'];
export type EnvelopeOf<K extends EnvelopeType> = Extract<Envelope, { type: K }>;

/** The whole type table, in the order of the protocol's list. */
export const ENVELOPE_TYPES: readonly EnvelopeType[] = [
  'chat',
  'message-delivered',
  'message-read',
  'message-reaction',
  'message-edit',
  'message-deleted',
  'typing',
  'set-disappearing-timer',
  'sync-request',
  'sync-response',
  'cr-sync-request',
  'cr-sync-response',
  'cr-sync-push',
  'key-exchange',
  'key-rotated',
  'contact-request',
  'contact-response',
  'group-invite',
  'group-member-removed',
  'group-leave',
  'file-offer',
  'file-accept',
  'file-chunk',
  'dir-offer',
  'file-request',
  'resume-transfer',
  'resume-accept',
  'resume-reject',
  'call-offer',
  'call-answer',
  'call-end',
  'screen-share',
  'voice-sdp',
  'voice-ice',
  'presence',
  'known-servers',
  'device-proof',
];

const TYPE_SET: ReadonlySet<string> = new Set(ENVELOPE_TYPES);

/** A set lookup: "__proto__", "constructor" or "toString" are no types. */
export function isEnvelopeType(value: unknown): value is EnvelopeType {
  return typeof value === 'string' && TYPE_SET.has(value);
}

/**
 * The text of an envelope as it goes on the link, with `v` = 1. File-transfer
 * messages are written without `v` by their module; receivers take a missing
 * `v` as 1.
 */
export function wire(envelope: Envelope): string {
  return JSON.stringify({ ...envelope, v: PROTOCOL_VERSION });
}

// ---------------------------------------------------------------------------
// Field validators

/** A plain object (not null, not an array). */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A field of the object itself; never one inherited from a prototype. */
export function own(record: Record<string, unknown>, key: string): unknown {
  return Object.hasOwn(record, key) ? record[key] : undefined;
}

const HEX64 = /^[0-9a-fA-F]{64}$/;
const LOWER_HEX128 = /^[0-9a-f]{128}$/;
const LOWER_HEX = /^[0-9a-f]*$/;

/** 64 hexadecimal digits in either case (keys and peer ids). */
export function isHex64(value: unknown): value is string {
  return typeof value === 'string' && value.length === 64 && HEX64.test(value);
}

export function isString(value: unknown): value is string {
  return typeof value === 'string';
}

export function isNonEmptyString(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0;
}

export function isBoolean(value: unknown): value is boolean {
  return typeof value === 'boolean';
}

/** A number other than NaN and ±Infinity (`1e400` parses to Infinity). */
export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function isInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value);
}

/** An integer that a number holds exactly, as the native store's 64-bit fields need. */
export function isSafeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value);
}

/**
 * Milliseconds since the epoch that a `Date` can hold: an integer within
 * ±8.64e15. Any safe integer beyond that makes an Invalid Date.
 */
export function isDateTime(value: unknown): value is number {
  return isSafeInteger(value) && Math.abs(value) <= MAX_DATE_MS;
}

/** An array of at most `max` elements, all strings. */
export function isStringArray(value: unknown, max = MAX_ID_LIST): value is string[] {
  if (!Array.isArray(value) || value.length > max) return false;
  for (const item of value) if (typeof item !== 'string') return false;
  return true;
}

/** Absent, or passing `check`. */
function optional<T>(value: unknown, check: (v: unknown) => v is T): value is T | undefined {
  return value === undefined || check(value);
}

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const CANONICAL_ULID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;

/** The time part of a canonical ULID in ms since the epoch; null for anything else. */
export function ulidTime(id: unknown): number | null {
  if (typeof id !== 'string' || !CANONICAL_ULID.test(id)) return null;
  let time = 0;
  for (let i = 0; i < 10; i++) time = time * 32 + CROCKFORD.indexOf(id[i]!);
  return time;
}

/**
 * A canonical ULID (26 upper-case Crockford base-32 characters, first at most
 * '7') whose time is at most 24 h ahead of `now` (wall clock, ms). A far-future
 * id would sort after every later message.
 */
export function isCanonicalUlid(id: unknown, now: number): id is string {
  const time = ulidTime(id);
  return time !== null && time <= now + MAX_ID_LEAD_MS;
}

/**
 * A message's `timestamp`: a time a `Date` can hold, at most 24 h either way
 * from the time of the message's id (the sender makes both from one clock;
 * a time far from it would misplace the message among its neighbours).
 */
export function isTimestampOf(value: unknown, id: string): value is number {
  const idTime = ulidTime(id);
  return isDateTime(value) && idTime !== null && Math.abs(value - idTime) <= MAX_TIMESTAMP_DRIFT_MS;
}

/** A sealed body: even-length lower-case hex of 56 to 30 056 digits. */
export function isSealedBody(value: unknown): value is string {
  return (
    typeof value === 'string' &&
    value.length >= MIN_SEALED_HEX &&
    value.length <= MAX_SEALED_HEX &&
    value.length % 2 === 0 &&
    LOWER_HEX.test(value)
  );
}

/** A body or edited body: sealed hex when `encrypted` is true, else at most 5 000 characters. */
export function isMessageBody(value: unknown, encrypted: boolean): value is string {
  if (encrypted) return isSealedBody(value);
  return typeof value === 'string' && value.length <= MAX_BODY_CHARS;
}

const DELIVERY_STATUSES: ReadonlySet<unknown> = new Set([0, 1, 2, 3]);

/**
 * The chat-message check for `chat` and each message of a `sync-response`:
 * canonical ULID id at most 24 h ahead of `now`; non-empty sender and
 * recipient; `senderName` of at most 50 characters; `encrypted` absent or a
 * boolean; the body sealed hex or readable text as `encrypted` says; times
 * that are integers (the native store keeps them as 64-bit integers) a
 * `Date` can hold, and a `timestamp` within 24 h of the id's own time (an id
 * and a time made together by the sender's clock); optional fields absent or
 * of their type. Returns a fresh record of the known fields, or null.
 * Whether the sender is the link's peer is the conversation's check.
 */
export function checkChatMessage(value: unknown, now: number): ChatMessage | null {
  if (!isRecord(value)) return null;
  const id = own(value, 'id');
  const senderPeerId = own(value, 'senderPeerId');
  const senderName = own(value, 'senderName');
  const recipientPeerId = own(value, 'recipientPeerId');
  const body = own(value, 'body');
  const timestamp = own(value, 'timestamp');
  const encrypted = own(value, 'encrypted');
  const messageType = own(value, 'messageType');
  const replyTo = own(value, 'replyTo');
  const expiresAt = own(value, 'expiresAt');
  const edited = own(value, 'edited');
  const editedAt = own(value, 'editedAt');
  const deliveryStatus = own(value, 'deliveryStatus');
  if (
    !isCanonicalUlid(id, now) ||
    !isTimestampOf(timestamp, id) ||
    !isNonEmptyString(senderPeerId) ||
    !isNonEmptyString(recipientPeerId) ||
    !isString(senderName) ||
    senderName.length > MAX_SENDER_NAME_CHARS ||
    !optional(encrypted, isBoolean) ||
    !isMessageBody(body, encrypted === true) ||
    !optional(messageType, isString) ||
    !optional(replyTo, isString) ||
    !optional(expiresAt, isDateTime) ||
    !optional(edited, isBoolean) ||
    !optional(editedAt, isDateTime) ||
    (deliveryStatus !== undefined && !DELIVERY_STATUSES.has(deliveryStatus))
  ) {
    return null;
  }
  const message: ChatMessage = { id, senderPeerId, senderName, recipientPeerId, body, timestamp };
  if (encrypted !== undefined) message.encrypted = encrypted;
  if (messageType !== undefined) message.messageType = messageType;
  if (replyTo !== undefined) message.replyTo = replyTo;
  if (expiresAt !== undefined) message.expiresAt = expiresAt;
  if (edited !== undefined) message.edited = edited;
  if (editedAt !== undefined) message.editedAt = editedAt;
  if (deliveryStatus !== undefined) message.deliveryStatus = deliveryStatus as number;
  return message;
}

/** The `urls` of a `known-servers` envelope: null unless an array of at most 100 strings; then the valid ones. */
export function validServerUrls(value: unknown): string[] | null {
  if (!isStringArray(value, MAX_KNOWN_SERVER_URLS)) return null;
  return value.filter(isValidServerUrl);
}

// ---------------------------------------------------------------------------
// Envelope checks

type Raw = Record<string, unknown>;

/**
 * The result of a check that drops the envelope without a log line even for
 * a type whose failures are otherwise logged.
 */
export const IGNORED: unique symbol = Symbol('ignored');
export type CheckResult<K extends EnvelopeType> = EnvelopeOf<K> | null | typeof IGNORED;
type Check<K extends EnvelopeType> = (raw: Raw, now: number) => CheckResult<K>;

function idList<K extends 'message-delivered' | 'message-read' | 'message-deleted'>(type: K): Check<K> {
  return (raw) => {
    const messageIds = own(raw, 'messageIds');
    return isStringArray(messageIds, MAX_ID_LIST) ? ({ type, messageIds: [...messageIds] } as EnvelopeOf<K>) : null;
  };
}

function fileIdOnly(raw: Raw): string | null {
  const fileId = own(raw, 'fileId');
  return isNonEmptyString(fileId) ? fileId : null;
}

const CHECKS: { [K in EnvelopeType]: Check<K> } = {
  chat: (raw, now) => {
    const message = checkChatMessage(own(raw, 'message'), now);
    return message && { type: 'chat', message };
  },
  'message-delivered': idList('message-delivered'),
  'message-read': idList('message-read'),
  'message-reaction': (raw) => {
    const messageId = own(raw, 'messageId');
    const emoji = own(raw, 'emoji');
    if (!isNonEmptyString(messageId) || !isNonEmptyString(emoji) || emoji.length > MAX_EMOJI_CHARS) return null;
    return { type: 'message-reaction', messageId, emoji, action: own(raw, 'action') === 'remove' ? 'remove' : 'add' };
  },
  'message-edit': (raw) => {
    const messageId = own(raw, 'messageId');
    const newBody = own(raw, 'newBody');
    const encrypted = own(raw, 'encrypted');
    if (!isNonEmptyString(messageId) || !optional(encrypted, isBoolean)) return null;
    if (!isMessageBody(newBody, encrypted === true)) return null;
    return { type: 'message-edit', messageId, newBody, encrypted: encrypted === true };
  },
  'message-deleted': idList('message-deleted'),
  typing: (raw) => {
    const isTyping = own(raw, 'isTyping');
    return isBoolean(isTyping) ? { type: 'typing', isTyping } : null;
  },
  'set-disappearing-timer': (raw) => {
    const duration = own(raw, 'duration');
    return isFiniteNumber(duration) && duration >= 0 ? { type: 'set-disappearing-timer', duration } : null;
  },
  'sync-request': (raw) => {
    const conversationWith = own(raw, 'conversationWith');
    const knownIds = own(raw, 'knownIds');
    if (!isNonEmptyString(conversationWith) || !isStringArray(knownIds, MAX_KNOWN_IDS)) return null;
    return { type: 'sync-request', conversationWith, knownIds: [...knownIds] };
  },
  'sync-response': (raw, now) => {
    const messages = own(raw, 'messages');
    if (!Array.isArray(messages) || messages.length > MAX_SYNC_MESSAGES) return null;
    const valid: ChatMessage[] = [];
    for (const item of messages) {
      const message = checkChatMessage(item, now);
      if (message) valid.push(message);
    }
    return { type: 'sync-response', messages: valid };
  },
  'cr-sync-request': (raw) => {
    const siteId = own(raw, 'siteId');
    const sinceVersion = own(raw, 'sinceVersion');
    if (!isNonEmptyString(siteId) || !isSafeInteger(sinceVersion)) return null;
    return { type: 'cr-sync-request', siteId, sinceVersion };
  },
  'cr-sync-response': (raw) => {
    const changes = own(raw, 'changes');
    if (!Array.isArray(changes)) return null;
    const dbVersion = own(raw, 'dbVersion');
    return isFiniteNumber(dbVersion)
      ? { type: 'cr-sync-response', changes, dbVersion }
      : { type: 'cr-sync-response', changes };
  },
  'cr-sync-push': () => ({ type: 'cr-sync-push' }),
  'key-exchange': (raw) => {
    const x25519PublicKey = own(raw, 'x25519PublicKey');
    const signature = own(raw, 'signature');
    if (!isHex64(x25519PublicKey) || !isNonEmptyString(signature)) return null;
    const appVersion = own(raw, 'appVersion');
    const envelope: EnvelopeOf<'key-exchange'> = {
      type: 'key-exchange',
      x25519PublicKey: x25519PublicKey.toLowerCase(),
      signature,
    };
    // A version text is shown to the user: anything but a short text is left out.
    if (typeof appVersion === 'string' && appVersion.length <= MAX_APP_VERSION_CHARS) envelope.appVersion = appVersion;
    return envelope;
  },
  'key-rotated': (raw) => {
    const oldPublicKey = own(raw, 'oldPublicKey');
    const newPublicKey = own(raw, 'newPublicKey');
    const signature = own(raw, 'signature');
    if (!isHex64(oldPublicKey) || !isHex64(newPublicKey) || !isNonEmptyString(signature)) return null;
    return {
      type: 'key-rotated',
      oldPublicKey: oldPublicKey.toLowerCase(),
      newPublicKey: newPublicKey.toLowerCase(),
      signature,
    };
  },
  'contact-request': (raw) => {
    const displayName = own(raw, 'displayName');
    if (!isNonEmptyString(displayName) || displayName.length > MAX_DISPLAY_NAME_CHARS) return null;
    return { type: 'contact-request', displayName };
  },
  'contact-response': (raw) => {
    const displayName = own(raw, 'displayName');
    const accepted = own(raw, 'accepted');
    if (!isString(displayName) || displayName.length > MAX_DISPLAY_NAME_CHARS) return null;
    if (!isBoolean(accepted)) return IGNORED; // answers nothing
    return { type: 'contact-response', accepted, displayName };
  },
  'group-invite': (raw) => {
    const group = own(raw, 'group');
    if (!isRecord(group)) return null;
    const id = own(group, 'id');
    const name = own(group, 'name');
    const members = own(group, 'members');
    const creatorPeerId = own(group, 'creatorPeerId');
    const encryptedGroupKey = own(raw, 'encryptedGroupKey');
    const groupKey = own(raw, 'groupKey');
    if (
      !isNonEmptyString(id) ||
      !isNonEmptyString(name) ||
      !isStringArray(members, MAX_GROUP_MEMBERS) ||
      !optional(creatorPeerId, isString) ||
      !optional(encryptedGroupKey, isString) ||
      !optional(groupKey, isString)
    ) {
      return null;
    }
    const record: GroupRecord = { id, name, members: [...members] };
    if (creatorPeerId !== undefined) record.creatorPeerId = creatorPeerId;
    const envelope: EnvelopeOf<'group-invite'> = { type: 'group-invite', group: record };
    if (encryptedGroupKey !== undefined) envelope.encryptedGroupKey = encryptedGroupKey;
    if (groupKey !== undefined) envelope.groupKey = groupKey;
    return envelope;
  },
  'group-member-removed': (raw) => {
    const groupId = own(raw, 'groupId');
    const removedPeerId = own(raw, 'removedPeerId');
    if (!isNonEmptyString(groupId) || !isNonEmptyString(removedPeerId)) return null;
    return { type: 'group-member-removed', groupId, removedPeerId };
  },
  'group-leave': (raw) => {
    const groupId = own(raw, 'groupId');
    return isNonEmptyString(groupId) ? { type: 'group-leave', groupId } : null;
  },
  'file-offer': (raw) => {
    const fileId = own(raw, 'fileId');
    const fileName = own(raw, 'fileName');
    const fileSize = own(raw, 'fileSize');
    const fileHash = own(raw, 'fileHash');
    if (!isNonEmptyString(fileId) || !isNonEmptyString(fileName) || !isFiniteNumber(fileSize) || fileSize <= 0) {
      return null;
    }
    if (!optional(fileHash, isString)) return null;
    const envelope: EnvelopeOf<'file-offer'> = { type: 'file-offer', fileId, fileName, fileSize };
    if (fileHash !== undefined) envelope.fileHash = fileHash;
    return envelope;
  },
  'file-accept': (raw) => {
    const fileId = fileIdOnly(raw);
    return fileId === null ? null : { type: 'file-accept', fileId };
  },
  'file-chunk': (raw) => {
    const fileId = fileIdOnly(raw);
    const chunkIndex = own(raw, 'chunkIndex');
    const totalChunks = own(raw, 'totalChunks');
    const data = own(raw, 'data');
    if (fileId === null || !isSafeInteger(chunkIndex) || !isSafeInteger(totalChunks) || !isString(data)) return null;
    return { type: 'file-chunk', fileId, chunkIndex, totalChunks, data };
  },
  'dir-offer': (raw) => {
    const dirId = own(raw, 'dirId');
    const dirName = own(raw, 'dirName');
    const files = own(raw, 'files');
    if (!isNonEmptyString(dirId) || !isNonEmptyString(dirName) || !Array.isArray(files)) return null;
    const checked: DirOfferFile[] = [];
    for (const file of files) {
      if (!isRecord(file)) return null;
      const name = own(file, 'name');
      const size = own(file, 'size');
      if (!isNonEmptyString(name) || !isFiniteNumber(size) || size < 0) return null;
      checked.push({ name, size });
    }
    return { type: 'dir-offer', dirId, dirName, files: checked };
  },
  'file-request': (raw) => {
    const dirId = own(raw, 'dirId');
    const fileName = own(raw, 'fileName');
    if (!isNonEmptyString(dirId) || !isNonEmptyString(fileName)) return null;
    return { type: 'file-request', dirId, fileName };
  },
  'resume-transfer': (raw) => {
    const fileId = fileIdOnly(raw);
    const fileName = own(raw, 'fileName');
    const fileSize = own(raw, 'fileSize');
    const fileHash = own(raw, 'fileHash');
    const receivedChunks = own(raw, 'receivedChunks');
    const totalChunks = own(raw, 'totalChunks');
    if (
      fileId === null ||
      !isNonEmptyString(fileName) ||
      !isFiniteNumber(fileSize) ||
      fileSize <= 0 ||
      !isString(fileHash) ||
      !isSafeInteger(receivedChunks) ||
      receivedChunks < 0 ||
      !isSafeInteger(totalChunks) ||
      totalChunks <= 0
    ) {
      return null;
    }
    return { type: 'resume-transfer', fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks };
  },
  'resume-accept': (raw) => {
    const fileId = fileIdOnly(raw);
    const startChunk = own(raw, 'startChunk');
    if (fileId === null || !isSafeInteger(startChunk)) return null;
    return { type: 'resume-accept', fileId, startChunk };
  },
  'resume-reject': (raw) => {
    const fileId = fileIdOnly(raw);
    if (fileId === null) return null;
    const reason = own(raw, 'reason');
    return {
      type: 'resume-reject',
      fileId,
      reason: reason === 'file-modified' || reason === 'no-state' ? reason : 'unknown',
    };
  },
  'call-offer': (raw) => ({ type: 'call-offer', mediaType: own(raw, 'mediaType') }),
  'call-answer': (raw) => ({ type: 'call-answer', accepted: own(raw, 'accepted') }),
  'call-end': () => ({ type: 'call-end' }),
  'screen-share': (raw) => ({ type: 'screen-share', sharing: own(raw, 'sharing') }),
  'voice-sdp': (raw) => ({ ...raw, type: 'voice-sdp' }),
  'voice-ice': (raw) => ({ ...raw, type: 'voice-ice' }),
  presence: (raw) => {
    const status = own(raw, 'status');
    if (status !== 'online' && status !== 'away') return null;
    if (!Object.hasOwn(raw, 'isBot')) return { type: 'presence', status };
    return { type: 'presence', status, isBot: own(raw, 'isBot') === true };
  },
  'known-servers': (raw) => {
    const urls = validServerUrls(own(raw, 'urls'));
    return urls !== null && urls.length > 0 ? { type: 'known-servers', urls } : null;
  },
  'device-proof': (raw) => {
    const signature = own(raw, 'signature');
    return typeof signature === 'string' && LOWER_HEX128.test(signature) ? { type: 'device-proof', signature } : null;
  },
};

/**
 * Checks a parsed envelope of a known type. `now` is the wall clock in ms
 * (message ids are dated by the wall clock). Null when the envelope fails;
 * `IGNORED` when it is to be dropped without a log line whatever its type.
 */
export function checkEnvelope<K extends EnvelopeType>(type: K, raw: Raw, now: number): CheckResult<K> {
  return (CHECKS[type] as Check<K>)(raw, now);
}
