import { FILE_OFFER, type ChatMessage, type MessageRecord } from './types';
import { newUlid } from './ulid';

export function integerOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : fallback;
}

/** The in-memory record of a message: the fields of `ChatMessage`, without the native store's status. */
export function toMessage(record: MessageRecord): ChatMessage {
  const message: ChatMessage = {
    id: record.id,
    senderPeerId: record.senderPeerId,
    senderName: record.senderName,
    recipientPeerId: record.recipientPeerId,
    body: record.body,
    timestamp: record.timestamp,
    encrypted: record.encrypted === true,
    messageType: typeof record.messageType === 'string' && record.messageType !== '' ? record.messageType : 'text',
  };
  if (typeof record.replyTo === 'string' && record.replyTo !== '') message.replyTo = record.replyTo;
  if (typeof record.expiresAt === 'number' && record.expiresAt > 0) message.expiresAt = record.expiresAt;
  if (record.edited === true) message.edited = true;
  if (typeof record.editedAt === 'number' && record.editedAt > 0) message.editedAt = record.editedAt;
  return message;
}

/** The record `db_add_message` takes; its numbers must be integers. */
export function toPayload(message: ChatMessage) {
  return {
    id: message.id,
    senderPeerId: message.senderPeerId,
    senderName: message.senderName,
    recipientPeerId: message.recipientPeerId,
    body: message.body,
    timestamp: integerOr(message.timestamp, 0),
    encrypted: message.encrypted === true,
    messageType: message.messageType,
    ...(message.replyTo !== undefined ? { replyTo: message.replyTo } : {}),
    ...(message.expiresAt !== undefined ? { expiresAt: integerOr(message.expiresAt, 0) } : {}),
  };
}

/** The key of the direct conversation between two peers. */
export function conversationKey(a: string, b: string): string {
  return a < b ? `${a}:${b}` : `${b}:${a}`;
}

const GROUP_KEY_PREFIX = 'group:';

export function groupKey(groupId: string): string {
  return `${GROUP_KEY_PREFIX}${groupId}`;
}

export function isGroupKey(key: string): boolean {
  return key.startsWith(GROUP_KEY_PREFIX);
}

/** The key under which the opened text of a message is cached: it changes with each edit. */
export function decryptedBodyKey(message: ChatMessage): string {
  return message.edited && message.editedAt ? `${message.id}:${message.editedAt}` : message.id;
}

/** The fields a new message is made from. */
export interface NewMessageFields {
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  encrypted?: boolean;
  messageType?: string;
  replyTo?: string;
  expiresAt?: number;
}

/** What a file offer's record is made of: its body is the JSON text of the offer. */
export interface FileOfferFields {
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  fileId: string;
  fileName: string;
  fileSize: number;
}

export function fileOfferMessageFields(fields: FileOfferFields): NewMessageFields {
  const { fileId, fileName, fileSize, ...rest } = fields;
  return { ...rest, body: JSON.stringify({ fileId, fileName, fileSize }), encrypted: false, messageType: FILE_OFFER };
}

/** A new message with a new ULID and `timestamp` = now. */
export function makeMessage(fields: NewMessageFields, now: number, randomBytes: ((count: number) => Uint8Array) | null): ChatMessage {
  const message: ChatMessage = {
    id: newUlid(now, randomBytes),
    senderPeerId: fields.senderPeerId,
    senderName: fields.senderName,
    recipientPeerId: fields.recipientPeerId,
    body: fields.body,
    timestamp: now,
    encrypted: fields.encrypted ?? false,
    messageType: fields.messageType ?? 'text',
  };
  if (fields.replyTo) message.replyTo = fields.replyTo;
  if (fields.expiresAt) message.expiresAt = fields.expiresAt;
  return message;
}
