import { NO_ALIASES, type PeerAliasLookup } from '../peerAliases';
import type { ConversationViews } from './conversationViews';
import { conversationKey, groupKey } from './records';
import { insertSorted, mergeSorted, removeSorted, replaceSorted } from './sortedList';
import type { ChatMessage } from './types';

/**
 * The messages held in memory: one list in id order, id → message, and
 * per conversation key a list in id order. A message is filed under the key
 * of its sender and recipient and, when its recipient is a group known at
 * that moment, under the group's key too. Sender and recipient count by the
 * id they stand for now (`aliases`): the conversation of an id that rotated
 * is filed inside the new id's, and `refile` files everything again when
 * the aliases change. Every change marks the conversations it touches in
 * `views`.
 */
export class MessageIndex {
  private list: ChatMessage[] = [];
  private readonly byId = new Map<string, ChatMessage>();
  private readonly conversations = new Map<string, ChatMessage[]>();
  /** Conversation keys a held message is filed under (the group key is fixed when the message is added). */
  private readonly filedUnder = new Map<string, readonly string[]>();
  /** sender → recipient → the keys their messages are filed under. */
  private readonly keyCache = new Map<string, Map<string, { direct: readonly string[]; withGroup: readonly string[] }>>();

  constructor(
    private readonly views: ConversationViews,
    private readonly isKnownGroup: (id: string) => boolean,
    private readonly aliases: PeerAliasLookup = NO_ALIASES,
  ) {}

  /** The id a peer id stands for now (itself unless it rotated). */
  currentId(peerId: string): string {
    return this.aliases.current(peerId);
  }

  /** Every id that stands for this one now, itself first. */
  idsOf(peerId: string): readonly string[] {
    const current = this.aliases.current(peerId);
    return [current, ...this.aliases.formerIds(current)];
  }

  /** The key of the direct conversation of two peers, each by the id it stands for now. */
  directKey(a: string, b: string): string {
    return conversationKey(this.aliases.current(a), this.aliases.current(b));
  }

  get size(): number {
    return this.list.length;
  }

  /** Every held message in id order (the live list: not to be changed, nor kept across changes). */
  get all(): readonly ChatMessage[] {
    return this.list;
  }

  get(id: string): ChatMessage | undefined {
    return this.byId.get(id);
  }

  has(id: string): boolean {
    return this.byId.has(id);
  }

  /** The live list of a conversation key, or undefined when it has no messages. */
  conversation(key: string): readonly ChatMessage[] | undefined {
    return this.conversations.get(key);
  }

  /** The conversation keys of every held conversation with its live list. */
  entries(): IterableIterator<[string, readonly ChatMessage[]]> {
    return this.conversations.entries();
  }

  /** The conversation keys a held message is filed under. */
  keysOf(id: string): readonly string[] | undefined {
    return this.filedUnder.get(id);
  }

  /** The keys a message is filed under; the arrays are shared between the messages of one pair. */
  private keysFor(sender: string, recipient: string, inGroup = this.isKnownGroup(recipient)): readonly string[] {
    let byRecipient = this.keyCache.get(sender);
    if (!byRecipient) {
      byRecipient = new Map<string, { direct: readonly string[]; withGroup: readonly string[] }>();
      this.keyCache.set(sender, byRecipient);
    }
    let cached = byRecipient.get(recipient);
    if (!cached) {
      const direct = this.directKey(sender, recipient);
      cached = { direct: Object.freeze([direct]), withGroup: Object.freeze([direct, groupKey(recipient)]) };
      byRecipient.set(recipient, cached);
    }
    return inGroup ? cached.withGroup : cached.direct;
  }

  /**
   * Files every held message again under the ids its sender and recipient
   * stand for now (a group key stays as it was filed). Every conversation
   * counts as changed.
   */
  refile(): void {
    this.keyCache.clear();
    this.conversations.clear();
    for (const message of this.list) {
      const inGroup = (this.filedUnder.get(message.id)?.length ?? 0) > 1;
      const keys = this.keysFor(message.senderPeerId, message.recipientPeerId, inGroup);
      this.filedUnder.set(message.id, keys);
      for (const key of keys) {
        let conversation = this.conversations.get(key);
        if (!conversation) this.conversations.set(key, (conversation = []));
        conversation.push(message);
      }
    }
    this.views.allChanged();
  }

  hold(message: ChatMessage): void {
    this.byId.set(message.id, message);
    insertSorted(this.list, message);
    const keys = this.keysFor(message.senderPeerId, message.recipientPeerId);
    this.filedUnder.set(message.id, keys);
    for (const key of keys) {
      let conversation = this.conversations.get(key);
      if (!conversation) this.conversations.set(key, (conversation = []));
      insertSorted(conversation, message);
    }
    this.views.listsChanged(keys);
  }

  /** Holds messages in id order, none held yet: each list is merged once, not searched per message. */
  holdAll(messages: readonly ChatMessage[]): void {
    const byKey = new Map<string, ChatMessage[]>();
    for (const message of messages) {
      this.byId.set(message.id, message);
      const keys = this.keysFor(message.senderPeerId, message.recipientPeerId);
      this.filedUnder.set(message.id, keys);
      for (const key of keys) {
        let filed = byKey.get(key);
        if (!filed) byKey.set(key, (filed = []));
        filed.push(message);
      }
    }
    this.list = mergeSorted(this.list, messages);
    for (const [key, filed] of byKey) this.conversations.set(key, mergeSorted(this.conversations.get(key) ?? [], filed));
    this.views.listsChanged(byKey.keys());
  }

  /** Puts a changed copy of a held message in its place everywhere. */
  replace(message: ChatMessage): void {
    this.byId.set(message.id, message);
    replaceSorted(this.list, message);
    const keys = this.filedUnder.get(message.id) ?? [];
    for (const key of keys) {
      const conversation = this.conversations.get(key);
      if (conversation) replaceSorted(conversation, message);
    }
    this.views.listsChanged(keys);
  }

  /** Removes a held message; undefined when the id is not held. */
  forget(id: string): ChatMessage | undefined {
    const message = this.byId.get(id);
    if (!message) return undefined;
    this.byId.delete(id);
    removeSorted(this.list, id);
    const keys = this.filedUnder.get(id) ?? [];
    for (const key of keys) {
      const conversation = this.conversations.get(key);
      if (!conversation) continue;
      removeSorted(conversation, id);
      if (conversation.length === 0) this.conversations.delete(key);
    }
    this.filedUnder.delete(id);
    this.views.listsChanged(keys);
    return message;
  }

  /** Removes the `n` oldest messages (the lowest ids); returns them. */
  evictOldest(n: number): ChatMessage[] {
    const gone = this.list.splice(0, n);
    const perKey = new Map<string, number>();
    for (const message of gone) {
      this.byId.delete(message.id);
      for (const key of this.filedUnder.get(message.id) ?? []) perKey.set(key, (perKey.get(key) ?? 0) + 1);
      this.filedUnder.delete(message.id);
    }
    // The oldest messages of the whole list are the oldest of each of their conversations.
    for (const [key, removed] of perKey) {
      const conversation = this.conversations.get(key);
      if (!conversation) continue;
      conversation.splice(0, removed);
      if (conversation.length === 0) this.conversations.delete(key);
    }
    this.views.listsChanged(perKey.keys());
    return gone;
  }

  /** Empties the index; returns the ids it held. */
  clear(): string[] {
    const ids = this.list.map((m) => m.id);
    this.list = [];
    this.byId.clear();
    this.conversations.clear();
    this.filedUnder.clear();
    this.views.allChanged();
    return ids;
  }
}
