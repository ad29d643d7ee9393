/** The checks of the conversation envelopes: chat, receipts, reactions, edits, deletions, typing, the disappearing timer. */

import { checkChatMessage, isMessageBody } from './chatMessage';
import type { Check, CheckTable } from './checkResult';
import { MAX_EMOJI_CHARS, MAX_ID_LIST } from './limits';
import type { EnvelopeOf } from './types';
import { isBoolean, isFiniteNumber, isNonEmptyString, isStringArray, optional, own } from './validators';

function idList<K extends 'message-delivered' | 'message-read' | 'message-deleted'>(type: K): Check<K> {
  return (raw) => {
    const messageIds = own(raw, 'messageIds');
    return isStringArray(messageIds, MAX_ID_LIST) ? ({ type, messageIds: [...messageIds] } as EnvelopeOf<K>) : null;
  };
}

export const MESSAGE_CHECKS: Pick<CheckTable, 'chat' | 'message-delivered' | 'message-read' | 'message-reaction' | 'message-edit' | 'message-deleted' | 'typing' | 'set-disappearing-timer'> = {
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
};
