/** The checks of the history catch-up and replication envelopes. */

import { checkChatMessage } from './chatMessage';
import type { CheckTable } from './checkResult';
import { MAX_KNOWN_IDS, MAX_SYNC_MESSAGES } from './limits';

/** The most responses one of our replication requests asks for before it asks again. */
export const MAX_BATCHES_ASKED = 64;
import type { ChatMessage, EnvelopeOf } from './types';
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
    const request: EnvelopeOf<'cr-sync-request'> = { type: 'cr-sync-request', siteId, sinceVersion };
    // Our own optional fields: left out when they are not what we send.
    const afterSeq = own(raw, 'afterSeq');
    if (isSafeInteger(afterSeq) && afterSeq >= 0) request.afterSeq = afterSeq;
    const batches = own(raw, 'batches');
    if (isSafeInteger(batches) && batches >= 1) request.batches = Math.min(batches, MAX_BATCHES_ASKED);
    return request;
  },
  'cr-sync-response': (raw) => {
    const changes = own(raw, 'changes');
    if (!Array.isArray(changes)) return null;
    const dbVersion = own(raw, 'dbVersion');
    const response: EnvelopeOf<'cr-sync-response'> = { type: 'cr-sync-response', changes };
    if (isFiniteNumber(dbVersion)) response.dbVersion = dbVersion;
    if (own(raw, 'more') === true) response.more = true;
    const next = own(raw, 'next');
    if (typeof next === 'object' && next !== null && !Array.isArray(next)) {
      const sinceVersion = own(next as Record<string, unknown>, 'sinceVersion');
      const afterSeq = own(next as Record<string, unknown>, 'afterSeq');
      if (isSafeInteger(sinceVersion) && sinceVersion >= 0 && isSafeInteger(afterSeq) && afterSeq >= 0) {
        response.next = { sinceVersion, afterSeq };
      }
    }
    return response;
  },
  'cr-sync-push': () => ({ type: 'cr-sync-push' }),
};
