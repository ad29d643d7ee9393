/**
 * The message store: the front end's working copy of the message history.
 * Its parts live in messageStore/; this module is what the rest of the front
 * end imports.
 */
export { MessageStore, type MessageStoreDeps } from './messageStore/messageStore';
export * from './messageStore/types';
export type { ConversationActivity } from './messageStore/conversationQueries';
export { newUlid, ulidTime } from './messageStore/ulid';
export { conversationKey, decryptedBodyKey, groupKey, toMessage, type FileOfferFields } from './messageStore/records';
export { BoundedIdSet, BoundedMap } from './messageStore/bounded';
