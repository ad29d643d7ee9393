import { errorText } from '../services/commands';
import { peerTag } from '../services/logger';
import type { ConversationKit } from './conversationKit';
import type { HandlerTable } from './dispatcher';
import type { ChatMessage as WireMessage } from './envelope';
import { FILE_OFFER, toMessage, type ChatMessage } from './messageStore';
import type { StrangerMessages } from './strangerMessages';

/** Most emoji one peer may have on one message. */
export const MAX_REACTIONS_PER_PEER_PER_MESSAGE = 20;
/** Most reactions one peer may have on messages we do not hold. */
export const MAX_UNHELD_REACTIONS_PER_PEER = 500;

export interface Incoming {
  /** `chat`, receipts, reactions, edits, deletions, typing and the disappearing timer. */
  readonly handlers: HandlerTable;
  /** Last disappearing-timer duration each peer announced (0 forgets it). Nothing else reads it. */
  readonly disappearingTimers: ReadonlyMap<string, number>;
}

/** The receiving side of direct (and group) conversations, apart from the history catch-up. */
export function createIncoming(kit: ConversationKit, strangers: StrangerMessages): Incoming {
  const { store, deps } = kit;
  const { webrtc, crypto } = kit.log;
  const disappearing = new Map<string, number>();
  /** Per peer: the reactions it has on messages we do not hold ("messageId\nemoji"). */
  const unheldReactions = new Map<string, Set<string>>();

  /** A held message the peer takes part in: a direct message with it, or a group message where it is a member. */
  function peerTakesPart(message: ChatMessage, peerId: string, me: string): boolean {
    const direct =
      (message.senderPeerId === me && message.recipientPeerId === peerId) ||
      (message.senderPeerId === peerId && message.recipientPeerId === me);
    return direct || deps.isGroupMember(message.recipientPeerId, peerId);
  }

  function receiveChat(peerId: string, message: WireMessage): void {
    const me = kit.localId();
    const isGroup = message.recipientPeerId !== me && deps.isGroupMember(message.recipientPeerId, peerId);
    if (!me || message.senderPeerId !== peerId || (message.recipientPeerId !== me && !isGroup)) {
      webrtc.warn('rejected invalid chat message from', peerTag(peerId));
      kit.count('webrtc.rejected');
      return;
    }
    // A stranger's direct message waits in the hold: nothing below happens for it.
    if (!isGroup && strangers.intercept(peerId, message)) return;
    if (message.senderName) store.rememberDisplayName(peerId, message.senderName);
    // A sealed direct message starts opening at once and is announced with its text. What
    // follows its arrival (unread mark, notification, receipt) waits for that and then for the
    // screens' turn: nothing else holds the page while the text is on its way or being drawn.
    // The store's opener logs a failure ("failed to decrypt message"); the screens then show it as stored.
    // Null when the peer's key is not known: the message is held sealed and announced at once.
    const opening = !isGroup && message.encrypted === true ? store.bodies.open(toMessage(message)) : null;
    const follow = () => {
      if (!kit.destroyed) afterArrival(peerId, message, isGroup);
    };
    const added = opening
      ? store.addOpening(message, opening, () => kit.timers.setTimeout(follow, 0))
      : store.addMessage(message);
    if (added && !opening) follow();
  }

  /** The steps after a received message is held: unread mark, notification, delivery receipt, own devices. */
  function afterArrival(peerId: string, message: WireMessage, isGroup: boolean): void {
    store.incrementUnread(isGroup ? message.recipientPeerId : peerId);
    // Opened on arrival: the notification need not open it again.
    const held = store.getMessage(message.id);
    const opened = held?.encrypted ? store.cachedDecryptedBody(held) : undefined;
    const encrypted = message.encrypted === true && opened === undefined;
    void kit
      .notify({
        title: message.senderName,
        content: opened ?? message.body,
        encrypted,
        senderPeerId: peerId,
        isGroup,
        groupKeyHex: isGroup ? (deps.groupKey?.(message.recipientPeerId) ?? null) : undefined,
        senderX25519Hex: isGroup ? undefined : (deps.getPeerX25519Key(peerId) ?? null),
      })
      .catch((reason: unknown) => crypto.warn('failed to decrypt for notification', errorText(reason)));
    kit.receipts.send(peerId, 'message-delivered', [message.id]);
    deps.pushToOwnDevices?.();
  }

  /** Receipts move only our own held messages addressed to the sender (or a group with it); unheld ids go to the database. */
  function receiveReceipt(peerId: string, ids: readonly string[], read: boolean): void {
    const me = kit.localId();
    if (!me) return;
    const accepted: string[] = [];
    for (const id of ids) {
      const held = store.getMessage(id);
      if (!held) {
        accepted.push(id);
        continue;
      }
      if (held.senderPeerId !== me) continue;
      if (held.recipientPeerId === peerId || deps.isGroupMember(held.recipientPeerId, peerId)) accepted.push(id);
    }
    if (accepted.length === 0) return;
    if (read) store.markRead(accepted);
    else store.markDelivered(accepted);
  }

  function receiveReaction(peerId: string, messageId: string, emoji: string, action: 'add' | 'remove'): void {
    const me = kit.localId();
    if (!me) return;
    const held = store.getMessage(messageId);
    if (held && !peerTakesPart(held, peerId, me)) return;
    const unheldKey = `${messageId}\n${emoji}`;
    if (action === 'remove') {
      if (store.removeReaction(messageId, emoji, peerId)) unheldReactions.get(peerId)?.delete(unheldKey);
      return;
    }
    if (store.hasReacted(messageId, emoji, peerId)) return;
    if (store.reactionCountBy(messageId, peerId) >= MAX_REACTIONS_PER_PEER_PER_MESSAGE) return;
    if (!held) {
      let keys = unheldReactions.get(peerId);
      if (!keys) unheldReactions.set(peerId, (keys = new Set()));
      if (keys.size >= MAX_UNHELD_REACTIONS_PER_PEER) return;
      keys.add(unheldKey);
    }
    store.addReaction(messageId, emoji, peerId);
  }

  function receiveEdit(peerId: string, messageId: string, newBody: string, encrypted: boolean): void {
    const held = store.getMessage(messageId);
    if (held && held.senderPeerId !== peerId) {
      webrtc.warn(`rejected message-edit from ${peerTag(peerId)} — not the original sender`);
      return;
    }
    if (held && held.messageType === FILE_OFFER) {
      webrtc.warn(`rejected message-edit from ${peerTag(peerId)} — a file offer cannot be edited`);
      return;
    }
    store.editMessage(messageId, newBody, encrypted);
  }

  function receiveDeleted(peerId: string, ids: readonly string[]): void {
    for (const id of ids) {
      const held = store.getMessage(id);
      if (held && held.senderPeerId !== peerId) {
        webrtc.warn(`rejected message-deleted from ${peerTag(peerId)} — not the original sender`);
        continue;
      }
      store.deleteMessage(id);
    }
  }

  function receiveDisappearingTimer(peerId: string, duration: unknown): void {
    if (typeof duration !== 'number' || !Number.isFinite(duration) || duration < 0) {
      webrtc.warn('rejected invalid set-disappearing-timer from', peerTag(peerId));
      kit.count('webrtc.rejected');
      return;
    }
    if (duration === 0) disappearing.delete(peerId);
    else disappearing.set(peerId, duration);
    webrtc.info(`peer ${peerTag(peerId)} set disappearing timer to ${duration}ms`);
  }

  return {
    disappearingTimers: disappearing,
    handlers: {
      chat: (_ctx, peerId, envelope) => receiveChat(peerId, envelope.message),
      'message-delivered': (_ctx, peerId, envelope) => receiveReceipt(peerId, envelope.messageIds, false),
      'message-read': (_ctx, peerId, envelope) => receiveReceipt(peerId, envelope.messageIds, true),
      'message-reaction': (_ctx, peerId, envelope) =>
        receiveReaction(peerId, envelope.messageId, envelope.emoji, envelope.action === 'remove' ? 'remove' : 'add'),
      'message-edit': (_ctx, peerId, envelope) => receiveEdit(peerId, envelope.messageId, envelope.newBody, envelope.encrypted === true),
      'message-deleted': (_ctx, peerId, envelope) => receiveDeleted(peerId, envelope.messageIds),
      typing: (_ctx, peerId, envelope) => deps.typing.handleTyping(peerId, envelope.isTyping),
      'set-disappearing-timer': (_ctx, peerId, envelope) => receiveDisappearingTimer(peerId, envelope.duration),
    },
  };
}
