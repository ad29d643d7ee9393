import { errorText } from '../services/commands';
import { peerTag } from '../services/logger';
import { MessageTooLongError, type ConversationKit } from './conversationKit';
import { MAX_BODY_CHARS } from './envelope';
import type { ChatMessage } from './messageStore';

export interface Outbox {
  /** A new direct message: stored, and sent now when the link is open, otherwise queued. */
  sendChatMessage(peerId: string, text: string, replyTo?: string): Promise<ChatMessage | null>;
  /** Sends the peer's queued messages, sealed; resolves with how many left. */
  flushQueued(peerId: string): Promise<number>;
  /** Sends again a message that showed failed; without a link it counts as queued. */
  retryMessage(peerId: string, messageId: string): Promise<void>;
  /** An own unsealed direct text that must be sealed before it travels. */
  needsSealing(peerId: string, message: ChatMessage, me: string): boolean;
  /** The form a message travels in: sealed now when it needs it; null without a key for that. */
  travellingForm(peerId: string, message: ChatMessage, me: string): Promise<ChatMessage | null>;
}

/**
 * The outbox: the messages we wrote that no link took yet. There is no queue
 * of its own: a message is queued while the store holds it neither sent nor
 * failed, and the queue of a peer is flushed when its link opens and when its
 * key is verified.
 *
 * Direct messages never travel unsealed: one written while the peer's key was
 * not known is held unsealed locally and sealed when it goes out. The
 * exception is a bot that announced itself and sent no key exchange, which
 * gets unsealed text.
 */
export function createOutbox(kit: ConversationKit): Outbox {
  const { store, links, wire, deps } = kit;
  const { webrtc, crypto } = kit.log;
  /** Peers whose flush is running, and whether another was asked meanwhile. */
  const flushing = new Map<string, { again: boolean }>();

  function needsSealing(peerId: string, message: ChatMessage, me: string): boolean {
    return !message.encrypted && message.senderPeerId === me && message.recipientPeerId === peerId && message.messageType === 'text';
  }

  async function travellingForm(peerId: string, message: ChatMessage, me: string): Promise<ChatMessage | null> {
    if (!needsSealing(peerId, message, me)) return message;
    const key = deps.getPeerX25519Key(peerId);
    if (key) return { ...message, body: await kit.seal(peerId, key, message.body), encrypted: true };
    return deps.acceptsUnsealed(peerId) ? message : null;
  }

  /** Hands a message to the link; true only when it left. Logs as the caller says. */
  function sendChat(peerId: string, message: ChatMessage, onThrow: string): boolean {
    try {
      if (links.send(peerId, wire({ type: 'chat', message }))) return true;
      webrtc.warn(`cannot send message to ${peerTag(peerId)} — no open connection`);
      return false;
    } catch (reason) {
      webrtc.warn(onThrow, errorText(reason));
      return false;
    }
  }

  /** Seals the text for the peer when its key is known; null (logged) when sealing fails. */
  async function sealedBody(peerId: string, text: string): Promise<{ body: string; encrypted: boolean } | null> {
    const key = deps.getPeerX25519Key(peerId);
    if (!key) return { body: text, encrypted: false };
    try {
      return { body: await kit.seal(peerId, key, text), encrypted: true };
    } catch (reason) {
      crypto.error('encryption failed — message not sent:', errorText(reason));
      return null;
    }
  }

  async function sendChatMessage(peerId: string, text: string, replyTo?: string): Promise<ChatMessage | null> {
    const identity = deps.identity();
    if (!identity) return null;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    const me = identity.public_key;
    const sealed = await sealedBody(peerId, text);
    if (sealed === null) return null;
    const message = store.newMessage({
      senderPeerId: me,
      senderName: identity.display_name ?? '',
      recipientPeerId: peerId,
      ...sealed,
      messageType: 'text',
      replyTo,
    });
    const linked = links.isLinked(peerId);
    // Sealed above (or for a bot): it leaves before anything else is done with it, and is
    // stored in the same turn, so an open link never shows it queued.
    const goesNow = linked && !needsSealing(peerId, message, me);
    const left = goesNow && sendChat(peerId, message, 'failed to send DM');
    // Our own text is known: the screen shows it without opening it again.
    if (sealed.encrypted) store.cacheDecryptedBody(message, text);
    store.addMessage(message);
    kit.count('messages.sent');
    const held = store.getMessage(message.id) ?? message;

    if (left) {
      store.markSent(message.id);
    } else if (linked && !goesNow) {
      await sendUnsealedOnOpenLink(peerId, held, me);
    } else if (!linked) {
      webrtc.warn(`cannot send message to ${peerTag(peerId)} — no open connection`);
      if (peerId === me) store.markSent(message.id);
    }
    deps.pushToOwnDevices?.();
    return held;
  }

  /** A message written without the peer's key while its link is open: it goes once it can be sealed. */
  async function sendUnsealedOnOpenLink(peerId: string, held: ChatMessage, me: string): Promise<void> {
    let form: ChatMessage | null = null;
    try {
      form = await travellingForm(peerId, held, me);
    } catch (reason) {
      crypto.error('encryption failed — message queued:', errorText(reason));
    }
    if (form === null) {
      crypto.warn(`no verified key for ${peerTag(peerId)} — message queued until it arrives`);
    } else if (sendChat(peerId, form, 'failed to send DM')) {
      store.markSent(held.id);
    }
  }

  async function runFlush(peerId: string): Promise<number> {
    const me = kit.localId();
    if (!me) return 0;
    let sent = 0;
    for (const queued of store.queuedMessages(me, peerId)) {
      if (kit.destroyed || !links.isLinked(peerId)) break;
      // Sent meanwhile by a retry or another send: skip.
      if (store.isSent(queued.id) || !store.has(queued.id)) continue;
      let form: ChatMessage | null;
      try {
        form = await travellingForm(peerId, store.getMessage(queued.id) ?? queued, me);
      } catch (reason) {
        crypto.error('encryption failed — message queued:', errorText(reason));
        break;
      }
      if (form === null) {
        crypto.info(`queued messages to ${peerTag(peerId)} wait for its verified key`);
        break;
      }
      if (store.isSent(queued.id) || !store.has(queued.id)) continue;
      if (!sendChat(peerId, form, 'failed to flush queued message')) break;
      store.markSent(queued.id);
      sent += 1;
    }
    if (sent > 0) kit.log['cr-sync'].info(`flushed ${sent} queued messages to ${peerTag(peerId)}`);
    return sent;
  }

  /** One flush per peer at a time; a flush asked while one runs runs again after it. */
  async function flushQueued(peerId: string): Promise<number> {
    const running = flushing.get(peerId);
    if (running) {
      running.again = true;
      return 0;
    }
    const state = { again: false };
    flushing.set(peerId, state);
    let total = 0;
    try {
      do {
        state.again = false;
        total += await runFlush(peerId);
      } while (state.again && !kit.destroyed);
    } finally {
      flushing.delete(peerId);
    }
    return total;
  }

  async function retryMessage(peerId: string, messageId: string): Promise<void> {
    const me = kit.localId();
    const held = store.getMessage(messageId);
    if (!held || !me) return;
    store.clearFailed(messageId);
    if (!links.isLinked(peerId)) return;
    let form: ChatMessage | null = null;
    try {
      form = await travellingForm(peerId, held, me);
    } catch (reason) {
      crypto.error('encryption failed — message queued:', errorText(reason));
    }
    if (form && sendChat(peerId, form, 'failed to send encrypted DM')) store.markSent(messageId);
  }

  return { sendChatMessage, flushQueued, retryMessage, needsSealing, travellingForm };
}
