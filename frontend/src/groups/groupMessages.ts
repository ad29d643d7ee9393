import { MessageTooLongError, toggleOwnReaction } from '../messaging/conversationKit';
import { MAX_BODY_CHARS } from '../messaging/envelope';
import type { ChatMessage } from '../messaging/messageStore';
import { errorText } from '../services/commands';
import type { GroupKit } from './groupKit';

export interface GroupMessages {
  sendGroupMessage(groupId: string, text: string, replyTo?: string): Promise<ChatMessage | null>;
  sendGroupReaction(groupId: string, messageId: string, emoji: string): void;
  sendGroupEditMessage(groupId: string, messageId: string, text: string): Promise<boolean>;
  sendGroupDeleteMessage(groupId: string, messageId: string): void;
  sendGroupReadReceipts(groupId: string): void;
}

/**
 * Group messages: sealed once under the group's key and sent by their author
 * to every linked member. A message that reached nobody stays queued in its
 * status; members get it through the history catch-up.
 */
export function createGroupMessages(kit: GroupKit): GroupMessages {
  const { store, deps } = kit;
  const messages = deps.messages;

  /** The body a group send carries: sealed under the current key when there is one; null (logged) when sealing fails. */
  async function sealForGroup(groupId: string, text: string, what: 'message' | 'edit'): Promise<{ body: string; encrypted: boolean } | null> {
    const key = store.groupKey(groupId);
    if (key === undefined) return { body: text, encrypted: false };
    try {
      return { body: await deps.call('encrypt_group_message', { keyHex: key, plaintext: text }), encrypted: true };
    } catch (reason) {
      kit.log.crypto.error(`group encryption failed — ${what} not sent:`, errorText(reason));
      return null;
    }
  }

  async function sendGroupMessage(groupId: string, text: string, replyTo?: string): Promise<ChatMessage | null> {
    const identity = deps.identity();
    if (!identity) return null;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    if (!store.isGroup(groupId)) return null;
    const sealed = await sealForGroup(groupId, text, 'message');
    if (sealed === null) return null;
    const message = messages.newMessage({
      senderPeerId: identity.public_key.toLowerCase(),
      senderName: identity.display_name ?? '',
      recipientPeerId: groupId,
      ...sealed,
      messageType: 'text',
      replyTo,
    });
    // Our own text is known: the screen shows it without opening it again.
    if (sealed.encrypted) messages.cacheDecryptedBody(message, text);
    messages.addMessage(message);
    kit.count('messages.sent');
    if (kit.fanOut(groupId, kit.wire({ type: 'chat', message }))) messages.markSent(message.id);
    return message;
  }

  function sendGroupReaction(groupId: string, messageId: string, emoji: string): void {
    const me = kit.localId();
    if (!me || !store.isGroup(groupId)) return;
    const action = toggleOwnReaction(messages, messageId, emoji, me);
    kit.fanOut(groupId, kit.wire({ type: 'message-reaction', messageId, emoji, action }));
  }

  async function sendGroupEditMessage(groupId: string, messageId: string, text: string): Promise<boolean> {
    if (!deps.identity()) return false;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    if (!store.isGroup(groupId)) return false;
    const sealed = await sealForGroup(groupId, text, 'edit');
    if (sealed === null) return false;
    messages.editMessage(messageId, sealed.body, sealed.encrypted);
    kit.fanOut(groupId, kit.wire({ type: 'message-edit', messageId, newBody: sealed.body, encrypted: sealed.encrypted }));
    return true;
  }

  function sendGroupDeleteMessage(groupId: string, messageId: string): void {
    if (!kit.localId() || !store.isGroup(groupId)) return;
    messages.deleteMessage(messageId);
    kit.fanOut(groupId, kit.wire({ type: 'message-deleted', messageIds: [messageId] }));
  }

  function sendGroupReadReceipts(groupId: string): void {
    const me = kit.localId();
    if (!me || !store.isGroup(groupId)) return;
    messages.clearUnread(groupId);
    for (const [sender, ids] of messages.groupMessagesBySender(groupId, me)) {
      deps.receipts.send(sender, 'message-read', ids);
    }
  }

  return { sendGroupMessage, sendGroupReaction, sendGroupEditMessage, sendGroupDeleteMessage, sendGroupReadReceipts };
}
