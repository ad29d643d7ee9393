/** The checks of the history catch-up and replication envelopes. */

import { checkChatMessage } from './chatMessage';
import type { CheckTable } from './checkResult';
import { MAX_KNOWN_IDS, MAX_SYNC_MESSAGES } from './limits';
import type { ChatMessage } from './types';
import { isFiniteNumber, isNonEmptyString, isSafeInteger, isStringArray, own } from './validators';

export const SYNC_CHECKS: Pick<CheckTable, 'sync-request' | 'sync-response' | 'cr-sync-request' | 'cr-sync-response' | 'cr-sync-push'> = {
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
};
