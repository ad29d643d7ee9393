import { peerTag } from '../services/logger';
import type { ConversationKit } from './conversationKit';
import type { ChatMessage } from './envelope';
import type { StrangerHold } from './strangerHold';

export interface StrangerMessages {
  /** The held messages, for the screens (message requests). */
  readonly hold: StrangerHold;
  /**
   * A direct message the peer wrote to us. True when the peer is a stranger:
   * the message is held (or dropped, or already ours) and nothing else is
   * done with it — no conversation, unread count, notification or receipt.
   */
  intercept(peerId: string, message: ChatMessage): boolean;
  /** Moves the peer's held messages into its conversation, counted unread, with delivery receipts; how many were new there. */
  release(peerId: string): number;
  /** Drops the peer's held messages; how many there were. */
  discard(peerId: string): number;
  /** Releases the held messages of every peer that is a contact now. */
  releaseContacts(): void;
  /** Start-up, once the history is loaded: the hold of the last session, less what is in a conversation by now. */
  load(): Promise<void>;
  /** Link-open step: delivery receipts of released messages that waited for the link. */
  sendOwedReceipts(peerId: string): void;
}

/** Strangers' direct messages: held apart until the peer is a contact, or the user releases or discards them. */
export function createStrangerMessages(kit: ConversationKit, hold: StrangerHold): StrangerMessages {
  const { store, links, deps } = kit;
  const crSync = kit.log['cr-sync'];
  /** Per peer: released ids whose receipt waits for its link. */
  const owedReceipts = new Map<string, Set<string>>();

  function isStranger(peerId: string): boolean {
    const me = kit.localId();
    return me !== null && peerId !== me && !deps.contacts.isAccepted(peerId);
  }

  function intercept(peerId: string, message: ChatMessage): boolean {
    if (!isStranger(peerId)) return false;
    if (!store.has(message.id) && !store.isDeleted(message.id)) hold.hold(message);
    return true;
  }

  function sendOwedReceipts(peerId: string): void {
    const ids = owedReceipts.get(peerId);
    if (!ids || !links.isLinked(peerId)) return;
    owedReceipts.delete(peerId);
    kit.receipts.send(peerId, 'message-delivered', ids);
  }

  function release(peerId: string): number {
    const messages = hold.take(peerId);
    const added: string[] = [];
    for (const message of messages) {
      if (!store.addMessage(message)) continue;
      added.push(message.id);
      store.incrementUnread(peerId);
    }
    const name = messages[messages.length - 1]?.senderName;
    if (name) store.rememberDisplayName(peerId, name);
    if (added.length === 0) return 0;
    crSync.info(`released ${added.length} held messages from ${peerTag(peerId)}`);
    const owed = owedReceipts.get(peerId) ?? new Set<string>();
    for (const id of added) owed.add(id);
    owedReceipts.set(peerId, owed);
    sendOwedReceipts(peerId);
    deps.pushToOwnDevices?.();
    return added.length;
  }

  return {
    hold,
    intercept,
    release,
    discard: (peerId) => hold.discard(peerId),
    releaseContacts() {
      for (const { peerId } of hold.getSnapshot().peers) if (!isStranger(peerId)) release(peerId);
    },
    load: () => hold.load((id) => store.has(id) || store.isDeleted(id)),
    sendOwedReceipts,
  };
}
