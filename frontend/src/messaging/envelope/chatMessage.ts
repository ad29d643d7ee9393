/**
 * The message record's own checks: canonical ULID ids and their times,
 * sealed and readable bodies, and the chat-message check used for `chat`
 * and each message of a `sync-response`.
 */

import { MAX_BODY_CHARS, MAX_ID_LEAD_MS, MAX_SEALED_HEX, MAX_SENDER_NAME_CHARS, MAX_TIMESTAMP_DRIFT_MS, MIN_SEALED_HEX } from './limits';
import type { ChatMessage } from './types';
import { isBoolean, isDateTime, isNonEmptyString, isRecord, isString, optional, own } from './validators';

const LOWER_HEX = /^[0-9a-f]*$/;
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
